// The plain rules of a voice session: the microphone gate and what each control expects of
// it, voice identities, the participant list as the voice events change it, and the one
// step of reconciling the wanted session with the current one.

export type InputMode = 'voice_activity' | 'push_to_talk';

export interface Gate {
  mode: InputMode;
  self_muted: boolean;
  deafened: boolean;
  ptt_held: boolean;
  transmitting: boolean;
}

export type MicState = 'deafened' | 'muted' | 'ptt-idle' | 'live';

export type ParticipantAudio = { kind: 'idle' } | { kind: 'speaking' } | { kind: 'muted' };
export type ParticipantVideo = { kind: 'none' } | { kind: 'screenshare'; trackKey: string; width: number; height: number };
export type ConnectionQuality = 'excellent' | 'good' | 'poor' | 'lost';

export interface Participant {
  identity: string;
  name: string;
  audio: ParticipantAudio;
  video: ParticipantVideo;
  isLocal: boolean;
  avatarKey: string | null;
  connectionQuality?: ConnectionQuality;
}

export interface Intent {
  channelId: string;
  groupId: string | null;
  counterpartyUserId?: string | null;
}

const transmittingOf = (g: Omit<Gate, 'transmitting'>) => !g.self_muted && (g.mode === 'voice_activity' || g.ptt_held);
export const withTransmitting = (g: Omit<Gate, 'transmitting'>): Gate => ({ ...g, transmitting: transmittingOf(g) });

export const INITIAL_GATE: Gate = withTransmitting({ mode: 'voice_activity', self_muted: false, deafened: false, ptt_held: false });

/** A new session's gate: the mode kept, nothing muted, deafened or held. */
export const resetGate = (g: Gate): Gate => withTransmitting({ mode: g.mode, self_muted: false, deafened: false, ptt_held: false });

export function micState(g: Gate): MicState {
  if (g.deafened) return 'deafened';
  if (g.self_muted) return 'muted';
  if (g.mode === 'push_to_talk' && !g.ptt_held) return 'ptt-idle';
  return 'live';
}

export type GateChange =
  | { op: 'mute' }
  | { op: 'deafen' }
  | { op: 'mode'; mode: unknown }
  | { op: 'held'; held: unknown }
  | { op: 'release' };

/**
 * The gate a change is expected to leave, shown before the engine answers. `mutedBeforeDeafen`
 * is the self-mute in force when deafening began (null when unknown).
 */
export function expectGate(g: Gate, change: GateChange, mutedBeforeDeafen: boolean | null): Gate {
  switch (change.op) {
    case 'mute':
      return withTransmitting(g.self_muted && g.deafened ? { ...g, self_muted: false, deafened: false } : { ...g, self_muted: !g.self_muted });
    case 'deafen':
      return withTransmitting(g.deafened ? { ...g, deafened: false, self_muted: mutedBeforeDeafen ?? false } : { ...g, deafened: true, self_muted: true, ptt_held: false });
    case 'mode':
      return change.mode === 'voice_activity' || change.mode === 'push_to_talk' ? withTransmitting({ ...g, mode: change.mode, ptt_held: false }) : g;
    case 'held':
      return withTransmitting({ ...g, ptt_held: change.held === true });
    case 'release':
      return withTransmitting({ ...g, ptt_held: false });
  }
}

/** A gate as the engine answers it; null when the answer is not one. */
export function readGate(v: unknown): Gate | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (r.mode !== 'voice_activity' && r.mode !== 'push_to_talk') return null;
  const flag = (k: string) => r[k] === true;
  return withTransmitting({ mode: r.mode, self_muted: flag('self_muted'), deafened: flag('deafened'), ptt_held: flag('ptt_held') });
}

export const voiceIdentity = (userId: string, deviceId: string | null) => (deviceId ? `voice-${userId}:${deviceId}` : `voice-${userId}`);

export function userIdOfIdentity(identity: string): string {
  const bare = identity.startsWith('voice-') ? identity.slice('voice-'.length) : identity;
  const colon = bare.indexOf(':');
  return colon === -1 ? bare : bare.slice(0, colon);
}

/** The participant an identity names: by identity, else by the user id it carries. */
export function findParticipant(list: Participant[], identity: string): number {
  const exact = list.findIndex((p) => p.identity === identity);
  if (exact !== -1) return exact;
  const user = userIdOfIdentity(identity);
  return list.findIndex((p) => userIdOfIdentity(p.identity) === user);
}

export type VoiceEvent = { type?: unknown; [k: string]: unknown };

