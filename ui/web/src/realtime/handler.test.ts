// @vitest-environment node
import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createScriptedTransport, type Script, type ScriptedTransport } from '../bridge/scripted';
import { onDeviceRevoked } from '../bridge/bridge';
import { setTransport } from '../bridge/transport';
import { toGroup } from '../groups/model';
import { groupsWithChannelsKey } from '../queries';
import { appStore } from '../state/appStore';
import { presenceStore } from '../state/presenceStore';
import { conversationLabels, handleRealtimeEvent, type RealtimeContext, type RealtimeEvent } from './handler';
import { ingestPacer, resetIngestPacing } from '../conversation/ingestPacing';
import { typingStore } from '../conversation/typingStore';

/** Whether the message pages would skip their own ingest of a conversation now. */
const paced = async (key: string) => !(await ingestPacer.run(key, async () => {}));

const ME = 'u-me';
const GROUPS = [
  toGroup({ id: 'g1', name: 'Eng', channels: [{ id: 'c1', group_id: 'g1', name: 'general', channel_type: 'text' }] }),
];

let transport: ScriptedTransport;
let invalidated: string[];
let notified: Array<[string, Record<string, unknown>]>;
let state: { active: boolean; channel: string | null; dm: string | null; voice: string | null; offline: boolean };
let duties: string[];
let queryClient: QueryClient;

const calls = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const commandsCalled = () => transport.calls.map((c) => c.cmd);

function setup(script: Script = {}) {
  transport = createScriptedTransport({
    ingest_channel_envelopes: [],
    ingest_dm_envelopes: [],
    read_last_messages: [],
    poll_mls_welcomes: null,
    process_pending_commits: null,
    list_group_aliases: [],
    get_user_profile: null,
    is_current_device_registered: true,
    ...script,
  });
  setTransport(transport);
  queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  queryClient.setQueryData(groupsWithChannelsKey(ME), GROUPS);
  invalidated = [];
  const original = queryClient.invalidateQueries.bind(queryClient);
  queryClient.invalidateQueries = ((filters?: { queryKey?: unknown[]; predicate?: unknown }) => {
    invalidated.push(filters?.queryKey ? JSON.stringify(filters.queryKey) : 'predicate');
    return original(filters as never);
  }) as QueryClient['invalidateQueries'];
  notified = [];
  duties = [];
  state = { active: true, channel: null, dm: null, voice: null, offline: false };
}

const labels = conversationLabels(GROUPS, [{ id: 'd1', members: [{ user_id: ME }, { user_id: 'u-bob', username: 'bob' }] }], ME);
const ctx = (): RealtimeContext => ({
  queryClient,
  userId: () => ME,
  windowActive: () => state.active,
  selectedChannelId: () => state.channel,
  selectedConversationId: () => state.dm,
  voiceChannelId: () => state.voice,
  label: (id) => labels.get(id),
  notify: (kind, details) => void notified.push([kind, { ...details }]),
  flushOutbox: async () => void duties.push('flush'),
  offlineRefresh: async () => void duties.push('offline-refresh'),
  isOffline: () => state.offline,
  syncReadCursors: async () => void duties.push('read-cursors'),
  syncVerifications: async () => void duties.push('verifications'),
  advanceHistoryTransfer: (id, word) => void duties.push(`transfer:${id} ${word}`),
  warmUpVoice: (room) => void duties.push(`warm:${room}`),
});
const handle = (event: RealtimeEvent) => handleRealtimeEvent(ctx(), event);

beforeEach(() => {
  setup();
  resetIngestPacing();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  appStore.setIncomingCall(null);
  appStore.setOutgoingCall(null);
});

