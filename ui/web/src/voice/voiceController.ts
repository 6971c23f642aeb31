// The one voice session of the interface: it turns the wanted session (a voice channel, a
// call's room, or none) into joins and leaves, shows the microphone gate ahead of the engine's
// answers, and keeps the participant list from the voice events. Everything runs on the
// page's thread; ordering comes from the single reconcile pass, the chain of gate calls and
// the generation of the wanted session checked after every awaited call.
import type { Preferences } from '../prefs/preferences';
import {
  disconnectText,
  expectGate,
  findParticipant,
  INITIAL_GATE,
  noteUnlistedSpeaking,
  readGate,
  reconcileStep,
  reduceParticipants,
  resetGate,
  sameIntent,
  userIdOfIdentity,
  voiceIdentity,
  withSpeakingHeardBeforeJoin,
  type Gate,
  type GateChange,
  type InputMode,
  type Intent,
  type Participant,
  type ParticipantVideo,
  type VoiceEvent,
} from './voiceModel';

export type Phase = 'idle' | 'joining' | 'joined' | 'leaving';

export interface VoiceSnapshot {
  phase: Phase;
  channelId: string | null;
  groupId: string | null;
  counterpartyUserId: string | null;
  participants: Participant[];
  isMuted: boolean;
  gate: Gate;
  micAvailable: boolean;
  speakerAvailable: boolean;
  reconnecting: { attempt: number } | null;
  error: string | null;
}

export interface VoiceUser {
  id: string;
  username: string | null;
  avatarUrl: string | null;
}

export interface SessionDetails {
  channelId: string;
  groupId: string | null;
  counterpartyUserId: string | null;
  userId: string;
  displayName: string;
  identity: string;
  intentToJoinedMs?: number;
}

export interface VoiceDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes the voice events channel; the handler receives every event. */
  subscribeEvents(onEvent: (event: VoiceEvent) => void): Promise<unknown>;
  user(): VoiceUser | null;
  /** The device choice, null for the system default. */
  devices(): { input: string | null; output: string | null };
  /** The message of a failed join's error text. */
  describeJoinError(text: string): string;
  connectionLostText(): string;
  audioProcessing(prefs: Preferences | null): Record<string, unknown>;
  now(): number;
  /** Resolves once `ms` have passed: the deadlines of a join's waits. */
  wait(ms: number): Promise<void>;
  log(...args: unknown[]): void;
}

type Events = { joined: SessionDetails; left: SessionDetails; audioDevicesChanged: undefined };
type Handler<K extends keyof Events> = (details: Events[K]) => void;

/** How long a join waits for the event subscription and the device id before it goes on without them. */
export const JOIN_PREPARATION_MS = 5_000;
/** How long the join command may go unanswered: past the engine's own 20 s deadline, no answer is coming. */
export const JOIN_ANSWER_MS = 30_000;

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));

const IDLE: VoiceSnapshot = {
  phase: 'idle',
  channelId: null,
  groupId: null,
  counterpartyUserId: null,
  participants: [],
  isMuted: false,
  gate: INITIAL_GATE,
  micAvailable: true,
  speakerAvailable: true,
  reconnecting: null,
  error: null,
};

const TIMING_LINES: Array<[string, string, string]> = [
  ['jwt_mint', 'jwt_mint_ms', ''],
  ['e2ee', 'e2ee_ms', ' (MLS resolve + catch-up, blocks the connect)'],
  ['room_connect', 'room_connect_ms', ''],
  ['mic_init', 'mic_init_ms', ' (concurrent with room_connect)'],
  ['first_publish', 'first_publish_ms', ''],
  ['roster', 'roster_ms', ''],
  ['total_join', 'total_join_ms', ''],
];

/** The join's timing block as it is logged. */
export function joinTimingLines(channelId: string, intentToJoinedMs: number, timings: Record<string, unknown>): string[] {
  const pad = (label: string) => `${label}:`.padEnd(16);
  const ms = (v: unknown) => (typeof v === 'number' ? Math.round(v) : 0);
  return [
    `[voice/join] timings (channel=${channelId}):`,
    `  ${pad('intent_to_joined')}${intentToJoinedMs}ms (setIntent → joined, includes IPC + total_join)`,
    ...TIMING_LINES.map(([label, key, note]) => `  ${pad(label)}${ms(timings[key])}ms${note}`),
  ];
}

