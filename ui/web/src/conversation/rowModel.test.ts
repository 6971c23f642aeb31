// @vitest-environment node
import { describe, expect, it } from 'vitest';

import type { Message } from './message';
import { authorName, idTime, isNewMember, originCarriers, originReactionLabel, reactionNames, replyPreview, rowTime, unfurls, withTrustedOrigin, type PersonInfo } from './rowModel';
import { anchorRow, layoutOffsets, rowAt } from './VirtualLog';

const DAY = 86_400_000;
const msg = (extra: Partial<Message> = {}): Message => ({
  id: 'm', conversation_id: 'c', sender_id: 'u1', sender_display_name: null, content_decrypted: 'hi', attachments: [], created_at: 10 * DAY,
  undecryptable: false, status: 'sent', is_pinned: false, ...extra,
});

describe('reply previews', () => {
  // Time-ordered ids carry their time in the first ten characters (Crockford base-32).
  const ulid = '01ARZ3NDEKTSV4RRFFQ69G5FAV';
  it('reads the time of a time-ordered id', () => expect(idTime(ulid)).toBe(1469922850259));
  it.each([
    ['an id older than the viewer joining', ulid, 1469922850260, 'beforeJoin'],
    ['an id newer than the viewer joining', ulid, 1469922850259, 'unknown'],
    ['an id that carries no time', 'pending-1-x', 1e15, 'unknown'],
  ])('not loaded: %s', (_, id, joined, kind) => expect(replyPreview(id, undefined, joined).kind).toBe(kind));
  it.each([
    ['formatted text as plain text, cut at 80', msg({ content_decrypted: `**${'a'.repeat(90)}**` }), { kind: 'message', text: `${'a'.repeat(80)}...` }],
    ['an attachment name', msg({ content_decrypted: '', attachments: [{ id: 'k', filename: 'plan.pdf', version: 1, sensitive: false }] }), { kind: 'attachment', name: 'plan.pdf' }],
    ['a deleted message', msg({ deleted_at: 5 }), { kind: 'deleted' }],
    ['an undecryptable message', msg({ content_decrypted: undefined, undecryptable: true }), { kind: 'undecryptable' }],
  ])('loaded: %s', (_, replied, want) => expect(replyPreview('m', replied, null)).toMatchObject(want));
});

describe('authors', () => {
  const people = new Map([['u1', { alias: 'Captain', display_name: 'Ada', username: 'ada' }], ['u2', { username: 'lin' }]]);
  it.each([
    ['the alias first', msg(), 'Captain'],
    ['the username without alias or display name', msg({ sender_id: 'u2' }), 'lin'],
    ['the id when nothing is known', msg({ sender_id: 'u9' }), 'u9'],
    ['the original author of a forwarded message', msg({ origin: { source: 'slack', author_id: 'x', author_name: 'Xu', author_username: null, author_is_bot: false, sent_at: 1, reactions: [] } }), 'Xu'],
  ])('%s', (_, m, name) => expect(authorName(m, people, null)).toBe(name));

  // Stored rows as a hostile member (or an older build) could leave them: whoever sent an
  // origin, only an admin's or a bot's is shown as another author.
  const group = new Map<string, PersonInfo>([
    ['alice', { display_name: 'alice', username: 'alice' }],
    ['mallory', { display_name: 'Mallory', username: 'mallory' }],
    ['boss', { display_name: 'Boss', username: 'boss' }],
    ['bridge', { display_name: 'Bridge', username: 'bridge', is_bot: true }],
  ]);
  const carriers = originCarriers(group, new Set(['boss']));
  const forged = (sender: string, source: 'discord' | 'slack' | 'telegram' | 'matrix', name: string) =>
    msg({ sender_id: sender, origin: { source, author_id: '555', author_name: name, author_username: null, author_is_bot: false, sent_at: 1, reactions: [] } });
  it.each([
    ['a plain member naming a member on Discord', forged('mallory', 'discord', 'alice'), 'Mallory'],
    ['a plain member naming "alice (group owner)" on Slack', forged('mallory', 'slack', 'alice (group owner)'), 'Mallory'],
    ['a plain member on Telegram', forged('mallory', 'telegram', 'alice'), 'Mallory'],
    ['a plain member on Matrix', forged('mallory', 'matrix', 'alice'), 'Mallory'],
    ['a sender who is not in the group', forged('stranger', 'slack', 'alice'), 'stranger'],
    ['an admin\'s import', forged('boss', 'slack', 'Ada'), 'Ada'],
    ['the bridge\'s forward', forged('bridge', 'discord', 'Ada'), 'Ada'],
  ])('an origin from %s', (_, m, name) => {
    const shown = withTrustedOrigin(m, carriers);
    expect(authorName(shown, group, null)).toBe(name);
    expect(shown.origin === undefined).toBe(name === m.sender_id || group.get(m.sender_id)?.display_name === name);
  });
  it('carries nobody in a conversation without admins or bots', () => {
    expect(originCarriers(new Map([['u1', { username: 'a' }]]), new Set()).size).toBe(0);
    expect(withTrustedOrigin(forged('u1', 'slack', 'x'), new Set()).origin).toBeUndefined();
  });

  it.each([
    ['joined two days before', 8 * DAY, true],
    ['joined four minutes after the message', 10 * DAY + 4 * 60_000, true],
    ['joined six minutes after the message', 10 * DAY + 6 * 60_000, false],
    ['joined seven days before', 3 * DAY, false],
    ['join time unknown', null, false],
  ])('"new" tag: %s', (_, joined, tagged) => expect(isNewMember(msg(), joined, 'owner')).toBe(tagged));
  it('the group creator never gets the "new" tag', () => expect(isNewMember(msg({ sender_id: 'owner' }), 9 * DAY, 'owner')).toBe(false));
});

