// The scripted conversations: stored rows per conversation answering the reading commands the
// way the program does (newest pages first with a cursor, pages around and after a message,
// threads, reactions, receipts). `generate` makes a long conversation for scrolling checks.

export interface WorldRow {
  id: string;
  conversation_id: string;
  sender_id: string;
  sender_username: string | null;
  content: string | null;
  reply_to_id: string | null;
  thread_id: string | null;
  sent_at: string;
  sent_at_from_service?: boolean;
  edited_at: string | null;
  deleted_at: string | null;
  undecryptable: boolean;
  send_state?: string;
  link_preview: unknown;
}

export interface WorldSpec {
  /** Rows per conversation (oldest first), or a number of rows to generate. */
  conversations?: Record<string, Array<Partial<WorldRow>> | number>;
  reactions?: Record<string, Array<{ emoji: string; user_ids: string[]; count: number }>>;
  receipts?: Record<string, unknown[]>;
  /** Reply ids to set on generated rows: row id -> replied row id. */
  replies?: Record<string, string>;
  /** An answer written { "fail": text } for the newest page of these conversations. */
  failing?: string[];
}

const USERS: Record<string, string> = { 'u-self': 'robin', 'u-ada': 'ada', 'u-lin': 'lin', 'u-bot': 'deploybot' };
const WORDS = 'the build is green again after the flaky test was pinned and the release notes are ready for review tomorrow morning'.split(' ');

const iso = (ms: number) => new Date(ms).toISOString();

function generated(conversationId: string, count: number, end: number): WorldRow[] {
  const senders = ['u-ada', 'u-lin', 'u-self', 'u-ada'];
  return Array.from({ length: count }, (_, i) => {
    const sender = senders[Math.floor(i / 3) % senders.length];
    const words = WORDS.slice(i % 7, (i % 7) + 4 + (i % 11));
    return {
      id: `m${String(i).padStart(6, '0')}`,
      conversation_id: conversationId,
      sender_id: sender,
      sender_username: USERS[sender],
      content: i % 17 === 0 ? `**${words[0]}** ${words.slice(1).join(' ')} \`#${i}\`` : `${words.join(' ')} (${i})`,
      reply_to_id: null,
      thread_id: null,
      sent_at: iso(end - (count - i) * 45_000),
      edited_at: null,
      deleted_at: null,
      undecryptable: false,
      link_preview: null,
    };
  });
}

function complete(conversationId: string, rows: Array<Partial<WorldRow>>, end: number): WorldRow[] {
  return rows.map((r, i) => ({
    id: r.id ?? `${conversationId}-${i}`,
    conversation_id: conversationId,
    sender_id: r.sender_id ?? 'u-ada',
    sender_username: r.sender_username ?? USERS[r.sender_id ?? 'u-ada'] ?? null,
    content: r.content === undefined ? `message ${i}` : r.content,
    reply_to_id: r.reply_to_id ?? null,
    thread_id: r.thread_id ?? null,
    sent_at: r.sent_at ?? iso(end - (rows.length - i) * 60_000),
    edited_at: r.edited_at ?? null,
    deleted_at: r.deleted_at ?? null,
    undecryptable: r.undecryptable ?? false,
    link_preview: r.link_preview ?? null,
    ...(r.send_state ? { send_state: r.send_state } : {}),
    ...(r.sent_at_from_service ? { sent_at_from_service: true } : {}),
  }));
}

type Cursor = { sent_at: string; id: string };
const before = (r: WorldRow, c: Cursor) => r.sent_at < c.sent_at || (r.sent_at === c.sent_at && r.id < c.id);
const after = (r: WorldRow, c: Cursor) => r.sent_at > c.sent_at || (r.sent_at === c.sent_at && r.id > c.id);
const cursorOf = (r: WorldRow): Cursor => ({ sent_at: r.sent_at, id: r.id });