describe('which commands and caches each event touches', () => {
  // event, commands called in order, keys that must be among those invalidated, keys that must not
  const CASES: Array<[string, RealtimeEvent, string[], string[], string[]]> = [
    ['a channel message', { type: 'new_message', channel_id: 'c1' }, ['ingest_channel_envelopes'],
      ['["unread"]', '["messages","channel","c1"]', '["discordClaims"]', '["last-message"]', '["messages","thread"]', '["messages","thread-summaries","c1"]'], ['["receipts","c1"]']],
    ['a direct message', { type: 'new_message', conversation_id: 'd1' }, ['ingest_dm_envelopes', 'read_last_messages'],
      ['["unread"]', '["messages","conversation","d1"]', '["receipts","d1"]', '["last-message"]'], ['["discordClaims"]']],
    ['a message with neither id', { type: 'new_message' }, [], [], ['["unread"]']],
    ['an edit', { type: 'edited_message', channel_id: 'c1' }, ['ingest_channel_envelopes'], ['["messages","channel","c1"]'], []],
    ['a delete in a DM', { type: 'deleted_message', conversation_id: 'd1' }, ['ingest_dm_envelopes'], ['["messages","conversation","d1"]'], []],
    ['a new DM', { type: 'dm_created', conversation_id: 'd9', sender_id: 'u-bob' }, ['poll_mls_welcomes', 'process_pending_commits'],
      ['["dm-conversations","u-me"]', '["dmRequests","u-me"]'], []],
    ['a membership change in a group', { type: 'membership_changed', conversation_id: 'g1' }, ['poll_mls_welcomes', 'process_pending_commits'],
      ['["groups","with-channels","u-me"]', '["groups","user","u-me"]', '["groups","g1","members"]', '["groups","g1","channels"]', '["group-invites"]'], ['predicate']],
    ['a membership change without a group', { type: 'membership_changed' }, ['poll_mls_welcomes'], ['predicate', '["group-invites"]'], []],
    ['a role change', { type: 'member_role_changed', group_id: 'g1' }, [], ['["groups","g1","members"]', '["groups","with-channels","u-me"]'], []],
    ['join requests', { type: 'join_requests_changed', group_id: 'g1' }, [], ['["group-join-requests","g1"]'], []],
    ['a roster change', { type: 'roster_changed', conversation_id: 'g1', epoch_before: 3, epoch_after: 4 }, ['process_pending_commits'],
      ['["groups","g1","members"]', '["group-invites","group","g1"]'], []],
    ['a roster change without a conversation', { type: 'roster_changed' }, [], [], ['["groups","g1","members"]']],
    ['a voice roster change', { type: 'voice_roster_changed', channel_id: 'v1' }, [], ['["voice-room-counts"]', '["voice-participants","v1"]'], []],
    ['a reconnect of a group room', { type: 'realtime_reconnected', room_id: 'g1' }, ['poll_mls_welcomes', 'process_pending_commits'],
      ['["voice-room-counts"]', '["voice-participants"]', '["messages"]', '["last-message"]', '["receipts","g1"]'], []],
    ['a reconnect of the inbox room', { type: 'realtime_reconnected', room_id: 'inbox-u-me' }, ['poll_mls_welcomes'],
      ['["voice-room-counts"]'], ['["messages"]', '["last-message"]', '["receipts","inbox-u-me"]']],
    ['a profile change', { type: 'profile_changed', user_id: 'u-bob' }, ['get_user_profile'],
      ['["user"]', '["messages"]', '["last-message"]', '["dm-conversations"]', '["dmRequests"]', '["groups"]', '["pins"]', '["search"]'], []],
    ['bots', { type: 'bots_changed' }, [], ['["bots"]', '["botApps"]'], []],
    ['aliases of a group', { type: 'group_aliases_changed', group_id: 'g1' }, [], ['["groups","aliases","g1"]'], ['["groups","aliases"]']],
    ['aliases of every group', { type: 'group_aliases_changed' }, [], ['["groups","aliases"]'], []],
    ['mutes', { type: 'channel_mutes_changed' }, [], ['["groups","muted-channels","u-me"]'], []],
    ['a key change', { type: 'key_changed', peer_user_id: 'u-bob' }, [],
      ['["safety","key-change-notices"]', '["safety","peer-verifications"]', '["safety","number","u-bob"]'], []],
    ['a bot host approval is ignored', { type: 'bot_host_approval', channel_id: 'c1' }, [], [], ['["unread"]']],
  ];

  it.each(CASES)('%s', async (_name, event, commands, present, absent) => {
    await handle(event);
    expect(commandsCalled()).toEqual(commands);
    for (const key of present) expect(invalidated).toContain(key);
    for (const key of absent) expect(invalidated).not.toContain(key);
  });

  it.each([
    [{ type: 'new_message', channel_id: 'c1' }, { userId: ME, channelId: 'c1' }],
    [{ type: 'new_message', conversation_id: 'd1' }, { userId: ME, dmChannelId: 'd1' }],
  ])('%j is ingested with %j and sets the pace of the message pages', async (event, args) => {
    const key = 'channelId' in args ? `channel:${args.channelId}` : `dm:${args.dmChannelId}`;
    await handle(event);
    expect(transport.calls[0].args).toEqual(args);
    expect(await paced(key)).toBe(true);
  });

  it('an event ingests even when a page ingested the conversation a moment ago', async () => {
    await ingestPacer.run('dm:d1', async () => {});
    await handle({ type: 'new_message', conversation_id: 'd1' });
    expect(calls('ingest_dm_envelopes')).toEqual([{ userId: ME, dmChannelId: 'd1' }]);
  });

  it('a failed ingest still invalidates the pages', async () => {
    setup({ ingest_channel_envelopes: { fail: 'database locked' } });
    await handle({ type: 'new_message', channel_id: 'c1' });
    expect(invalidated).toContain('["messages","channel","c1"]');
    expect(notified).toEqual([]);
  });

  it('commits and welcomes are sent with the right arguments', async () => {
    await handle({ type: 'realtime_reconnected', room_id: 'g1' });
    expect(calls('poll_mls_welcomes')).toEqual([{ userId: ME }]);
    expect(calls('process_pending_commits')).toEqual([{ conversationId: 'g1', userId: ME }]);
  });

  it.each([
    [false, ['flush', 'read-cursors', 'verifications']],
    [true, ['flush', 'offline-refresh', 'read-cursors', 'verifications']],
  ])('a reconnect with the status offline=%s runs %j', async (offline, expected) => {
    state.offline = offline;
    presenceStore.setPresent('u-bob', 'g1', true);
    await handle({ type: 'realtime_reconnected', room_id: 'g1' });
    expect(duties).toEqual(expected);
    expect(presenceStore.status('u-bob')).toBe('offline');
  });
});

