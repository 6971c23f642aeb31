// Installed into the page before the main script: a signed-in, unlocked user with two
// groups and two direct conversations. window.__VENLOX_SCRIPT_OVERRIDES__ may replace answers.
import { createScriptedTransport } from '../src/bridge/scripted';
import { UNBUILT_COMMANDS } from '../src/generated/commands';
import { moveCategory, moveChannel, type Group } from '../src/groups/model';
import { defaultWorld, messageWorld, type WorldSpec } from './messageWorld';

const user = { id: 'u-self', email: 'robin@example.org', username: 'robin' };
const given = (window as unknown as { __VENLOX_SCRIPT_OVERRIDES__?: Record<string, unknown> }).__VENLOX_SCRIPT_OVERRIDES__ ?? {};
// An answer written { "__pending": true } never comes, so a page can be seen while it loads.
const overrides = Object.fromEntries(
  Object.entries(given).map(([cmd, answer]) =>
    answer && typeof answer === 'object' && (answer as { __pending?: unknown }).__pending === true ? [cmd, () => new Promise(() => {})] : [cmd, answer],
  ),
);
const LISTING = [
  {
    id: 'g-eng',
    name: 'Engineering',
    description: null,
    owner_id: 'u-self',
    created_at: '2026-01-05T10:00:00+00:00',
    current_user_role: 'admin',
    channels: [
      { id: 'c-general', group_id: 'g-eng', name: 'general', description: null, channel_type: 'text', category_id: null },
      { id: 'c-release', group_id: 'g-eng', name: 'release-train', description: null, channel_type: 'text', category_id: 'k-ship' },
      { id: 'c-standup', group_id: 'g-eng', name: 'Standup', description: null, channel_type: 'voice', category_id: null },
    ],
    categories: [{ id: 'k-ship', group_id: 'g-eng', name: 'Shipping' }],
  },
  {
    id: 'g-garden',
    name: 'Community Garden',
    description: 'Plots and seeds',
    owner_id: 'u-ada',
    created_at: '2026-01-06T10:00:00+00:00',
    current_user_role: 'member',
    channels: [{ id: 'c-plots', group_id: 'g-garden', name: 'plots', description: null, channel_type: 'text', category_id: null }],
    categories: [],
  },
];

// With "__arrange" set, the groups answer from a small world that the category, move and
// mute commands change, as the program's listing does after them.
const arrangeable = overrides.__arrange === true;
let groups: Array<Record<string, unknown>> = structuredClone(LISTING);
let nextId = 1;
const editGroup = (id: unknown, change: (g: Group) => Group) => {
  groups = groups.map((g) => (g.id === id ? (change(g as unknown as Group) as unknown as Record<string, unknown>) : g));
};
const muted = new Set<string>(['c-release']);
function arrangement() {
  return {
    create_channel_category: (a: Record<string, unknown>) => {
      const category = { id: `k-new-${nextId++}`, group_id: String(a.groupId), name: String(a.name).trim() };
      editGroup(a.groupId, (g) => ({ ...g, categories: [...g.categories, category] }));
      return category;
    },
    move_channel: (a: Record<string, unknown>) => {
      editGroup(a.groupId, (g) => moveChannel(g, String(a.channelId), (a.categoryId as string | null) ?? null, Number(a.position)));
      return null;
    },
    move_channel_category: (a: Record<string, unknown>) => {
      editGroup(a.groupId, (g) => moveCategory(g, String(a.categoryId), Number(a.position)));
      return null;
    },
    set_channel_muted: (a: Record<string, unknown>) => {
      if (a.muted) muted.add(String(a.channelId));
      else muted.delete(String(a.channelId));
      return null;
    },
    list_muted_channels: () => [...muted],
  };
}

// Conversations answer from a small world of stored rows; "__world" replaces it.
const world = messageWorld((overrides.__world as WorldSpec | undefined) ?? defaultWorld());
const MEMBERS = [
  { user_id: 'u-self', username: 'robin', display_name: 'Robin', role: 'admin', joined_at: '2026-01-05T10:00:00Z', is_bot: false },
  { user_id: 'u-ada', username: 'ada', display_name: 'Ada Lovelace', role: 'member', joined_at: '2026-01-06T10:00:00Z', is_bot: false },
  { user_id: 'u-lin', username: 'lin', display_name: null, role: 'member', joined_at: '2026-01-07T10:00:00Z', is_bot: false },
  { user_id: 'u-bot', username: 'deploybot', display_name: 'Deploy Bot', role: 'member', joined_at: '2026-01-07T10:00:00Z', is_bot: true },
];