export function messageWorld(spec: WorldSpec, now = Date.now()) {
  const store = new Map<string, WorldRow[]>();
  for (const [id, rows] of Object.entries(spec.conversations ?? {})) {
    const list = typeof rows === 'number' ? generated(id, rows, now) : complete(id, rows, now);
    for (const r of list) if (spec.replies?.[r.id]) r.reply_to_id = spec.replies[r.id];
    store.set(id, list.sort((a, b) => (a.sent_at < b.sent_at ? -1 : a.sent_at > b.sent_at ? 1 : a.id < b.id ? -1 : 1)));
  }
  const main = (id: string) => (store.get(id) ?? []).filter((r) => !r.thread_id || r.thread_id === r.id);
  const newest = (id: string, limit: number, cursor?: Cursor | null) => {
    if (spec.failing?.includes(id)) throw 'core_error:database: the message store could not be read';
    const rows = main(id).filter((r) => !cursor || before(r, cursor)).reverse().slice(0, limit);
    return { messages: rows, next_cursor: rows.length === limit ? cursorOf(rows[rows.length - 1]) : null };
  };
  const limitOf = (a: Record<string, unknown>) => (typeof a.limit === 'number' ? a.limit : 50);
  const cursorArg = (a: Record<string, unknown>) => (a.cursor && typeof a.cursor === 'object' ? (a.cursor as Cursor) : null);
  return {
    read_channel_messages: (a: Record<string, unknown>) => newest(String(a.channelId), limitOf(a), cursorArg(a)),
    read_dm_messages: (a: Record<string, unknown>) => newest(String(a.dmChannelId), limitOf(a), cursorArg(a)),
    read_messages_around: (a: Record<string, unknown>) => {
      const rows = main(String(a.conversationId));
      const at = rows.findIndex((r) => r.id === a.messageId);
      if (at < 0) return { messages: [], next_cursor: null };
      const half = Math.floor(limitOf(a) / 2);
      const from = Math.max(0, at - half);
      const page = rows.slice(from, from + limitOf(a)).reverse();
      return { messages: page, next_cursor: from > 0 ? cursorOf(page[page.length - 1]) : null };
    },
    read_messages_after: (a: Record<string, unknown>) => {
      const c = cursorArg(a)!;
      const rows = main(String(a.conversationId)).filter((r) => after(r, c)).slice(0, limitOf(a));
      return { messages: rows, next_cursor: rows.length === limitOf(a) ? cursorOf(rows[rows.length - 1]) : null };
    },
    read_thread_messages: (a: Record<string, unknown>) => [...store.values()].flat().filter((r) => r.thread_id === a.threadId && r.id !== a.threadId),
    list_thread_summaries: (a: Record<string, unknown>) => {
      const counts = new Map<string, number>();
      for (const r of store.get(String(a.conversationId)) ?? []) if (r.thread_id && r.thread_id !== r.id) counts.set(r.thread_id, (counts.get(r.thread_id) ?? 0) + 1);
      return [...counts].map(([thread_id, reply_count]) => ({ thread_id, reply_count }));
    },
    get_reactions_for_messages: (a: Record<string, unknown>) =>
      Object.fromEntries((a.messageIds as string[]).map((id) => [id, spec.reactions?.[id] ?? []])),
    get_conversation_receipts: (a: Record<string, unknown>) => spec.receipts?.[String(a.conversationId)] ?? [],
    ingest_channel_envelopes: () => [],
    ingest_dm_envelopes: () => [],
    mark_conversation_read: null,
    mark_messages_read: null,
  };
}

/** The conversations the interface shows when a check asks for nothing else. */
export function defaultWorld(now = Date.now()): WorldSpec {
  const today = new Date(now);
  const at = (h: number, m: number, daysBack = 0) => iso(new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysBack, h, m).getTime());
  return {
    conversations: {
      'c-general': [
        { id: 'g1', sender_id: 'u-lin', content: 'Morning! The **release train** leaves at 15:00 — anything blocking?', sent_at: at(9, 2, 1) },
        { id: 'g2', sender_id: 'u-ada', content: 'Two reviews left on the `sync` branch. I\'ll get them _done_ before lunch.', sent_at: at(9, 5, 1) },
        { id: 'g3', sender_id: 'u-ada', content: 'Notes are in https://docs.example.org/release_notes_2026 (draft).', sent_at: at(9, 6, 1) },
        { id: 'g4', sender_id: 'u-self', content: 'Thanks @ada! I\'ll watch the ~~flaky~~ fixed test.', sent_at: at(10, 40) },
        { id: 'g5', sender_id: 'u-bot', content: 'Build #812 passed on main.', sent_at: at(10, 41) },
        { id: 'g6', sender_id: 'u-lin', content: '```sh\nctest -R markup --output-on-failure\n```', sent_at: at(10, 55), reply_to_id: 'g4' },
        { id: 'g7', sender_id: 'u-ada', content: null, undecryptable: true, sent_at: at(11, 0) },
        { id: 'g8', sender_id: 'u-ada', content: null, undecryptable: true, sent_at: at(11, 1) },
        { id: 'g9', sender_id: 'u-ada', content: 'Shall we discuss the rollout in a thread?', sent_at: at(11, 20) },
        { id: 't1', sender_id: 'u-lin', content: 'Yes, stage it to 10 % first.', sent_at: at(11, 22), thread_id: 'g9' },
        { id: 't2', sender_id: 'u-self', content: 'Agreed — I\'ll watch the dashboards.', sent_at: at(11, 25), thread_id: 'g9' },
        { id: 'g10', sender_id: 'u-self', content: 'Posting the changelog now.', sent_at: at(11, 30), send_state: 'failed' },
      ],
      'dm-1': [
        { id: 'd1', sender_id: 'u-ada', content: 'Did the invite arrive?', sent_at: at(8, 10) },
        { id: 'd2', sender_id: 'u-self', content: 'It did, thanks! Joining after standup.', sent_at: at(8, 12) },
      ],
    },
    reactions: { g1: [{ emoji: '🚆', user_ids: ['u-ada', 'u-self'], count: 2 }], g5: [{ emoji: '✅', user_ids: ['u-lin'], count: 1 }] },
    receipts: { 'dm-1': [{ message_id: 'd2', delivered_by: ['u-ada'], read_by: ['u-ada'], read_at: { 'u-ada': at(8, 13) } }] },
  };
}