describe('a change told while a first read is under way', () => {
  // The read was asked before the key changed and is answered after the event: what it brings is
  // out of date, and the list must be read once more.
  it('reads the key-change notices again once the first read lands', async () => {
    const key = ['safety', 'key-change-notices', ['u-bob']];
    let answerFirst: (notices: string[]) => void = () => {};
    const firstRead = new Promise<string[]>((resolve) => (answerFirst = resolve));
    const answers = [() => firstRead, async () => ['notice-1']];
    const observer = new QueryObserver(queryClient, { queryKey: key, queryFn: () => answers.shift()!() });
    const shown: Array<string[] | undefined> = [];
    const stop = observer.subscribe((result) => shown.push(result.data));
    try {
      await handle({ type: 'key_changed', peer_user_id: 'u-bob' });
      answerFirst([]);
      const deadline = Date.now() + 5000;
      while (queryClient.getQueryData(key) === undefined || (queryClient.getQueryData<string[]>(key) ?? []).length === 0) {
        if (Date.now() > deadline) break;
        await new Promise((r) => setTimeout(r, 0));
      }
      expect(queryClient.getQueryData(key)).toEqual(['notice-1']);
      expect(answers).toEqual([]);
    } finally {
      stop();
    }
  });
});

describe('what new messages announce', () => {
  const row = (over: Record<string, unknown> = {}) => ({ conversation_id: 'd1', sender_id: 'u-bob', sender_username: 'bob', ...over });

  it.each([
    ['a DM not on screen', { dm: null, active: true }, [row()], [['direct_message', { roomId: 'd1', senderUsername: 'bob', title: 'bob', body: 'bob: New message' }]]],
    ['the DM on screen, window active', { dm: 'd1', active: true }, [row()], []],
    ['the DM on screen, window in the background', { dm: 'd1', active: false }, [row()], [['direct_message', { roomId: 'd1', senderUsername: 'bob', title: 'bob', body: 'bob: New message' }]]],
    ['the user\'s own message from another device', { dm: null, active: true }, [row({ sender_id: ME })], []],
    ['a row without a sender name', { dm: null, active: true }, [row({ sender_username: null })], [['direct_message', { roomId: 'd1', senderUsername: 'Someone', title: 'bob', body: 'Someone: New message' }]]],
  ])('%s', async (_n, s, rows, expected) => {
    setup({ ingest_dm_envelopes: rows });
    Object.assign(state, s);
    await handle({ type: 'new_message', conversation_id: 'd1' });
    expect(notified).toEqual(expected);
  });

  it.each([
    ['with an alias', [{ user_id: 'u-bob', display_name: 'Bobby' }], 'Bobby'],
    ['without one', [{ user_id: 'u-cy', display_name: 'Cy' }], 'bob'],
    ['when the aliases fail', { fail: 'offline' }, 'bob'],
  ])('a channel message names the sender by the group alias %s', async (_n, aliases, name) => {
    setup({ ingest_channel_envelopes: [row({ conversation_id: 'c1' })], list_group_aliases: aliases });
    await handle({ type: 'new_message', channel_id: 'c1' });
    expect(notified).toEqual([['channel_message', { roomId: 'c1', senderUsername: name, title: 'Eng / #general', body: `${name}: New message` }]]);
  });

  it.each([
    ['the stored last message when nothing new was ingested', [], [{ conversationIds: ['d2'] }]],
    ['the newest ingested row without reading the last message', [
      { conversation_id: 'd2', sender_id: ME, sent_at: '2026-01-15T10:00:00Z' },
      { conversation_id: 'd2', sender_id: ME, sent_at: '2026-03-03T10:00:00Z' },
    ], []],
  ])('a direct message moves its conversation to the top of the cached list by %s', async (_, ingested, reads) => {
    setup({ ingest_dm_envelopes: ingested, read_last_messages: [{ conversation_id: 'd2', sent_at: '2026-03-02T10:00:00Z' }] });
    queryClient.setQueryData(['dm-conversations', ME], [
      { id: 'd1', members: [], created_at: '2026-03-01T10:00:00Z' },
      { id: 'd2', members: [], created_at: '2026-02-01T10:00:00Z' },
    ]);
    await handle({ type: 'new_message', conversation_id: 'd2' });
    expect(calls('read_last_messages')).toEqual(reads);
    expect(queryClient.getQueryData<Array<{ id: string }>>(['dm-conversations', ME])?.map((d) => d.id)).toEqual(['d2', 'd1']);
  });
});

