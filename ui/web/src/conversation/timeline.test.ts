// @vitest-environment node
import { describe, expect, it } from 'vitest';

import type { Message } from './message';
import {
  buildItems, keepLocalRows, LIVE, mergeMessages, newArrivals, noticesInRange, olderCursor, receiptLine, typingLine, visibleMessages,
  withAroundPage, withNewerPage, withOlderPage, withPendingChanges, type LogWindow,
} from './timeline';

const BASE = new Date(2026, 2, 10, 12, 0, 0).getTime();
const msg = (id: string, at: number, extra: Partial<Message> = {}): Message => ({
  id, conversation_id: 'c', sender_id: 'u1', sender_display_name: null, content_decrypted: `text ${id}`, attachments: [],
  created_at: at, undecryptable: false, status: 'sent', is_pinned: false, ...extra,
});
const seq = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => msg(`m${String(from + i).padStart(4, '0')}`, BASE + (from + i) * 1000));
const ids = (list: Message[]) => list.map((m) => m.id);
const cursor = (m: Message) => ({ sent_at: m.created_at, id: m.id });

describe('merging', () => {
  it('drops repeats (first wins), sorts by time and leaves thread replies out', () => {
    const a = msg('a', BASE + 2, { content_decrypted: 'first' });
    const merged = mergeMessages([[a, msg('b', BASE + 1)], [msg('a', BASE + 2, { content_decrypted: 'second' }), msg('r', BASE + 3, { thread_id: 'b' }), msg('t', BASE + 4, { thread_id: 't' })]]);
    expect(ids(merged)).toEqual(['b', 'a', 't']);
    expect(merged[1]).toBe(a);
  });

  it('keeps local rows the read page does not hold under their outbox id', () => {
    const read = [msg('s1', BASE)];
    const before = [msg('pending-1-a', BASE + 1, { outbox_id: 's1' }), msg('pending-2-b', BASE + 2, { status: 'failed' }), msg('pending-3-c', BASE + 3, { status: 'sending' }), msg('old', BASE)];
    const kept = keepLocalRows(read, before);
    expect(ids(kept)).toEqual(['s1', 'pending-2-b', 'pending-3-c']);
    expect(kept.map((m) => m.retryable)).toEqual([undefined, false, undefined]);
  });

  it('shows pending edits and deletions on top, and leaves discarded rows out by their id or outbox id', () => {
    const list = [
      msg('a', BASE),
      msg('b', BASE + 1, { attachments: [{ id: 'x', version: 1, sensitive: false }] }),
      msg('o1', BASE + 2, { status: 'failed', outbox_id: 'o1' }),
      msg('pending-3-c', BASE + 3, { status: 'failed', outbox_id: 'o2' }),
    ];
    const shown = withPendingChanges(list, new Map([['a', { content: 'new' }]]), new Set(['b']), 77, new Set(['o1', 'o2']));
    expect(shown.map((m) => [m.id, m.content_decrypted, m.edited_at ?? null, m.deleted_at ?? null, m.attachments.length])).toEqual([
      ['a', 'new', 77, null, 0],
      ['b', undefined, null, 77, 0],
    ]);
  });
});