const script: Record<string, unknown> = {
  ...world,
  get_group_members: MEMBERS,
  list_group_aliases: [],
  list_blocked_users: [],
  app_handles_paste: false,
  take_join_link: null,
  peek_client_policy: { blocked: false, source: 'network' },
  check_client_policy: { blocked: false },
  detect_managed_install: null,
  check_for_update: null,
  get_server: { kind: 'cloud', url: null, name: null, restart_required: false },
  get_session: user,
  is_current_device_registered: true,
  get_unlock_state: { pin_set: true, is_unlocked: true },
  initialize_identity: null,
  get_preferences: JSON.stringify({ skin: 'refined', accent_color: 'fabf5a' }),
  list_user_groups_with_channels: arrangeable ? () => structuredClone(groups) : LISTING,
  list_muted_channels: ['c-release'],
  list_dm_channels: [
    { id: 'dm-1', members: [{ user_id: 'u-self', username: 'robin' }, { user_id: 'u-ada', username: 'ada', preferred_name: 'Ada Lovelace' }] },
    { id: 'dm-2', members: [{ user_id: 'u-self', username: 'robin' }, { user_id: 'u-lin', username: 'lin' }] },
  ],
  list_dm_requests: [],
  get_pending_invites: [],
  get_unread_counts: [
    { conversation_id: 'c-general', count: 3 },
    { conversation_id: 'dm-1', count: 1 },
  ],
  poll_mls_welcomes: null,
  process_pending_commits: null,
  catch_up_all_mls_groups: null,
  flush_outbox: { delivered: [], failed: [], edits_delivered: [], edits_failed: [] },
  ds_status: { offline: false },
  refresh_read_cursors: [],
  refresh_verifications: { fail: 'refresh_verifications: not available in this build yet' },
  list_key_change_notices: [],
  list_pending_enrollment_requests: [],
  subscribe_realtime: null,
  connect_rooms: null,
  set_presence_active: null,
  report_push_activity: { fail: 'report_push_activity: not available in this build yet' },
  play_sfx: { fail: 'play_sfx: not available in this build yet' },
  tray_set_unread: null,
  tray_set_labels: null,
  tray_set_voice_state: null,
  'plugin:window|set_badge_count': null,
  'plugin:window|set_icon': null,
  'plugin:notification|is_permission_granted': true,
  'plugin:notification|notify': null,
  read_last_messages: [],
  'plugin:app|version': '1.19.29',
  list_user_devices: [
    { device_id: '01J0SELFDEVICE000000000000', device_name: 'Linux desktop', created_at: null, last_seen: '2026-03-02T09:30:00Z', is_current: true },
    { device_id: '01J0LAPTOP0000000000000000', device_name: 'robin-laptop', created_at: null, last_seen: '2026-02-27T18:05:00Z', is_current: false },
  ],
  list_security_events: { events: [], next_cursor: null },
  get_terminal_enabled: false,
  get_keystore_backend: { store: 'keyring', fallback: null },
  // One bot with its approved App, so that every bot page has something to draw.
  list_group_bots: [{ userId: 'b-1', groupId: 'g-eng', displayName: 'Echo', username: 'echo-bot', hostCount: 1 }],
  get_bot: {
    displayName: 'Echo', username: 'echo-bot', groupBotCap: 25,
    hosts: [{ deviceId: 'd-1', name: 'rack 1', platform: 'linux', lastSeenAt: '2026-03-02T09:30:00Z', createdAt: '2026-03-01T08:00:00Z' }],
  },
  get_bot_app: {
    groupId: 'g-eng', botUserId: 'b-1', channels: [{ id: 'c-general', name: 'general' }, { id: 'c-release', name: 'release-train' }],
    approved: {
      seq: 1, development: false, appHash: 'a'.repeat(64), developerKey: null, manifestHash: 'm'.repeat(64), source: null, autoUpdate: false,
      approverUserId: 'u-self', issuedAt: 1767600000, cannotSendOutside: true,
      manifest: { name: 'echo', version: '1.0.0', description: 'Says back the line it is given', triggers: ['commands', 'mentions'], read: { channels: ['*'], history: 0, events: ['created'] }, actions: ['post', 'reply'], state: { quota: 0 }, egress: [] },
      grants: { channels: [{ id: 'c-general', name: 'general' }], history: 0, events: ['created'], actions: ['post', 'reply'], egress: [] },
    },
    pending: null, running: null, approvalRefusal: null, report: { state: 'running', reason: '', detail: '', updatedAt: 0 }, latestSeq: 1,
  },
  list_group_apps: [],
  list_group_commands: [],
  ...(arrangeable ? arrangement() : {}),
  ...overrides,
};
// "__unbuilt": true makes the scripted program lack what this build lacks; a list of names makes
// it lack those (a program older than this page).
const unbuilt = overrides.__unbuilt;
const transport = createScriptedTransport(
  script,
  unbuilt === true ? UNBUILT_COMMANDS : Array.isArray(unbuilt) ? new Set<string>(unbuilt as string[]) : undefined,
);

