// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { JOIN_ANSWER_MS, JOIN_PREPARATION_MS, VoiceController, joinTimingLines, type VoiceDeps, type VoiceUser } from './voiceController';
import { wireVoiceDuties } from './voiceDuties';
import { expectGate, INITIAL_GATE, micState, reconcileStep, reduceParticipants, withTransmitting, type Gate, type Participant, type VoiceEvent } from './voiceModel';
import { participant } from './voiceTesting';

// --- a scripted engine --------------------------------------------------------------------

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

interface World {
  controller: VoiceController;
  calls: Array<[string, Record<string, unknown>]>;
  logs: string[];
  send(event: VoiceEvent): void;
  signIn(user: VoiceUser | null): void;
  answers: Record<string, Answer>;
  /** Passes `ms` on the injected clock: every wait of that length ends. */
  pass(ms: number): void;
}

const flush = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};

const gate = (g: Partial<Gate> = {}) => withTransmitting({ mode: 'voice_activity', self_muted: false, deafened: false, ptt_held: false, ...g });

function world(answers: Record<string, Answer> = {}, subscription?: () => Promise<unknown>): World {
  const waits: Array<{ ms: number; passed: () => void }> = [];
  let user: VoiceUser | null = { id: 'u1', username: 'ann', avatarUrl: null };
  let onEvent: (e: VoiceEvent) => void = () => {};
  // The engine's own gate, which every toggle changes as the real one does.
  let engineGate = gate();
  let engineMutedBefore: boolean | null = null;
  const w: World = {
    calls: [],
    logs: [],
    answers: {
      get_device_id: 'd1',
      join_voice_channel: null,
      leave_voice_channel: null,
      get_voice_gate_state: () => engineGate,
      toggle_voice_mute: () => (engineGate = expectGate(engineGate, { op: 'mute' }, false)),
      toggle_voice_deafen: () => {
        const before = engineGate;
        engineGate = expectGate(engineGate, { op: 'deafen' }, engineMutedBefore);
        engineMutedBefore = engineGate.deafened ? before.self_muted : null;
        return engineGate;
      },
      get_last_join_timings: null,
      set_remote_user_volume: null,
      ...answers,
    },
    controller: null as unknown as VoiceController,
    send: (e) => onEvent(e),
    signIn: (u) => (user = u),
    pass: (ms) => {
      const due = waits.filter((x) => x.ms === ms);
      waits.splice(0, waits.length, ...waits.filter((x) => x.ms !== ms));
      for (const x of due) x.passed();
    },
  };
  const deps: VoiceDeps = {
    invoke: async (cmd, args = {}) => {
      w.calls.push([cmd, args]);
      const a = w.answers[cmd];
      const v = typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      return await v;
    },
    subscribeEvents: async (handler) => {
      w.calls.push(['subscribe_voice_events', {}]);
      onEvent = handler;
      if (subscription) await subscription();
    },
    user: () => user,
    devices: () => ({ input: null, output: null }),
    describeJoinError: (text) => (text.startsWith('voice_join:not_member') ? "You're not a member of this channel any more." : `mapped(${text})`),
    connectionLostText: () => 'Voice connection lost — rejoin the channel to continue.',
    audioProcessing: () => ({ mic_boost_db: 0 }),
    now: () => 0,
    wait: (ms) => new Promise((passed) => waits.push({ ms, passed })),
    log: (...args) => w.logs.push(args.map(String).join(' ')),
  };
  w.controller = new VoiceController(deps);
  return w;
}

const names = (w: World) => w.calls.map(([c]) => c).filter((c) => c !== 'get_last_join_timings' && c !== 'subscribe_voice_events' && c !== 'get_device_id');