describe('days and author runs', () => {
  const kinds = (list: Message[]) => buildItems(list).map((i) => (i.kind === 'message' ? `${i.message.id}${i.groupStart ? '+' : ''}` : i.kind === 'undecryptable' ? `undecryptable×${i.count}` : i.kind));
  it.each([
    ['same author within five minutes joins the run', [msg('a', BASE), msg('b', BASE + 299_000)], ['day', 'a+', 'b']],
    ['exactly five minutes later starts a run', [msg('a', BASE), msg('b', BASE + 300_000)], ['day', 'a+', 'b+']],
    ['4 min 59 s later joins', [msg('a', BASE), msg('b', BASE + 299_999)], ['day', 'a+', 'b']],
    ['another author starts a run', [msg('a', BASE), msg('b', BASE + 1, { sender_id: 'u2' })], ['day', 'a+', 'b+']],
    ['after midnight a divider and a new run', [msg('a', new Date(2026, 2, 10, 23, 59).getTime()), msg('b', new Date(2026, 2, 11, 0, 1).getTime())], ['day', 'a+', 'day', 'b+']],
    ['two undecryptable in a row collapse', [msg('a', BASE), msg('u1', BASE + 1, { undecryptable: true, content_decrypted: undefined }), msg('u2', BASE + 2, { undecryptable: true, content_decrypted: undefined }), msg('b', BASE + 3)], ['day', 'a+', 'undecryptable×2', 'b+']],
    ['empty text without attachments is not shown', [msg('a', BASE, { content_decrypted: '' }), msg('b', BASE + 1)], ['day', 'b+']],
    ['forwarded messages group by their original author', [
      msg('a', BASE, { origin: { source: 'discord', author_id: 'x', author_name: 'X', author_username: null, author_is_bot: false, sent_at: 5, reactions: [] } }),
      msg('b', BASE + 1, { origin: { source: 'discord', author_id: 'y', author_name: 'Y', author_username: null, author_is_bot: false, sent_at: 6, reactions: [] } }),
      msg('c', BASE + 2, { origin: { source: 'discord', author_id: 'y', author_name: 'Y', author_username: null, author_is_bot: false, sent_at: 400_000, reactions: [] } }),
    ], ['day', 'a+', 'b+', 'c+']],
  ])('%s', (_, list, want) => expect(kinds(list)).toEqual(want));

  it('places key-change notices by time and breaks the run', () => {
    const items = buildItems([msg('a', BASE), msg('b', BASE + 20)], [{ id: 'n', peer_user_id: 'p', detected_at: BASE + 10 }]);
    expect(items.map((i) => (i.kind === 'message' ? `${i.message.id}${i.groupStart ? '+' : ''}` : i.kind))).toEqual(['day', 'a+', 'notice', 'b+']);
  });

  it('leaves out notices beyond the loaded range', () => {
    const list = [msg('a', BASE), msg('b', BASE + 20)];
    const notices = [{ id: 'z', peer_user_id: 'p', detected_at: BASE + 30 }, { id: 'old', peer_user_id: 'p', detected_at: BASE - 5 }, { id: 'y', peer_user_id: 'p', detected_at: BASE + 30 }];
    expect(noticesInRange(notices, list, true, false).map((n) => n.id)).toEqual(['y', 'z']);
    expect(noticesInRange(notices, list, false, true).map((n) => n.id)).toEqual(['old']);
  });

  it('orders notices of one time by their numeric id', () => {
    const list = [msg('a', BASE)];
    const notices = [{ id: '10', peer_user_id: 'p', detected_at: BASE + 1 }, { id: '9', peer_user_id: 'p', detected_at: BASE + 1 }];
    expect(noticesInRange(notices, list, false, false).map((n) => n.id)).toEqual(['9', '10']);
  });
});

describe('the window around a jump target', () => {
  const first = seq(951, 1000);
  const around = (from: number, to: number, more = true) => {
    const rows = seq(from, to).reverse();
    return { messages: rows, next_cursor: more ? cursor(rows[rows.length - 1]) : null };
  };

  it('a target far back anchors the window, paging newer returns to live without repeats', () => {
    let win: LogWindow = withAroundPage(LIVE, first, around(476, 525));
    expect(win).toMatchObject({ mode: 'anchored', olderCursor: { id: 'm0476' }, newerCursor: { id: 'm0525' } });
    for (let from = 526; win.mode === 'anchored'; from += 50) {
      const rows = seq(from, Math.min(from + 49, 1000));
      win = withNewerPage(win, first, { messages: rows, next_cursor: rows.length === 50 ? cursor(rows[49]) : null });
    }
    expect(win).toMatchObject({ mode: 'live', cursor: { id: 'm0476' } });
    const visible = visibleMessages(win, first);
    expect(ids(visible)).toEqual(ids(seq(476, 1000)));
  });

  it('a target overlapping the newest page stays live', () => {
    const win = withAroundPage(LIVE, first, around(926, 975));
    expect(win).toMatchObject({ mode: 'live', cursor: { id: 'm0926' }, fetched: true });
    expect(ids(visibleMessages(win, first))).toEqual(ids(seq(926, 1000)));
  });

  it('an empty page changes nothing', () => expect(withAroundPage(LIVE, first, { messages: [], next_cursor: null })).toBe(LIVE));

  it('an anchored window meeting the new rows merges them and keeps the older cursor', () => {
    const win = withAroundPage(LIVE, first, around(476, 525));
    const next = withAroundPage(win, first, around(451, 500));
    expect(next).toMatchObject({ mode: 'anchored', olderCursor: { id: 'm0451' }, newerCursor: { id: 'm0525' } });
    expect(ids(visibleMessages(next, first))).toEqual(ids(seq(451, 525)));
  });

  it('an anchored window merged with rows that reach the newest page goes live', () => {
    const win = withAroundPage(LIVE, first, around(901, 950));
    const next = withAroundPage(win, first, around(931, 980));
    expect(next).toMatchObject({ mode: 'live', cursor: { id: 'm0901' } });
  });

  it('an anchored window far from the new rows is replaced', () => {
    const win = withAroundPage(LIVE, first, around(100, 149));
    expect(withAroundPage(win, first, around(600, 649))).toMatchObject({ mode: 'anchored', olderCursor: { id: 'm0600' }, newerCursor: { id: 'm0649' } });
    expect(withAroundPage(win, first, around(941, 990))).toMatchObject({ mode: 'live', cursor: { id: 'm0941' } });
  });

  it('older pages use the first page cursor until one was fetched', () => {
    const firstPage = { messages: first, next_cursor: cursor(first[0]) };
    expect(olderCursor(LIVE, firstPage)).toEqual({ sent_at: first[0].created_at, id: 'm0951' });
    const win = withOlderPage(LIVE, { messages: seq(901, 950), next_cursor: null });
    expect(olderCursor(win, firstPage)).toBeNull();
    expect(ids(visibleMessages(win, first))).toEqual(ids(seq(901, 1000)));
  });
});

