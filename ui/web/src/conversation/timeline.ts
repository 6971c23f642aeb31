// The log's list: pages merged with the window of older or jumped-to messages, filtered,
// collapsed, and cut into days and author runs. Plain functions over plain records, so the
// list can be rebuilt on every change while unchanged messages keep their identity.
import type { Message } from './message';

/** Where the next page starts: pairs compare by sent time, then by id. `text` is the
 * program's own form of the sent time, which the reading commands compare as text. */
export interface Cursor {
  sent_at: number;
  id: string;
  text?: string;
}

export function compareCursors(a: Cursor, b: Cursor): number {
  if (a.sent_at !== b.sent_at) return a.sent_at < b.sent_at ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** The window of one open conversation besides its newest page. */
export type LogWindow =
  | { mode: 'live'; older: Message[]; cursor: Cursor | null; fetched: boolean }
  | { mode: 'anchored'; messages: Message[]; olderCursor: Cursor | null; newerCursor: Cursor | null };

export const LIVE: LogWindow = { mode: 'live', older: [], cursor: null, fetched: false };

export const windowKey = (channelId: string | null | undefined, conversationId: string) => `${channelId ?? ''}|${conversationId}`;

export interface Page {
  messages: Message[];
  next_cursor: Cursor | null;
}

const isThreadReply = (m: Message) => !!m.thread_id && m.thread_id !== m.id;

/** Drops repeated ids (the first wins), sorts by sent time and leaves thread replies out. */
export function mergeMessages(lists: Message[][]): Message[] {
  const seen = new Set<string>();
  const out: Message[] = [];
  for (const list of lists)
    for (const m of list) {
      if (seen.has(m.id)) continue;
      seen.add(m.id);
      out.push(m);
    }
  return out.filter((m) => !isThreadReply(m)).sort((a, b) => a.created_at - b.created_at);
}

export function visibleMessages(win: LogWindow, firstPage: Message[]): Message[] {
  return win.mode === 'live' ? mergeMessages([win.older, firstPage]) : mergeMessages([win.messages]);
}

/** The cursor for the next older page. */
export function olderCursor(win: LogWindow, first: Page | undefined): Cursor | null {
  if (win.mode === 'anchored') return win.olderCursor;
  return win.fetched ? win.cursor : (first?.next_cursor ?? null);
}

export function withOlderPage(win: LogWindow, page: Page): LogWindow {
  if (win.mode === 'anchored') return { ...win, messages: [...page.messages, ...win.messages], olderCursor: page.next_cursor };
  return { mode: 'live', older: [...page.messages, ...win.older], cursor: page.next_cursor, fetched: true };
}

const overlaps = (a: Message[], b: Message[]) => {
  const ids = new Set(b.map((m) => m.id));
  return a.some((m) => ids.has(m.id));
};

const cursorOf = (m: Message | undefined): Cursor | null => (m ? { sent_at: m.created_at, id: m.id, text: m.sent_at_text } : null);

// A null older cursor means nothing older is left; a null newer one, nothing newer.
const olderOf = (a: Cursor | null, b: Cursor | null) => (!a || !b ? null : compareCursors(a, b) <= 0 ? a : b);
const newerOf = (a: Cursor | null, b: Cursor | null) => (!a || !b ? null : compareCursors(a, b) >= 0 ? a : b);

/**
 * The window after reading the page around a jump target. `around` lists the rows newest
 * first, as the command returns them; an empty page changes nothing.
 */
export function withAroundPage(win: LogWindow, firstPage: Message[], around: Page): LogWindow {
  const rows = around.messages;
  if (rows.length === 0) return win;
  const candidateNewer = cursorOf(rows[0]);
  const a = overlaps(rows, firstPage);
  const current = win.mode === 'live' ? win.older : win.messages;
  const b = overlaps(rows, current);
  const anchored = (messages: Message[], older: Cursor | null, newer: Cursor | null): LogWindow => ({
    mode: 'anchored',
    messages,
    olderCursor: older,
    newerCursor: newer,
  });
  if (win.mode === 'live') {
    if (a || b) return { mode: 'live', older: [...rows, ...win.older], cursor: around.next_cursor, fetched: true };
    return anchored(rows, around.next_cursor, candidateNewer);
  }
  if (b) {
    const older = olderOf(win.olderCursor, around.next_cursor);
    const merged = [...rows, ...win.messages];
    if (a) return { mode: 'live', older: merged, cursor: older, fetched: true };
    return anchored(merged, older, newerOf(win.newerCursor, candidateNewer));
  }
  if (a) return { mode: 'live', older: rows, cursor: around.next_cursor, fetched: true };
  return anchored(rows, around.next_cursor, candidateNewer);
}

/** The window after a newer page was read from an anchored window (rows oldest first). */
export function withNewerPage(win: LogWindow, firstPage: Message[], page: Page): LogWindow {
  if (win.mode !== 'anchored') return win;
  if (!page.next_cursor || overlaps(page.messages, firstPage))
    return { mode: 'live', older: [...win.messages, ...page.messages], cursor: win.olderCursor, fetched: true };
  return { ...win, messages: [...win.messages, ...page.messages], newerCursor: page.next_cursor };
}

/**
 * The newest page after a re-read: local rows that the read page does not hold yet under their
 * outbox id stay at the end (a failed one can no longer be retried from here).
 */
export function keepLocalRows(read: Message[], before: Message[] | undefined): Message[] {
  const stored = new Set(read.map((m) => m.id));
  const local = (before ?? [])
    .filter((m) => m.id.startsWith('pending-') && !(m.outbox_id && stored.has(m.outbox_id)))
    .map((m) => (m.status === 'failed' && m.retryable !== false ? { ...m, retryable: false } : m));
  return local.length ? [...read, ...local] : read;
}

/** Edits and deletions still on their way, shown on top of the stored rows. */
export function withPendingChanges(
  list: Message[],
  edits: ReadonlyMap<string, { content: string }>,
  deletions: ReadonlySet<string>,
  now: number,
  discards: ReadonlySet<string> = new Set(),
): Message[] {
  if (edits.size === 0 && deletions.size === 0 && discards.size === 0) return list;
  const kept = discards.size === 0 ? list : list.filter((m) => !discards.has(m.id) && !(m.outbox_id && discards.has(m.outbox_id)));
  return kept.map((m) => {
    if (deletions.has(m.id)) return { ...m, content_decrypted: undefined, attachments: [], link_preview: undefined, deleted_at: m.deleted_at ?? now };
    const edit = edits.get(m.id);
    return edit ? { ...m, content_decrypted: edit.content, edited_at: m.edited_at ?? now } : m;
  });
}

/** Whether a message has anything to show, or must be shown as what it is. */
export function isShown(m: Message): boolean {
  return (
    (m.content_decrypted !== undefined && m.content_decrypted !== '') ||
    m.content_decrypted === undefined ||
    m.attachments.length > 0 ||
    !!m.deleted_at ||
    m.undecryptable
  );
}

/**
 * How many of the rows that arrived count as new: a placeholder of a message that could not be
 * decrypted is no news (the service can make any number of them).
 */
export function newArrivals(arrived: readonly Message[]): number {
  return arrived.filter((m) => !m.undecryptable).length;
}

export interface KeyChangeNotice {
  id: string;
  peer_user_id: string;
  detected_at: number;
}

export type LogItem =
  | { kind: 'day'; key: string; time: number; anchor: false }
  | { kind: 'message'; key: string; message: Message; groupStart: boolean }
  | { kind: 'undecryptable'; key: string; message: Message; count: number }
  | { kind: 'notice'; key: string; notice: KeyChangeNotice };

/** Forwarded messages group by their original author, others by sender. */
export const authorKey = (m: Message) => (m.origin ? `${m.origin.source}:${m.origin.author_id}` : m.sender_id);
const authorTime = (m: Message) => (m.origin ? m.origin.sent_at : m.created_at);

export const GROUP_GAP_MS = 300_000;

export function sameLocalDay(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/** Notices inside the loaded range, by time, then id. */
export function noticesInRange(notices: KeyChangeNotice[], messages: Message[], olderLeft: boolean, newerLeft: boolean): KeyChangeNotice[] {
  const first = messages[0]?.created_at;
  const last = messages[messages.length - 1]?.created_at;
  return notices
    .filter((n) => !(olderLeft && first !== undefined && n.detected_at < first) && !(newerLeft && last !== undefined && n.detected_at > last))
    .sort((a, b) => a.detected_at - b.detected_at || a.id.localeCompare(b.id, undefined, { numeric: true }));
}

/**
 * The rows of the log: a divider before each local day, consecutive undecryptable messages
 * collapsed into one row, key-change notices by time, and each message marked when it starts
 * an author run (a new author, a gap of five minutes or more, or a new day).
 */
export function buildItems(messages: Message[], notices: KeyChangeNotice[] = []): LogItem[] {
  const items: LogItem[] = [];
  let lastDayTime: number | null = null;
  let previous: LogItem | null = null;
  let n = 0;
  const timeOf = (i: { message?: Message; notice?: KeyChangeNotice }) => (i.message ? i.message.created_at : i.notice!.detected_at);
  const shown = messages.filter(isShown);
  let mi = 0;
  while (mi < shown.length || n < notices.length) {
    const takeNotice = n < notices.length && (mi >= shown.length || notices[n].detected_at < shown[mi].created_at);
    const time = takeNotice ? notices[n].detected_at : shown[mi].created_at;
    if (lastDayTime === null || !sameLocalDay(lastDayTime, time)) {
      items.push({ kind: 'day', key: `day:${time}`, time, anchor: false });
      previous = null;
    }
    lastDayTime = time;
    if (takeNotice) {
      const notice = notices[n++];
      previous = { kind: 'notice', key: `notice:${notice.id}`, notice };
      items.push(previous);
      continue;
    }
    const m = shown[mi++];
    if (m.undecryptable) {
      if (previous?.kind === 'undecryptable') {
        previous.count += 1;
        continue;
      }
      previous = { kind: 'undecryptable', key: m.id, message: m, count: 1 };
      items.push(previous);
      continue;
    }
    let groupStart = true;
    if (previous?.kind === 'message') {
      const p: Message = previous.message;
      const gap = authorTime(m) - authorTime(p);
      groupStart = !(authorKey(p) === authorKey(m) && gap >= 0 && gap < GROUP_GAP_MS && sameLocalDay(timeOf(previous), m.created_at));
    }
    previous = { kind: 'message', key: m.id, message: m, groupStart };
    items.push(previous);
  }
  return items;
}

export interface Receipt {
  message_id: string;
  delivered_by?: string[];
  read_by?: string[];
  read_at?: Record<string, unknown>;
}

export type ReceiptLine =
  | { messageId: string; kind: 'delivered' }
  | { messageId: string; kind: 'readBy'; count: number; total: number }
  | { messageId: string; kind: 'read'; at: number | null };

/** The receipt line under the newest own message that has a delivery (direct messages only). */
export function receiptLine(messages: Message[], receipts: Receipt[], viewerId: string, memberCount: number, newerPending: boolean): ReceiptLine | null {
  if (newerPending) return null;
  const byId = new Map(receipts.map((r) => [r.message_id, r]));
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.sender_id !== viewerId) continue;
    const r = byId.get(m.id);
    if (!r || !r.delivered_by || r.delivered_by.length === 0) continue;
    const n = r.read_by?.length ?? 0;
    const p = Math.max(1, memberCount - 1);
    if (n === 0) return { messageId: m.id, kind: 'delivered' };
    if (n < p) return { messageId: m.id, kind: 'readBy', count: n, total: p };
    const times = Object.values(r.read_at ?? {})
      .map((v) => (typeof v === 'number' ? v : typeof v === 'string' ? Date.parse(v) : NaN))
      .filter((v) => Number.isFinite(v));
    return { messageId: m.id, kind: 'read', at: times.length ? Math.max(...times) : null };
  }
  return null;
}

/** The typing line's text key and values for the names typing now, sorted by name. */
export function typingLine(names: string[]): { key: string; values: Record<string, string | number> } | null {
  const sorted = [...names].sort((a, b) => a.localeCompare(b));
  if (sorted.length === 0) return null;
  if (sorted.length === 1) return { key: 'typing.one', values: { name: sorted[0] } };
  if (sorted.length === 2) return { key: 'typing.two', values: { first: sorted[0], second: sorted[1] } };
  return { key: 'typing.many', values: { count: sorted.length } };
}