describe('notices', () => {
  it.each([
    ['from someone else', { sender_id: 'u-bob', sender_username: 'bob' }, [['dm_request', { roomId: 'd9', senderUsername: 'bob', title: 'New conversation', body: 'bob started a conversation with you' }]]],
    ['without a name', { sender_id: 'u-bob' }, [['dm_request', { roomId: 'd9', senderUsername: 'Someone', title: 'New conversation', body: 'Someone started a conversation with you' }]]],
    ['of the user\'s own', { sender_id: ME, sender_username: 'me' }, []],
  ])('a new DM %s', async (_n, fields, expected) => {
    await handle({ type: 'dm_created', conversation_id: 'd9', ...fields });
    expect(notified).toEqual(expected);
  });

  it.each([
    [{ inviter_username: 'ada', group_name: 'Owls' }, 'ada invited you to Owls'],
    [{ inviter_username: 'ada' }, 'ada invited you'],
    [{ group_name: 'Owls' }, 'You have been invited to a group'],
  ])('an invite %j reads %j', async (fields, body) => {
    await handle({ type: 'membership_changed', conversation_id: 'g7', kind: 'invite', ...fields });
    expect(notified.map(([k, d]) => [k, d.title, d.body])).toEqual([['group_invite', 'New group invite', body]]);
  });

  it.each([
    ['a plain request', { request_id: 'r1', new_device_id: 'dev2' }, 1],
    ['a request through a link', { request_id: 'r1', new_device_id: 'dev2', link_id: 'l1' }, 0],
    ['without a device id', { request_id: 'r1' }, 0],
  ])('enrollment: %s', async (_n, fields, count) => {
    await handle({ type: 'enrollment_requested', ...fields });
    expect(notified.filter(([k]) => k === 'enrollment')).toHaveLength(count);
    if (count) expect(notified[0][1].enrollment).toEqual({ requestId: 'r1', newDeviceId: 'dev2' });
  });

  it.each([
    ['another person in the user\'s voice channel', 'u-bob', 'v1', 'voice_joined', ['voice_other_join']],
    ['another person leaving it', 'u-bob', 'v1', 'voice_left', ['voice_other_leave']],
    ['the user', ME, 'v1', 'voice_joined', []],
    ['another channel', 'u-bob', 'v2', 'voice_joined', []],
  ])('voice: %s', async (_n, who, channel, type, kinds) => {
    state.voice = 'v1';
    await handle({ type, user_id: who, channel_id: channel });
    expect(notified.map(([k]) => k)).toEqual(kinds);
  });

  it.each([
    ['user_mention', 'c1', 'u-bob', { active: true, channel: null }, 'bob mentioned you'],
    ['all_mention', 'c1', 'u-bob', { active: false, channel: 'c1' }, 'bob mentioned @all'],
    ['user_mention', 'c1', 'u-bob', { active: true, channel: 'c1' }, null],
    ['user_mention', 'c1', ME, { active: true, channel: null }, null],
  ])('%s in %s by %s while %j', async (type, channel, sender, s, body) => {
    Object.assign(state, s);
    await handle({ type, channel_id: channel, sender_id: sender, sender_username: 'bob' });
    expect(notified.map(([k, d]) => [k, d.title, d.body])).toEqual(body ? [[type, 'Eng / #general', body]] : []);
  });

  it('a call rings, warms the room and is cleared only by its own cancel', async () => {
    await handle({ type: 'call_invite', call_id: 'k1', room_name: 'call-room', caller_id: 'u-bob', caller_username: 'bob' });
    expect(appStore.incomingCall).toEqual({ callId: 'k1', roomName: 'call-room', callerId: 'u-bob', callerUsername: 'bob' });
    expect(duties).toEqual(['warm:call-room']);
    expect(notified).toEqual([['incoming_call', { roomId: 'k1', title: 'Incoming call', body: '@bob is calling' }]]);
    await handle({ type: 'call_canceled', call_id: 'k2' });
    expect(appStore.incomingCall?.callId).toBe('k1');
    await handle({ type: 'call_canceled', call_id: 'k1' });
    expect(appStore.incomingCall).toBeNull();
  });

  it.each([
    [{ present: true }, 'online'],
    [{ present: true, active: false }, 'away'],
    [{ present: false }, 'offline'],
  ])('presence %j shows %s', async (fields, status) => {
    await handle({ type: 'presence_changed', user_id: 'u-zed', room_id: 'g1', ...fields });
    expect(presenceStore.status('u-zed')).toBe(status);
  });

  it.each([
    ['requested', 1, []],
    ['progress', 0, ['transfer:t1 progress']],
    ['completed', 1, ['transfer:t1 completed']],
  ])('a history transfer "%s" invalidates %i times two lists and advances %j', async (what, lists, advanced) => {
    await handle({ type: 'history_transfer', transfer_id: 't1', event: what });
    expect(invalidated.filter((k) => k.startsWith('["history-transfers"'))).toHaveLength(lists * 2);
    expect(duties).toEqual(advanced);
  });

  it.each([
    [false, 1],
    [true, 0],
  ])('a revocation notice with the device registered=%s signs out %i times', async (registered, signOuts) => {
    setup({ is_current_device_registered: registered });
    let ran = 0;
    const off = onDeviceRevoked(() => void (ran += 1));
    await handle({ type: 'device_revoked' });
    await new Promise((r) => setTimeout(r, 0));
    off();
    expect(ran).toBe(signOuts);
  });
});