function deferred() {
  let resolve!: (v?: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const A = { channelId: 'chan-a', groupId: 'g1' };
const B = { channelId: 'chan-b', groupId: 'g1' };

// --- reconciling ------------------------------------------------------------------------------

describe('the reconcile pass', () => {
  it('decides each turn from the current session, the wish and the sign-in', () => {
    const cases = [
      { current: null, wanted: null, signedIn: true, step: 'stop' },
      { current: null, wanted: A, signedIn: true, step: 'join' },
      { current: null, wanted: A, signedIn: false, step: 'stop' },
      { current: A, wanted: A, signedIn: true, step: 'stop' },
      { current: A, wanted: { ...A }, signedIn: true, step: 'stop' },
      { current: A, wanted: A, signedIn: false, step: 'leave' },
      { current: A, wanted: B, signedIn: true, step: 'leave' },
      { current: A, wanted: { channelId: 'chan-a', groupId: null }, signedIn: true, step: 'leave' },
      { current: A, wanted: null, signedIn: true, step: 'leave' },
    ] as const;
    for (const c of cases) expect(reconcileStep(c.current, c.wanted, c.signedIn), JSON.stringify(c)).toBe(c.step);
  });

  it('makes the calls each starting point needs', async () => {
    const cases: Array<{ name: string; start: typeof A | null; signedIn: boolean; wanted: typeof A | null; calls: string[] }> = [
      { name: 'idle to a channel', start: null, signedIn: true, wanted: A, calls: ['join_voice_channel', 'get_voice_gate_state'] },
      { name: 'one channel to another', start: A, signedIn: true, wanted: B, calls: ['leave_voice_channel', 'join_voice_channel', 'get_voice_gate_state'] },
      { name: 'the same channel again', start: A, signedIn: true, wanted: A, calls: [] },
      { name: 'in a channel to none', start: A, signedIn: true, wanted: null, calls: ['leave_voice_channel'] },
      { name: 'signed out in a channel', start: A, signedIn: false, wanted: A, calls: ['leave_voice_channel'] },
      { name: 'signed out, idle', start: null, signedIn: false, wanted: A, calls: [] },
    ];
    for (const c of cases) {
      const w = world();
      if (c.start) {
        w.controller.setIntent(c.start);
        await flush();
      }
      w.calls.length = 0;
      if (!c.signedIn) w.signIn(null);
      if (c.wanted && c.start && c.wanted.channelId === c.start.channelId) w.controller.setIntent({ ...c.wanted });
      else w.controller.setIntent(c.wanted);
      if (!c.signedIn) await w.controller.refresh();
      await flush();
      expect(names(w), c.name).toEqual(c.calls);
      if (c.wanted && c.calls.includes('join_voice_channel')) {
        const join = w.calls.find(([n]) => n === 'join_voice_channel')![1];
        expect(join, c.name).toMatchObject({ channelId: c.wanted.channelId, groupId: c.wanted.groupId, userId: 'u1', displayName: 'ann', counterpartyUserId: null });
        expect(w.controller.getSnapshot().phase, c.name).toBe('joined');
      }
    }
  });

  it('signing in again joins the wish kept through the sign-out', async () => {
    const w = world();
    w.controller.setIntent(A);
    await flush();
    w.signIn(null);
    await w.controller.refresh();
    expect(w.controller.getSnapshot().phase).toBe('idle');
    w.signIn({ id: 'u1', username: 'ann', avatarUrl: null });
    w.calls.length = 0;
    await w.controller.refresh();
    await flush();
    expect(names(w)).toEqual(['join_voice_channel', 'get_voice_gate_state']);
  });

  it('a wish set while a pass runs is taken up by that pass', async () => {
    const first = deferred();
    const w = world({ join_voice_channel: (args: Record<string, unknown>) => (args.channelId === 'chan-a' ? first.promise : null) });
    w.controller.setIntent(A);
    await flush();
    w.controller.setIntent(B);
    first.resolve();
    await flush();
    // The join of A succeeded after the wish moved on: it is left again, then B is joined.
    expect(names(w)).toEqual(['join_voice_channel', 'leave_voice_channel', 'join_voice_channel', 'get_voice_gate_state']);
    expect(w.calls.filter(([n]) => n === 'join_voice_channel').map(([, a]) => a.channelId)).toEqual(['chan-a', 'chan-b']);
    expect(w.controller.getSnapshot()).toMatchObject({ phase: 'joined', channelId: 'chan-b' });
  });

  it('a failed join shows its message, leaves, clears the wish and does not retry', async () => {
    const w = world({ join_voice_channel: () => Promise.reject(new Error('voice_join:not_member: removed')) });
    w.controller.setIntent(A);
    await flush();
    expect(names(w)).toEqual(['join_voice_channel', 'leave_voice_channel']);
    expect(w.controller.getSnapshot()).toMatchObject({ phase: 'idle', error: "You're not a member of this channel any more.", participants: [] });
    expect(w.controller.wantedIntent).toBeNull();
    await w.controller.refresh();
    expect(names(w)).toEqual(['join_voice_channel', 'leave_voice_channel']);
    // Asking again is a new join.
    w.answers.join_voice_channel = null;
    w.controller.setIntent(A);
    await flush();
    expect(w.controller.getSnapshot()).toMatchObject({ phase: 'joined', error: null });
  });

  it('giving up while joining leaves at once and drops the queued toggles', async () => {
    const join = deferred();
    const w = world({ join_voice_channel: () => join.promise });
    w.controller.setIntent(A);
    await flush();
    w.controller.toggleMute();
    w.controller.leave();
    expect(w.controller.getSnapshot().phase).toBe('idle');
    expect(names(w)).toEqual(['join_voice_channel', 'leave_voice_channel']);
    join.resolve();
    await flush();
    expect(names(w)).toEqual(['join_voice_channel', 'leave_voice_channel', 'leave_voice_channel']);
    expect(w.controller.getSnapshot().phase).toBe('idle');
  });

  it('the local participant carries the device identity, renamed once the device id is known', async () => {
    const device = deferred();
    const w = world({ get_device_id: () => device.promise });
    w.controller.setIntent(A);
    await flush();
    expect(w.controller.getSnapshot().participants.map((p) => p.identity)).toEqual(['voice-u1']);
    device.resolve('d7');
    await flush();
    expect(w.controller.getSnapshot().participants.map((p) => p.identity)).toEqual(['voice-u1:d7']);
    const w2 = world({ get_device_id: () => Promise.reject(new Error('no')) });
    w2.controller.setIntent(A);
    await flush();
    expect(w2.controller.getSnapshot()).toMatchObject({ phase: 'joined', participants: [{ identity: 'voice-u1', isLocal: true }] });
  });

  it('a join is sent, or fails with its message, whatever it waits for that never answers', async () => {
    const never = () => new Promise(() => {});
    const cases = [
      { name: 'the device id', answers: { get_device_id: never }, subscription: undefined, deadline: JOIN_PREPARATION_MS, identity: 'voice-u1' },
      { name: 'the event subscription', answers: {}, subscription: never, deadline: JOIN_PREPARATION_MS, identity: 'voice-u1:d1' },
    ];
    for (const c of cases) {
      const w = world(c.answers, c.subscription);
      w.controller.setIntent(A);
      await flush();
      expect(names(w), c.name).toEqual([]);
      w.pass(c.deadline);
      await flush();
      expect(names(w), c.name).toEqual(['join_voice_channel', 'get_voice_gate_state']);
      expect(w.controller.getSnapshot(), c.name).toMatchObject({ phase: 'joined', participants: [{ identity: c.identity, isLocal: true }] });
    }
    // The join command itself unanswered: the user sees the deadline's message, the engine is
    // told to leave, and the wish is cleared like any failed join's.
    const w = world({ join_voice_channel: never });
    w.controller.setIntent(A);
    await flush();
    expect(w.controller.getSnapshot().phase).toBe('joining');
    w.pass(JOIN_ANSWER_MS);
    await flush();
    expect(names(w)).toEqual(['join_voice_channel', 'leave_voice_channel']);
    expect(w.controller.getSnapshot()).toMatchObject({ phase: 'idle', error: 'mapped(voice_join:deadline: no answer to the join)', participants: [] });
    expect(w.controller.wantedIntent).toBeNull();
  });

  it('applies the saved volumes and reports the join with its timings', async () => {
    const w = world({ get_last_join_timings: { jwt_mint_ms: 12, e2ee_ms: 30, room_connect_ms: 40, mic_init_ms: 5, first_publish_ms: 7, roster_ms: 3, total_join_ms: 90 } });
    w.controller.configure({ preferencesProvider: () => ({ user_volumes: { u2: 0.5, u3: 'x' } }) as never });
    const joined: unknown[] = [];
    w.controller.on('joined', (d) => joined.push(d));
    w.controller.setIntent(A);
    await flush();
    expect(w.calls.filter(([n]) => n === 'set_remote_user_volume').map(([, a]) => a)).toEqual([{ userId: 'u2', volume: 0.5 }]);
    expect(joined).toEqual([{ channelId: 'chan-a', groupId: 'g1', counterpartyUserId: null, userId: 'u1', displayName: 'ann', identity: 'voice-u1:d1', intentToJoinedMs: 0 }]);
    expect(w.logs.join('\n')).toContain(joinTimingLines('chan-a', 0, { jwt_mint_ms: 12, e2ee_ms: 30, room_connect_ms: 40, mic_init_ms: 5, first_publish_ms: 7, roster_ms: 3, total_join_ms: 90 }).join('\n'));
    expect(joinTimingLines('c', 4, { e2ee_ms: 9 })[2]).toBe('  jwt_mint:       0ms');
    expect(joinTimingLines('c', 4, { e2ee_ms: 9 })[3]).toBe('  e2ee:           9ms (MLS resolve + catch-up, blocks the connect)');
  });
});

// --- the gate -------------------------------------------------------------------------------

describe('the microphone gate', () => {
  it('shows the expected gate for each change', () => {
    const cases: Array<{ name: string; from: Gate; change: Parameters<typeof expectGate>[1]; memory: boolean | null; to: Partial<Gate> }> = [
      { name: 'mute', from: gate(), change: { op: 'mute' }, memory: null, to: { self_muted: true, transmitting: false } },
      { name: 'unmute', from: gate({ self_muted: true }), change: { op: 'mute' }, memory: null, to: { self_muted: false, transmitting: true } },
      { name: 'unmute while deafened undeafens', from: gate({ self_muted: true, deafened: true }), change: { op: 'mute' }, memory: true, to: { self_muted: false, deafened: false } },
      { name: 'deafen', from: gate({ mode: 'push_to_talk', ptt_held: true }), change: { op: 'deafen' }, memory: null, to: { deafened: true, self_muted: true, ptt_held: false, transmitting: false } },
      { name: 'undeafen restores mute', from: gate({ self_muted: true, deafened: true }), change: { op: 'deafen' }, memory: true, to: { deafened: false, self_muted: true } },
      { name: 'undeafen restores live', from: gate({ self_muted: true, deafened: true }), change: { op: 'deafen' }, memory: false, to: { deafened: false, self_muted: false, transmitting: true } },
      { name: 'undeafen, memory unknown', from: gate({ self_muted: true, deafened: true }), change: { op: 'deafen' }, memory: null, to: { deafened: false, self_muted: false } },
      { name: 'push to talk', from: gate(), change: { op: 'mode', mode: 'push_to_talk' }, memory: null, to: { mode: 'push_to_talk', transmitting: false } },
      { name: 'a mode change releases the key', from: gate({ mode: 'push_to_talk', ptt_held: true }), change: { op: 'mode', mode: 'voice_activity' }, memory: null, to: { mode: 'voice_activity', ptt_held: false, transmitting: true } },
      { name: 'an unknown mode', from: gate(), change: { op: 'mode', mode: 'always' }, memory: null, to: gate() },
      { name: 'held', from: gate({ mode: 'push_to_talk' }), change: { op: 'held', held: true }, memory: null, to: { ptt_held: true, transmitting: true } },
      { name: 'held only for exactly true', from: gate({ mode: 'push_to_talk' }), change: { op: 'held', held: 'yes' }, memory: null, to: { ptt_held: false, transmitting: false } },
      { name: 'held while muted', from: gate({ mode: 'push_to_talk', self_muted: true }), change: { op: 'held', held: true }, memory: null, to: { ptt_held: true, transmitting: false } },
      { name: 'release', from: gate({ mode: 'push_to_talk', ptt_held: true }), change: { op: 'release' }, memory: null, to: { ptt_held: false, transmitting: false } },
    ];
    for (const c of cases) expect(expectGate(c.from, c.change, c.memory), c.name).toMatchObject(c.to);
    expect(INITIAL_GATE).toEqual(gate());
  });

  it('names the microphone state every mute control shows', () => {
    expect(micState(gate({ deafened: true, self_muted: true }))).toBe('deafened');
    expect(micState(gate({ self_muted: true, mode: 'push_to_talk' }))).toBe('muted');
    expect(micState(gate({ mode: 'push_to_talk' }))).toBe('ptt-idle');
    expect(micState(gate({ mode: 'push_to_talk', ptt_held: true }))).toBe('live');
    expect(micState(gate())).toBe('live');
  });

  it('toggles made while joining are shown at once and replayed in order after the join', async () => {
    const join = deferred();
    const w = world({ join_voice_channel: () => join.promise });
    w.controller.setIntent(A);
    await flush();
    w.controller.toggleMute();
    expect(w.controller.getSnapshot().gate.self_muted).toBe(true);
    expect(w.controller.getSnapshot().participants[0].audio.kind).toBe('muted');
    w.controller.toggleMute();
    expect(w.controller.getSnapshot().gate.self_muted).toBe(false);
    expect(names(w)).toEqual(['join_voice_channel']);
    join.resolve();
    await flush();
    expect(names(w)).toEqual(['join_voice_channel', 'toggle_voice_mute', 'toggle_voice_mute', 'get_voice_gate_state']);
    expect(w.controller.getSnapshot().gate).toMatchObject({ self_muted: false, transmitting: true });
  });

  it('deafening keeps the mute in force before it', async () => {
    for (const startMuted of [true, false]) {
      const w = world();
      w.controller.setIntent(A);
      await flush();
      if (startMuted) await w.controller.toggleMute();
      await w.controller.toggleDeafen();
      expect(w.controller.getSnapshot().gate).toMatchObject({ deafened: true, self_muted: true });
      // The engine forgets why it was muted; the interface does not.
      w.answers.toggle_voice_deafen = () => gate({ self_muted: startMuted });
      const undeafen = w.controller.toggleDeafen();
      expect(w.controller.getSnapshot().gate, `muted before: ${startMuted}`).toMatchObject({ deafened: false, self_muted: startMuted });
      await undeafen;
      expect(w.controller.getSnapshot().gate.self_muted, `muted before: ${startMuted}`).toBe(startMuted);
    }
  });

  it('a toggle in flight is not sent again; answers replace the shown gate, failures re-read it', async () => {
    const slow = deferred();
    const w = world({ toggle_voice_mute: () => slow.promise });
    w.controller.setIntent(A);
    await flush();
    w.calls.length = 0;
    const first = w.controller.toggleMute();
    const second = w.controller.toggleMute();
    expect(second).toBe(first);
    expect(w.controller.getSnapshot().gate.self_muted).toBe(true);
    slow.resolve(gate({ self_muted: true, mode: 'push_to_talk' }));
    await first;
    expect(names(w)).toEqual(['toggle_voice_mute']);
    expect(w.controller.getSnapshot().gate.mode).toBe('push_to_talk');

    w.answers.toggle_voice_deafen = null;
    w.answers.get_voice_gate_state = gate({ self_muted: true });
    await w.controller.toggleDeafen();
    expect(w.logs).toContain('[voice] toggle_voice_deafen returned no gate state; leaving the previous gate in place');
    expect(w.controller.getSnapshot().gate).toMatchObject({ deafened: false, self_muted: true });

    w.answers.set_voice_ptt_held = () => Promise.reject(new Error('gone'));
    w.answers.get_voice_gate_state = gate({ mode: 'push_to_talk' });
    w.calls.length = 0;
    await w.controller.setPushToTalkHeld(true);
    expect(names(w)).toEqual(['set_voice_ptt_held', 'get_voice_gate_state']);
    expect(w.controller.getSnapshot().gate).toMatchObject({ mode: 'push_to_talk', ptt_held: false });
  });

  it('outside a session only the mode change is sent', async () => {
    const w = world({ set_voice_input_mode: gate({ mode: 'push_to_talk' }) });
    await w.controller.toggleMute();
    await w.controller.toggleDeafen();
    await w.controller.setPushToTalkHeld(true);
    await w.controller.releasePushToTalk();
    await w.controller.setInputMode('push_to_talk');
    expect(names(w)).toEqual(['set_voice_input_mode']);
    expect(w.controller.getSnapshot().gate.mode).toBe('push_to_talk');
    // A new session keeps the mode and nothing else.
    w.controller.setIntent(A);
    expect(w.controller.getSnapshot().gate).toEqual(gate({ mode: 'push_to_talk' }));
  });
});

// --- voice events -------------------------------------------------------------------------

const P = participant;

describe('the event reducer', () => {
  const share = { kind: 'screenshare', trackKey: 't1', width: 1920, height: 1080 } as const;
  const cases: Array<{ name: string; list: Participant[]; event: VoiceEvent; expected: Participant[] }> = [
    {
      name: 'a join adds the participant',
      list: [],
      event: { type: 'participant_joined', identity: 'voice-u2:d', name: 'Bob', is_muted: false, avatar_url: 'a.png' },
      expected: [P('voice-u2:d', { name: 'Bob', avatarKey: 'a.png' })],
    },
    {
      name: 'a repeated join keeps the video, the avatar, the speaking and the quality',
      list: [P('voice-u2:d', { name: 'Bob', audio: { kind: 'speaking' }, video: share, avatarKey: 'old.png', connectionQuality: 'poor' })],
      event: { type: 'participant_joined', identity: 'voice-u2:d', name: 'Bobby', is_muted: false },
      expected: [P('voice-u2:d', { name: 'Bobby', audio: { kind: 'speaking' }, video: share, avatarKey: 'old.png', connectionQuality: 'poor' })],
    },
    {
      name: 'a join that is muted shows muted',
      list: [P('voice-u2:d', { audio: { kind: 'speaking' } })],
      event: { type: 'participant_joined', identity: 'voice-u2:d', name: 'Bob', is_muted: true, avatar_url: 'n.png' },
      expected: [P('voice-u2:d', { name: 'Bob', audio: { kind: 'muted' }, avatarKey: 'n.png' })],
    },
    {
      name: 'an unmuted join after a muted entry is idle',
      list: [P('voice-u2:d', { audio: { kind: 'muted' } })],
      event: { type: 'participant_joined', identity: 'voice-u2:d', name: 'Bob', is_muted: false },
      expected: [P('voice-u2:d', { name: 'Bob' })],
    },
    {
      name: 'this device is local',
      list: [],
      event: { type: 'participant_joined', identity: 'voice-u1:d1', name: 'Ann', is_muted: false },
      expected: [P('voice-u1:d1', { name: 'Ann', isLocal: true })],
    },
    {
      name: 'speaking does not unmute a muted participant',
      list: [P('voice-u2:d', { audio: { kind: 'muted' } })],
      event: { type: 'speaking_started', identity: 'voice-u2:d' },
      expected: [P('voice-u2:d', { audio: { kind: 'muted' } })],
    },
    {
      name: 'speaking starts and stops',
      list: [P('voice-u2:d')],
      event: { type: 'speaking_started', identity: 'voice-u2:d' },
      expected: [P('voice-u2:d', { audio: { kind: 'speaking' } })],
    },
    {
      name: 'an event of another device of the user finds the user',
      list: [P('voice-u2:d', { audio: { kind: 'speaking' } })],
      event: { type: 'muted', identity: 'voice-u2:other' },
      expected: [P('voice-u2:d', { audio: { kind: 'muted' } })],
    },
    {
      name: 'unmuted is idle',
      list: [P('voice-u2:d', { audio: { kind: 'muted' } })],
      event: { type: 'unmuted', identity: 'voice-u2:d' },
      expected: [P('voice-u2:d')],
    },
    { name: 'a departure removes it', list: [P('voice-u2:d'), P('voice-u3:d')], event: { type: 'participant_left', identity: 'voice-u2:d' }, expected: [P('voice-u3:d')] },
    { name: 'a departure of a stranger changes nothing', list: [P('voice-u2:d')], event: { type: 'participant_left', identity: 'voice-u9:d' }, expected: [P('voice-u2:d')] },
    {
      name: 'a quality is stored',
      list: [P('voice-u2:d')],
      event: { type: 'connection_quality_changed', identity: 'voice-u2:d', quality: 'good' },
      expected: [P('voice-u2:d', { connectionQuality: 'good' })],
    },
    { name: 'an unknown quality is not', list: [P('voice-u2:d')], event: { type: 'connection_quality_changed', identity: 'voice-u2:d', quality: 'great' }, expected: [P('voice-u2:d')] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(reduceParticipants(c.list, c.event, 'voice-u1:d1')).toEqual(c.expected);
    });
  }

  // The engine may mark an existing member speaking before it announces them to a newcomer.
  it.each([
    { name: 'speaking before the join shows at the join', before: ['speaking_started'], join: { is_muted: false }, audio: 'speaking' },
    { name: 'speaking that stopped before the join does not', before: ['speaking_started', 'speaking_stopped'], join: { is_muted: false }, audio: 'idle' },
    { name: 'a join that is muted stays muted', before: ['speaking_started'], join: { is_muted: true }, audio: 'muted' },
    { name: 'a departure before the join forgets it', before: ['speaking_started', 'participant_left'], join: { is_muted: false }, audio: 'idle' },
  ])('$name', async ({ before, join, audio }) => {
    const w = world();
    w.controller.setIntent(A);
    await flush();
    for (const type of before) w.send({ type, identity: 'voice-u2:d' });
    expect(w.controller.getSnapshot().participants.map((p) => p.identity)).not.toContain('voice-u2:d');
    w.send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'Bob', ...join });
    expect(w.controller.getSnapshot().participants.find((p) => p.identity === 'voice-u2:d')?.audio.kind).toBe(audio);
    // The mark is used once: a later join of the same device starts from what the list holds.
    w.send({ type: 'speaking_stopped', identity: 'voice-u2:d' });
    w.send({ type: 'participant_left', identity: 'voice-u2:d' });
    w.send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'Bob', is_muted: false });
    expect(w.controller.getSnapshot().participants.find((p) => p.identity === 'voice-u2:d')?.audio.kind).toBe('idle');
  });

  it('availability, reconnecting and device changes reach the snapshot and the listeners', async () => {
    const w = world();
    let devicesChanged = 0;
    w.controller.on('audioDevicesChanged', () => devicesChanged++);
    w.controller.setIntent(A);
    await flush();
    w.send({ type: 'mic_availability', identity: 'voice-u2:d', available: false });
    expect(w.controller.getSnapshot().micAvailable).toBe(true);
    w.send({ type: 'mic_availability', identity: 'voice-u1:d1', available: false });
    w.send({ type: 'speaker_availability', identity: 'voice-u1:d1', available: false });
    expect(w.controller.getSnapshot()).toMatchObject({ micAvailable: false, speakerAvailable: false });
    w.send({ type: 'reconnecting', attempt: 3 });
    expect(w.controller.getSnapshot().reconnecting).toEqual({ attempt: 3 });
    w.calls.length = 0;
    w.send({ type: 'reconnected' });
    await flush();
    expect(w.controller.getSnapshot().reconnecting).toBeNull();
    expect(names(w)).toEqual(['get_voice_gate_state']);
    w.send({ type: 'audio_devices_changed' });
    expect(devicesChanged).toBe(1);
    const seen: number[][] = [];
    w.controller.onBands('u2', (b) => seen.push(b));
    w.send({ type: 'audio_bands', levels: [{ identity: 'voice-u2:d', bands: [0.1, 0.5, 0.2] }, { identity: 'voice-u3:d', bands: [1, 1, 1] }] });
    expect(seen).toEqual([[0.1, 0.5, 0.2]]);
  });

  it('disconnected ends the session with the mapped error, or the lost-connection text', async () => {
    const cases = [
      { event: { type: 'disconnected', error: { kind: 'not_member', detail: 'removed' } }, error: "You're not a member of this channel any more." },
      { event: { type: 'disconnected', error: { kind: 'livekit_unreachable' } }, error: 'mapped(voice_join:livekit_unreachable)' },
      { event: { type: 'disconnected' }, error: 'Voice connection lost — rejoin the channel to continue.' },
    ];
    for (const c of cases) {
      const w = world();
      const left: unknown[] = [];
      w.controller.on('left', (d) => left.push(d));
      w.controller.setIntent(A);
      await flush();
      w.send({ type: 'reconnecting', attempt: 2 });
      w.calls.length = 0;
      w.send(c.event);
      await flush();
      expect(names(w)).toEqual(['leave_voice_channel']);
      expect(w.controller.getSnapshot()).toMatchObject({ phase: 'idle', error: c.error, reconnecting: null, participants: [] });
      expect(w.controller.wantedIntent).toBeNull();
      expect(left).toHaveLength(1);
    }
  });
});