describe('the receipt line', () => {
  const list = [msg('a', BASE, { sender_id: 'me' }), msg('b', BASE + 1, { sender_id: 'me' }), msg('c', BASE + 2, { sender_id: 'peer' })];
  it.each([
    ['delivered, nobody read', [{ message_id: 'b', delivered_by: ['p'], read_by: [] }], 2, { messageId: 'b', kind: 'delivered' }],
    ['skips an own message without delivery', [{ message_id: 'a', delivered_by: ['p'] }, { message_id: 'b', delivered_by: [] }], 2, { messageId: 'a', kind: 'delivered' }],
    ['one of two peers read', [{ message_id: 'b', delivered_by: ['p', 'q'], read_by: ['p'] }], 3, { messageId: 'b', kind: 'readBy', count: 1, total: 2 }],
    ['everyone read: the latest time', [{ message_id: 'b', delivered_by: ['p'], read_by: ['p'], read_at: { p: '2026-03-10T12:00:00Z', q: 'junk' } }], 2, { messageId: 'b', kind: 'read', at: Date.parse('2026-03-10T12:00:00Z') }],
    ['read without a time', [{ message_id: 'b', delivered_by: ['p'], read_by: ['p'], read_at: {} }], 2, { messageId: 'b', kind: 'read', at: null }],
    ['no delivery at all', [], 2, null],
  ])('%s', (_, receipts, members, want) => expect(receiptLine(list, receipts, 'me', members, false)).toEqual(want));
  it('is hidden while a newer page is pending', () => expect(receiptLine(list, [{ message_id: 'b', delivered_by: ['p'] }], 'me', 2, true)).toBeNull());
});

describe('the typing line', () => {
  it.each([
    [[], null],
    [['zoe'], { key: 'typing.one', values: { name: 'zoe' } }],
    [['zoe', 'ann'], { key: 'typing.two', values: { first: 'ann', second: 'zoe' } }],
    [['a', 'b', 'c'], { key: 'typing.many', values: { count: 3 } }],
  ])('%j', (names, want) => expect(typingLine(names)).toEqual(want));
});

describe('new arrivals', () => {
  it('counts no placeholder of a message that could not be decrypted', () => {
    const noise = Array.from({ length: 300 }, (_, i) => msg(`u${i}`, BASE + i, { undecryptable: true, content_decrypted: undefined }));
    expect(newArrivals(noise)).toBe(0);
    expect(newArrivals([msg('a', BASE), ...noise, msg('b', BASE + 400)])).toBe(2);
    // However many there are, neighbouring placeholders are one line.
    expect(buildItems([msg('a', BASE), ...noise]).filter((i) => i.kind === 'undecryptable').map((i) => (i.kind === 'undecryptable' ? i.count : 0))).toEqual([300]);
  });
});