const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const QUALITIES: ReadonlySet<string> = new Set(['excellent', 'good', 'poor', 'lost']);

/**
 * The participant list after one roster event; the same list (by identity of the array) when
 * the event changes nothing in it.
 */
export function reduceParticipants(list: Participant[], event: VoiceEvent, localIdentity: string): Participant[] {
  const identity = str(event.identity);
  if (!identity) return list;
  const at = findParticipant(list, identity);
  const earlier = at === -1 ? null : list[at];
  const replace = (p: Participant) => list.map((q, i) => (i === at ? p : q));
  switch (event.type) {
    case 'participant_joined': {
      const exactAt = list.findIndex((p) => p.identity === identity);
      const before = exactAt === -1 ? null : list[exactAt];
      const audio: ParticipantAudio =
        event.is_muted === true ? { kind: 'muted' } : before && before.audio.kind !== 'muted' ? before.audio : { kind: 'idle' };
      const joined: Participant = {
        identity,
        name: str(event.name) ?? before?.name ?? userIdOfIdentity(identity),
        audio,
        video: before?.video ?? { kind: 'none' },
        isLocal: identity === localIdentity,
        avatarKey: str(event.avatar_url) ?? before?.avatarKey ?? null,
        ...(before?.connectionQuality ? { connectionQuality: before.connectionQuality } : {}),
      };
      return exactAt === -1 ? [...list, joined] : list.map((q, i) => (i === exactAt ? joined : q));
    }
    case 'participant_left':
      return at === -1 ? list : list.filter((_, i) => i !== at);
    case 'muted':
    case 'unmuted':
      return earlier ? replace({ ...earlier, audio: { kind: event.type === 'muted' ? 'muted' : 'idle' } }) : list;
    case 'speaking_started':
    case 'speaking_stopped':
      if (!earlier || earlier.audio.kind === 'muted') return list;
      return replace({ ...earlier, audio: { kind: event.type === 'speaking_started' ? 'speaking' : 'idle' } });
    case 'connection_quality_changed': {
      const quality = str(event.quality);
      if (!earlier || !quality || !QUALITIES.has(quality) || earlier.connectionQuality === quality) return list;
      return replace({ ...earlier, connectionQuality: quality as ConnectionQuality });
    }
    default:
      return list;
  }
}

/**
 * Who is speaking but not listed yet. The engine plays an existing member's audio, and so
 * marks them speaking, before it announces them to a newcomer: their mark is kept here until
 * their join, or someone who talks without a pause would show as silent to the newcomer until
 * they pause.
 */
export function noteUnlistedSpeaking(unlisted: Set<string>, list: Participant[], event: VoiceEvent): void {
  const identity = str(event.identity);
  if (!identity) return;
  if (event.type === 'speaking_started' && findParticipant(list, identity) === -1) unlisted.add(identity);
  else if (event.type === 'speaking_stopped' || event.type === 'participant_left' || event.type === 'muted') unlisted.delete(identity);
}

/** The list after a join, with the joined one speaking when they were heard before it. */
export function withSpeakingHeardBeforeJoin(list: Participant[], event: VoiceEvent, unlisted: Set<string>): Participant[] {
  const identity = str(event.identity);
  if (event.type !== 'participant_joined' || !identity || !unlisted.delete(identity)) return list;
  return list.map((p) => (p.identity === identity && p.audio.kind === 'idle' ? { ...p, audio: { kind: 'speaking' } } : p));
}

export const sameIntent = (a: Intent | null, b: Intent | null) =>
  a === null || b === null ? a === b : a.channelId === b.channelId && a.groupId === b.groupId;

export type ReconcileStep = 'stop' | 'leave' | 'join';

/** One turn of the reconcile pass. */
export function reconcileStep(current: Intent | null, wanted: Intent | null, signedIn: boolean): ReconcileStep {
  if (current && sameIntent(current, wanted) && signedIn) return 'stop';
  if (current) return 'leave';
  if (!signedIn || !wanted) return 'stop';
  return 'join';
}

/** The message of a "disconnected" event: its error as a "voice_join:" text, or none. */
export function disconnectText(event: VoiceEvent): string | null {
  const error = event.error;
  if (!error || typeof error !== 'object') return null;
  const { kind, detail } = error as Record<string, unknown>;
  if (typeof kind !== 'string') return null;
  return typeof detail === 'string' && detail !== '' ? `voice_join:${kind}: ${detail}` : `voice_join:${kind}`;
}