// Each answer is noted as it goes out, so that a check asserting what did NOT follow an answer
// can first wait until the page has had it: __venloxAnswers lists the commands answered, in
// order; __venloxSettled(ms) resolves once nothing is outstanding and a round of two animation
// frames and a task brought no new call (the renders and effects of the answers have run),
// and fails after `ms`. Answers that never come by design are not waited for.
const neverAnswered = new Set(Object.keys(given).filter((cmd) => (given[cmd] as { __pending?: unknown } | null)?.__pending === true));
const answers: string[] = [];
let asked = 0;
let outstanding = 0;
const ask = transport.invoke.bind(transport);
transport.invoke = (cmd, args, options) => {
  const answer = ask(cmd, args, options);
  if (!neverAnswered.has(cmd)) {
    asked += 1;
    outstanding += 1;
    const noted = () => {
      outstanding -= 1;
      answers.push(cmd);
    };
    answer.then(noted, noted);
  }
  return answer;
};
const frameRound = () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0))));
Object.assign(window, {
  __venloxAnswers: answers,
  __venloxSettled: async (ms: number) => {
    const deadline = performance.now() + ms;
    for (;;) {
      const before = asked;
      await frameRound();
      if (outstanding === 0 && asked === before) return answers.length;
      if (performance.now() > deadline) throw new Error(`the page still waits on ${outstanding} of its calls after ${ms} ms`);
    }
  },
});
window.__VENLOX_TRANSPORT__ = transport;
// A check may change an answer while the page runs (the service going offline and back).
(window as unknown as { __venloxAnswer: (cmd: string, answer: unknown) => void }).__venloxAnswer = (cmd, answer) => {
  script[cmd] = answer;
};

// A check may hold a command's answers while it looks at the page with the request still out,
// then let them go: __venloxHold(cmd) holds from now on, __venloxRelease(cmd) answers what waited.
const releases = new Map<string, () => void>();
(window as unknown as { __venloxHold: (cmd: string) => void }).__venloxHold = (cmd) => {
  const answer = script[cmd];
  let release = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  releases.set(cmd, () => {
    script[cmd] = answer;
    release();
  });
  script[cmd] = async (args: unknown) => {
    await gate;
    return typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
  };
};
(window as unknown as { __venloxRelease: (cmd: string) => void }).__venloxRelease = (cmd) => {
  releases.get(cmd)?.();
  releases.delete(cmd);
};

// Events for the browser checks: delivered through the channel the page handed to the last
// call of `cmd` (its `onEvent`), in order, as the program's tasks would. __venloxRealtime feeds
// the realtime rooms' events, __venloxVoice the voice session's.
const channelIndex = new WeakMap<object, number>();
type Receiver = { receive(r: { index: number; message: unknown }): void };
const deliverTo = (cmd: string, event: unknown): boolean => {
  const { calls } = window.__VENLOX_TRANSPORT__ as unknown as { calls: Array<{ cmd: string; args: unknown }> };
  const subscription = calls.filter((c) => c.cmd === cmd).at(-1);
  const channel = (subscription?.args as { onEvent?: Receiver } | undefined)?.onEvent;
  if (!channel) return false;
  const index = channelIndex.get(channel) ?? 0;
  channelIndex.set(channel, index + 1);
  channel.receive({ index, message: event });
  return true;
};
(window as unknown as { __venloxRealtime: (event: unknown) => boolean }).__venloxRealtime = (event) => deliverTo('subscribe_realtime', event);
(window as unknown as { __venloxVoice: (event: unknown) => boolean }).__venloxVoice = (event) => deliverTo('subscribe_voice_events', event);