export class VoiceController {
  private state: VoiceSnapshot = IDLE;
  private listeners = new Set<() => void>();
  private handlers: { [K in keyof Events]: Set<Handler<K>> } = { joined: new Set(), left: new Set(), audioDevicesChanged: new Set() };
  private intent: Intent | null = null;
  private generation = 0;
  private intentAt = 0;
  private session: Intent | null = null;
  private passRunning = false;
  private subscribed: Promise<unknown> | null = null;
  private deviceId: string | null = null;
  private deviceIdAsk: Promise<void> | null = null;
  private localIdentity = '';
  private localName = '';
  private queued: Array<'mute' | 'deafen'> = [];
  private chain: Promise<void> = Promise.resolve();
  private inFlight: { mute: Promise<void> | null; deafen: Promise<void> | null } = { mute: null, deafen: null };
  private mutedBeforeDeafen: boolean | null = null;
  private preferencesProvider: () => Preferences | null = () => null;
  private bands = new Map<string, number[]>();
  private speakingUnlisted = new Set<string>();
  private bandListeners = new Map<string, Set<(bands: number[]) => void>>();

  constructor(private readonly deps: VoiceDeps) {}

  // --- observing -------------------------------------------------------------------------

  getSnapshot = (): VoiceSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  on<K extends keyof Events>(name: K, handler: Handler<K>): () => void {
    this.handlers[name].add(handler);
    return () => this.handlers[name].delete(handler);
  }

  /** The latest band levels of a user, and a listener for the next ones. */
  onBands(userId: string, listener: (bands: number[]) => void): () => void {
    let set = this.bandListeners.get(userId);
    if (!set) this.bandListeners.set(userId, (set = new Set()));
    set.add(listener);
    const latest = this.bands.get(userId);
    if (latest) listener(latest);
    return () => set.delete(listener);
  }

  get wantedIntent(): Intent | null {
    return this.intent;
  }

  get identity(): string {
    return this.localIdentity;
  }

  configure(options: { preferencesProvider: () => Preferences | null }) {
    this.preferencesProvider = options.preferencesProvider;
    this.ensureSubscribed();
  }