describe('typing', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('an entry fades 6 s after it was last set, and stops at once on is_typing false', async () => {
    await handle({ type: 'typing', user_id: 'u-bob', username: 'bob', channel_id: 'c1', is_typing: true });
    await handle({ type: 'typing', user_id: 'u-cy', channel_id: 'c1', is_typing: true });
    expect(typingStore.names('channel:c1')).toEqual(['bob', 'u-cy']);
    vi.advanceTimersByTime(4000);
    await handle({ type: 'typing', user_id: 'u-bob', username: 'bob', channel_id: 'c1', is_typing: true });
    vi.advanceTimersByTime(2000);
    expect(typingStore.names('channel:c1')).toEqual(['bob']);
    vi.advanceTimersByTime(3999);
    expect(typingStore.names('channel:c1')).toEqual(['bob']);
    vi.advanceTimersByTime(1);
    expect(typingStore.names('channel:c1')).toEqual([]);
  });

  it.each([
    [{ user_id: 'u-bob', conversation_id: 'd1', is_typing: true }, 'dm:d1', ['u-bob']],
    [{ user_id: ME, conversation_id: 'd1', is_typing: true }, 'dm:d1', []],
  ])('%j types in %s: %j', async (fields, room, names) => {
    await handle({ type: 'typing', ...fields });
    expect(typingStore.names(room)).toEqual(names);
    await handle({ type: 'typing', ...fields, is_typing: false });
    expect(typingStore.names(room)).toEqual([]);
  });

  it('typing without a channel or conversation is recorded nowhere', async () => {
    const typers = () => [...typingStore.entries].flatMap(([room, who]) => [...who.keys()].map((id) => `${room}/${id}`));
    const before = typers();
    await handle({ type: 'typing', user_id: 'u-bob', username: 'bob', is_typing: true });
    expect(typers()).toEqual(before);
  });
});