// --- sounds, presence and the outgoing call ------------------------------------------------

describe('the voice duties', () => {
  function duties(w: World, outgoing: { callId: string; calleeId: string } | null = null) {
    const seen: string[] = [];
    const turns: Array<() => void> = [];
    let call = outgoing;
    wireVoiceDuties(w.controller, {
      notify: (kind) => seen.push(kind),
      invoke: (cmd, args) => {
        seen.push(`${cmd} ${JSON.stringify(args)}`);
        return Promise.resolve(null);
      },
      markStale: (channelId) => seen.push(`stale ${channelId}`),
      dropFromCachedParticipants: (channelId, identity) => seen.push(`drop ${channelId} ${identity}`),
      outgoingCall: () => call,
      clearOutgoingCall: () => (call = null),
      nextTurn: (fn) => {
        turns.push(fn);
        return () => turns.splice(turns.indexOf(fn), 1);
      },
      log: () => {},
    });
    return { seen, nextTurn: () => turns.splice(0).forEach((fn) => fn()), outgoing: () => call };
  }

  it('a join plays its sound and publishes presence; a leave does the same on the next turn', async () => {
    const w = world();
    const d = duties(w);
    w.controller.setIntent(A);
    await flush();
    expect(d.seen).toEqual([
      'voice_self_join',
      'publish_voice_presence {"groupId":"g1","channelId":"chan-a","userId":"u1","displayName":"ann","joined":true}',
      'stale chan-a',
    ]);
    d.seen.length = 0;
    await w.controller.toggleMute();
    await w.controller.toggleDeafen();
    await w.controller.toggleDeafen();
    expect(d.seen).toEqual(['voice_self_mute', 'voice_self_deafen', 'voice_self_undeafen']);
    d.seen.length = 0;
    w.controller.leave();
    await flush();
    expect(d.seen).toEqual([
      'drop chan-a voice-u1:d1',
      'publish_voice_presence {"groupId":"g1","channelId":"chan-a","userId":"u1","displayName":"ann","joined":false}',
      'stale chan-a',
    ]);
    d.nextTurn();
    expect(d.seen.at(-1)).toBe('voice_self_leave');
  });

  it('leaving and joining again within one turn plays neither sound', async () => {
    const w = world();
    const d = duties(w);
    w.controller.setIntent(A);
    await flush();
    d.seen.length = 0;
    w.controller.setIntent(B);
    await flush();
    d.nextTurn();
    expect(d.seen.filter((s) => s.startsWith('voice_self'))).toEqual([]);
  });

  it('leaving the room of the outgoing call withdraws the call', async () => {
    const w = world();
    const d = duties(w, { callId: '01J', calleeId: 'u2' });
    w.controller.setIntent({ channelId: 'call-01J', groupId: null, counterpartyUserId: 'u2' });
    await flush();
    expect(w.calls.find(([n]) => n === 'join_voice_channel')![1]).toMatchObject({ channelId: 'call-01J', groupId: null, counterpartyUserId: 'u2' });
    expect(d.seen.some((s) => s.startsWith('publish_voice_presence'))).toBe(false);
    w.controller.leave();
    await flush();
    expect(d.seen).toContain('cancel_call {"otherUserId":"u2","callId":"01J"}');
    expect(d.outgoing()).toBeNull();
  });
});