  private set(change: Partial<VoiceSnapshot>) {
    const next = { ...this.state, ...change };
    next.isMuted = next.gate.self_muted;
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  private emit<K extends keyof Events>(name: K, details: Events[K]) {
    for (const h of [...this.handlers[name]]) {
      try {
        h(details);
      } catch (e) {
        this.deps.log(`[voice] ${name} handler failed:`, e);
      }
    }
  }

  // --- the wanted session ---------------------------------------------------------------

  setIntent(intent: Intent | null) {
    const wanted = intent ? { channelId: intent.channelId, groupId: intent.groupId ?? null, counterpartyUserId: intent.counterpartyUserId ?? null } : null;
    if (sameIntent(wanted, this.intent)) return;
    this.intent = wanted;
    this.generation++;
    this.intentAt = this.deps.now();
    if (!wanted && this.state.phase === 'joining') {
      this.deps.invoke('leave_voice_channel', {}).catch(() => {});
      this.queued = [];
      this.resetIdle(this.state.error);
    }
    void this.refresh();
  }

  leave() {
    this.setIntent(null);
  }

  /** Runs the reconcile pass unless one runs already (that one re-reads the intent each turn). */
  async refresh(): Promise<void> {
    if (this.passRunning) return;
    this.passRunning = true;
    try {
      for (;;) {
        const step = reconcileStep(this.session, this.intent, this.deps.user() !== null);
        if (step === 'stop') return;
        if (step === 'leave') {
          await this.leaveSession();
          continue;
        }
        const target = this.intent!;
        const generation = this.generation;
        const joined = await this.join(target, generation);
        if (!joined && this.generation === generation) {
          this.intent = null;
          return;
        }
      }
    } finally {
      this.passRunning = false;
    }
  }

  private resetIdle(error: string | null) {
    this.bands.clear();
    this.speakingUnlisted.clear();
    this.set({ ...IDLE, gate: resetGate(this.state.gate), error });
    this.mutedBeforeDeafen = null;
  }

  private stillWanted(generation: number) {
    return this.generation === generation && this.deps.user() !== null;
  }

  private localParticipant(): Participant {
    return { identity: this.localIdentity, name: this.localName, audio: { kind: 'idle' }, video: { kind: 'none' }, isLocal: true, avatarKey: this.deps.user()?.avatarUrl ?? null };
  }

  private ensureSubscribed() {
    if (!this.subscribed) {
      this.subscribed = this.deps.subscribeEvents((e) => this.handleEvent(e)).catch((e) => {
        this.deps.log('[voice] subscribe_voice_events failed:', e);
        this.subscribed = null;
      });
    }
    return this.subscribed;
  }

  private ensureDeviceId(): Promise<void> {
    if (this.deviceId) return Promise.resolve();
    if (!this.deviceIdAsk) {
      this.deviceIdAsk = this.deps
        .invoke('get_device_id', {})
        .then((id) => {
          if (typeof id === 'string' && id) this.deviceId = id;
        })
        .catch((e) => this.deps.log('[voice] get_device_id failed; using the user-scoped identity:', e))
        .finally(() => (this.deviceIdAsk = null));
    }
    return this.deviceIdAsk;
  }

  /** Whether `work` settled within `ms`; its failure is passed on. */
  private within(ms: number, work: Promise<unknown>): Promise<boolean> {
    return Promise.race([work.then(() => true), this.deps.wait(ms).then(() => false)]);
  }

  /** The local participant renamed to this device's identity once the device id is known. */
  private adoptDeviceIdentity(userId: string) {
    const identity = voiceIdentity(userId, this.deviceId);
    if (identity === this.localIdentity) return;
    const before = this.localIdentity;
    this.localIdentity = identity;
    this.set({ participants: this.state.participants.map((p) => (p.identity === before ? { ...p, identity } : p)) });
  }

  /** True when the join is done (joined, or given up because the wish changed); false when it failed. */
  private async join(target: Intent, generation: number): Promise<boolean> {
    const user = this.deps.user()!;
    const displayName = user.username || user.id;
    this.localIdentity = voiceIdentity(user.id, this.deviceId);
    this.localName = displayName;
    this.queued = [];
    this.mutedBeforeDeafen = null;
    this.set({
      phase: 'joining',
      channelId: target.channelId,
      groupId: target.groupId,
      counterpartyUserId: target.counterpartyUserId ?? null,
      gate: resetGate(this.state.gate),
      micAvailable: true,
      speakerAvailable: true,
      reconnecting: null,
      error: null,
      participants: [this.localParticipant()],
    });
    // Neither is needed for the join itself (the engine knows its device): a subscription or a
    // device id that never answers must not keep the user's join from being sent.
    const prepared = await this.within(JOIN_PREPARATION_MS, Promise.all([this.ensureSubscribed(), this.ensureDeviceId()]));
    if (!prepared) this.deps.log(`[voice] joining ${target.channelId} without waiting longer for the event subscription and the device id`);
    if (!this.stillWanted(generation)) return true;
    this.adoptDeviceIdentity(user.id);
    const prefs = this.preferencesProvider();
    const devices = this.deps.devices();
    try {
      const join = this.deps.invoke('join_voice_channel', {
        channelId: target.channelId,
        groupId: target.groupId,
        userId: user.id,
        displayName,
        inputDevice: devices.input,
        outputDevice: devices.output,
        audioProcessing: this.deps.audioProcessing(prefs),
        counterpartyUserId: target.counterpartyUserId ?? null,
      });
      // A join the engine never answers would leave the user joining forever: past the
      // deadline it fails like the engine's own deadline, with its message.
      if (!(await this.within(JOIN_ANSWER_MS, join))) throw new Error('voice_join:deadline: no answer to the join');
    } catch (e) {
      const message = this.deps.describeJoinError(errorText(e));
      this.deps.log(`[voice] join of ${target.channelId} failed:`, errorText(e));
      await this.deps.invoke('leave_voice_channel', {}).catch((err) => this.deps.log('[voice] leave after a failed join failed:', err));
      if (this.generation === generation) this.resetIdle(message || null);
      return false;
    }
    if (!this.stillWanted(generation)) {
      await this.deps.invoke('leave_voice_channel', {}).catch(() => {});
      this.resetIdle(this.state.error);
      return true;
    }
    this.adoptDeviceIdentity(user.id);
    for (const [userId, volume] of Object.entries(prefs?.user_volumes ?? {})) {
      if (typeof volume !== 'number') continue;
      this.deps.invoke('set_remote_user_volume', { userId, volume }).catch((e) => this.deps.log('[voice] set_remote_user_volume failed:', e));
    }
    this.session = target;
    this.set({ phase: 'joined' });
    const replay = this.queued;
    this.queued = [];
    for (const op of replay) this.enqueue(op === 'mute' ? 'toggle_voice_mute' : 'toggle_voice_deafen', {});
    this.chain = this.chain.then(() => this.rereadGate());
    const intentToJoinedMs = Math.max(0, Math.round(this.deps.now() - this.intentAt));
    this.emit('joined', { ...this.details(target, user.id, displayName), intentToJoinedMs });
    this.deps
      .invoke('get_last_join_timings', {})
      .then((t) => {
        if (t && typeof t === 'object') this.deps.log(joinTimingLines(target.channelId, intentToJoinedMs, t as Record<string, unknown>).join('\n'));
      })
      .catch(() => {});
    return true;
  }

  private details(target: Intent, userId: string, displayName: string): SessionDetails {
    return { channelId: target.channelId, groupId: target.groupId, counterpartyUserId: target.counterpartyUserId ?? null, userId, displayName, identity: this.localIdentity };
  }

  private async leaveSession() {
    const session = this.session!;
    const user = this.deps.user();
    this.set({ phase: 'leaving' });
    await this.deps.invoke('leave_voice_channel', {}).catch((e) => this.deps.log('[voice] leave_voice_channel failed:', e));
    this.session = null;
    const details = this.details(session, user?.id ?? userIdOfIdentity(this.localIdentity), this.localName);
    this.queued = [];
    this.resetIdle(this.state.error);
    this.emit('left', details);
  }

  // --- the microphone gate --------------------------------------------------------------

  toggleMute() {
    return this.gateOp({ op: 'mute' }, 'toggle_voice_mute', {});
  }
  toggleDeafen() {
    return this.gateOp({ op: 'deafen' }, 'toggle_voice_deafen', {});
  }
  setInputMode(mode: InputMode) {
    return this.gateOp({ op: 'mode', mode }, 'set_voice_input_mode', { mode });
  }
  setPushToTalkHeld(held: boolean) {
    return this.gateOp({ op: 'held', held }, 'set_voice_ptt_held', { held: held === true });
  }
  releasePushToTalk() {
    return this.gateOp({ op: 'release' }, 'release_voice_ptt', {});
  }
  setInputDevice(deviceName: string) {
    return this.deviceOp('set_voice_input_device', deviceName);
  }
  setOutputDevice(deviceName: string) {
    return this.deviceOp('set_voice_output_device', deviceName);
  }

  private deviceOp(cmd: string, deviceName: string): Promise<void> {
    if (this.state.phase !== 'joined') return Promise.resolve();
    return this.deps.invoke(cmd, { deviceName }).then(
      () => {},
      (e) => this.deps.log(`[voice] ${cmd} failed:`, e),
    );
  }

  private gateOp(change: GateChange, cmd: string, args: Record<string, unknown>): Promise<void> {
    const phase = this.state.phase;
    const toggle = change.op === 'mute' || change.op === 'deafen' ? change.op : null;
    if (change.op === 'mode' && change.mode !== 'voice_activity' && change.mode !== 'push_to_talk') return Promise.resolve();
    if (toggle && phase === 'joining') {
      this.adopt(expectGate(this.state.gate, change, this.mutedBeforeDeafen));
      this.queued.push(toggle);
      return Promise.resolve();
    }
    if (phase !== 'joined' && change.op !== 'mode') return Promise.resolve();
    if (toggle && this.inFlight[toggle]) return this.inFlight[toggle]!;
    this.adopt(expectGate(this.state.gate, change, this.mutedBeforeDeafen));
    const sent = this.enqueue(cmd, args);
    if (toggle) {
      this.inFlight[toggle] = sent;
      void sent.finally(() => {
        if (this.inFlight[toggle] === sent) this.inFlight[toggle] = null;
      });
    }
    return sent;
  }

  private enqueue(cmd: string, args: Record<string, unknown>): Promise<void> {
    const next = this.chain.then(() => this.sendGate(cmd, args));
    this.chain = next;
    return next;
  }

  private async sendGate(cmd: string, args: Record<string, unknown>) {
    try {
      const gate = readGate(await this.deps.invoke(cmd, args));
      if (gate) {
        this.adopt(gate);
        return;
      }
      this.deps.log(`[voice] ${cmd} returned no gate state; leaving the previous gate in place`);
    } catch (e) {
      this.deps.log(`[voice] ${cmd} failed:`, e);
    }
    await this.rereadGate();
  }

  private async rereadGate() {
    try {
      const gate = readGate(await this.deps.invoke('get_voice_gate_state', {}));
      if (gate) this.adopt(gate);
    } catch (e) {
      this.deps.log('[voice] get_voice_gate_state failed:', e);
    }
  }

  private adopt(gate: Gate) {
    if (gate.deafened && !this.state.gate.deafened) this.mutedBeforeDeafen = this.state.gate.self_muted;
    if (!gate.deafened) this.mutedBeforeDeafen = null;
    const audio = gate.transmitting ? ({ kind: 'idle' } as const) : ({ kind: 'muted' } as const);
    const participants = this.state.participants.map((p) => (p.isLocal && p.audio.kind !== audio.kind ? { ...p, audio } : p));
    this.set({ gate, participants });
  }

  // --- screen shares (set by the share code) --------------------------------------------

  setScreenShare(identity: string, video: ParticipantVideo) {
    const at = findParticipant(this.state.participants, identity);
    if (at === -1) return;
    this.set({ participants: this.state.participants.map((p, i) => (i === at ? { ...p, video } : p)) });
  }

  clearScreenShare(trackKey: string) {
    const participants = this.state.participants.map((p) => (p.video.kind === 'screenshare' && p.video.trackKey === trackKey ? { ...p, video: { kind: 'none' } as const } : p));
    if (participants.some((p, i) => p !== this.state.participants[i])) this.set({ participants });
  }

  // --- voice events ---------------------------------------------------------------------

  handleEvent(event: VoiceEvent) {
    const joined = this.state.phase === 'joined';
    switch (event.type) {
      case 'participant_joined':
      case 'participant_left':
      case 'muted':
      case 'unmuted':
      case 'speaking_started':
      case 'speaking_stopped':
      case 'connection_quality_changed': {
        noteUnlistedSpeaking(this.speakingUnlisted, this.state.participants, event);
        const participants = withSpeakingHeardBeforeJoin(reduceParticipants(this.state.participants, event, this.localIdentity), event, this.speakingUnlisted);
        if (event.type === 'participant_left' && typeof event.identity === 'string') this.bands.delete(userIdOfIdentity(event.identity));
        if (participants !== this.state.participants) this.set({ participants });
        return;
      }
      case 'mic_availability':
      case 'speaker_availability': {
        if (event.identity !== this.localIdentity) return;
        const available = event.available === true;
        if (event.type === 'mic_availability') this.set({ micAvailable: available });
        else this.set({ speakerAvailable: available });
        return;
      }
      case 'audio_bands': {
        if (!Array.isArray(event.levels)) return;
        for (const level of event.levels as Array<Record<string, unknown>>) {
          if (typeof level?.identity !== 'string' || !Array.isArray(level.bands)) continue;
          const userId = userIdOfIdentity(level.identity);
          const bands = (level.bands as unknown[]).map((b) => (typeof b === 'number' ? b : 0));
          this.bands.set(userId, bands);
          for (const l of [...(this.bandListeners.get(userId) ?? [])]) l(bands);
        }
        return;
      }
      case 'audio_devices_changed':
        this.emit('audioDevicesChanged', undefined);
        return;
      case 'reconnecting':
        if (joined) this.set({ reconnecting: { attempt: typeof event.attempt === 'number' ? event.attempt : 1 } });
        return;
      case 'reconnected':
        if (joined) {
          this.set({ reconnecting: null });
          this.chain = this.chain.then(() => this.rereadGate());
        }
        return;
      case 'disconnected': {
        if (!this.session || !sameIntent(this.intent, this.session)) return;
        const text = disconnectText(event);
        this.set({ reconnecting: null, error: text ? this.deps.describeJoinError(text) || null : this.deps.connectionLostText() });
        this.intent = null;
        this.generation++;
        void this.refresh();
        return;
      }
      default:
        return;
    }
  }
}