describe('reaction tooltips', () => {
  const names = (id: string) => id.toUpperCase();
  it.each([
    ['five people: three names and two more', ['a', 'b', 'c', 'd', 'e'], { names: ['A', 'B', 'C'], more: 2 }],
    ['the viewer first, as You', ['a', 'me'], { names: ['You', 'A'], more: 0 }],
  ])('%s', (_, users, want) => expect(reactionNames({ emoji: '👍', user_ids: users, count: users.length }, 'me', names, 'You')).toEqual(want));
});

describe('media unfurls and preview cards', () => {
  it.each([
    ['an image address', 'see https://a.org/x.PNG', null, { card: false, media: [{ url: 'https://a.org/x.PNG', kind: 'image' }] }],
    ['a video address', 'https://a.org/clip.webm?x=1', null, { card: false, media: [{ url: 'https://a.org/clip.webm?x=1', kind: 'video' }] }],
    ['a page gets nothing', 'https://a.org/page', null, { card: false, media: [] }],
    ['a stored preview of one of the addresses', 'https://a.org/page', 'https://a.org/page', { card: true, media: [] }],
    ['a stored preview of another address', 'https://a.org/page', 'https://b.org/', { card: false, media: [] }],
  ])('%s', (_, text, preview, want) => expect(unfurls(text, preview)).toEqual(want));

  it.each([
    ['thumbsup', ':thumbsup:'],
    ['+1', ':+1:'],
    ['🎉', '🎉'],
  ])('origin reaction %s', (name, label) => expect(originReactionLabel(name)).toBe(label));
});

describe('the virtualised list layout', () => {
  const heights = new Map([['b', 100]]);
  const offsets = layoutOffsets(['a', 'b', 'c'], heights, 40);
  it('uses measured heights and the estimate for the rest', () => expect([...offsets]).toEqual([0, 40, 140, 180]));
  it.each([
    [0, 0],
    [39.9, 0],
    [40, 1],
    [139, 1],
    [140, 2],
    [5000, 2],
  ])('pixel %d is in row %d', (y, row) => expect(rowAt(offsets, y)).toBe(row));
  it('an empty list has row 0', () => expect(rowAt(layoutOffsets([], heights, 40), 10)).toBe(0));
});

describe('the row that keeps its place when the list re-lays out', () => {
  // A day divider, a tall row, a short one, one still drawn at the estimate, and a last one.
  const items = [{ key: 'day', anchor: false }, { key: 'a' }, { key: 'b' }, { key: 'c' }, { key: 'd' }];
  const laid = new Map([['day', 30], ['a', 100], ['b', 40], ['d', 60]]);
  const offsets = layoutOffsets(items.map((i) => i.key), laid, 50); // day 0, a 30, b 130, c 170, d 220
  it.each([
    ['a divider never anchors: the first row under it does', 0, 500, laid, 'a'],
    ['a row starting at the viewport top', 30, 500, laid, 'a'],
    ['a row cut by the top passes to the next one, whose top is on screen', 31, 500, laid, 'b'],
    ['a row drawn at the estimate passes to a measured one below it', 131, 500, laid, 'd'],
    ['a row measured anew but not laid out yet is not settled', 31, 500, new Map([...laid, ['b', 55]]), 'd'],
    ['an unmeasured row still anchors when no measured row starts in view', 131, 215, laid, 'c'],
    ['a row taller than the viewport anchors when no row starts in it', 40, 120, laid, 'a'],
    ['a viewport over the divider alone anchors on the row after it', 5, 25, laid, 'a'],
  ])('%s', (_, top, bottom, measured, key) => expect(items[anchorRow(items, offsets, measured, top, bottom)].key).toBe(key));
});

describe('the time a row shows', () => {
  // Local noon on a fixed day, so that neighbouring days stay other days in any time zone.
  const noon = new Date(2024, 4, 10, 12, 0).getTime();
  const origin = (sent_at: number) => ({ source: 'slack' as const, author_id: 'x', author_name: 'Xu', author_username: null, author_is_bot: false, sent_at, reactions: [] });
  it.each([
    ['a message of this service: when it arrived', msg({ created_at: noon }), { at: noon, withDay: false, withYear: false }],
    ['an imported message sent the same day: its original time', msg({ created_at: noon, origin: origin(noon - 3 * 3_600_000) }), { at: noon - 3 * 3_600_000, withDay: false, withYear: false }],
    ['an imported message from an earlier year: its original time, day and year', msg({ created_at: noon, origin: origin(noon - 400 * DAY) }), { at: noon - 400 * DAY, withDay: true, withYear: true }],
    ['one from earlier this year: its day without the year', msg({ created_at: noon, origin: origin(noon - 30 * DAY) }), { at: noon - 30 * DAY, withDay: true, withYear: false }],
    ['one sent the evening before: another day', msg({ created_at: noon, origin: origin(noon - 13 * 3_600_000) }), { at: noon - 13 * 3_600_000, withDay: true, withYear: false }],
    ['one sent on New Year\'s Eve and imported the next morning: day and year', msg({ created_at: new Date(2025, 0, 1, 9).getTime(), origin: origin(new Date(2024, 11, 31, 22).getTime()) }), { at: new Date(2024, 11, 31, 22).getTime(), withDay: true, withYear: true }],
  ])('%s', (_, m, want) => expect(rowTime(m)).toEqual(want));
});
