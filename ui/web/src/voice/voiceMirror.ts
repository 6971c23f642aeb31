// Copies the voice session controller's state into the shared store, one change at a time,
// in the transitions the store accepts.
import type { AppStore } from '../state/appStore';
import type { VoiceSnapshot } from './voiceController';
import type { Participant } from './voiceModel';

/** The track keys of the others' screen shares. */
const screenShareKeys = (participants: Participant[]) =>
  new Set(participants.flatMap((p) => (!p.isLocal && p.video.kind === 'screenshare' ? [p.video.trackKey] : [])));

const field = (state: AppStore['voiceState'], key: string) => (state as Record<string, unknown>)[key];

/** A mirror into `store`; it remembers the last error it copied, so a dismissed error stays dismissed. */
export function voiceMirror(store: AppStore) {
  let lastError: string | null = null;
  let shares = new Set<string>();
  return (s: VoiceSnapshot) => {
    mirrorVoice(s, store);
    // A screen share viewed full size that ended closes its viewer; cameras and the own
    // previews are closed by the store when they go.
    const now = screenShareKeys(s.participants);
    const viewed = store.viewingScreenShareTrackKey;
    if (viewed && shares.has(viewed) && !now.has(viewed)) store.setViewingScreenShareTrackKey(null);
    shares = now;
    if (s.error !== lastError) {
      lastError = s.error;
      store.setVoiceError(s.error);
    }
  };
}

function mirrorVoice(s: VoiceSnapshot, store: AppStore) {
  const v = store.voiceState;
  switch (s.phase) {
    case 'idle':
      if (v.kind !== 'idle') store.voiceIdle();
      break;
    case 'joining':
      if (v.kind === 'joining' && (v.channelId !== s.channelId || field(v, 'counterpartyUserId') !== s.counterpartyUserId)) store.voiceIdle();
      if (store.voiceState.kind === 'idle' && s.channelId) store.voiceStartJoining(s.channelId, s.counterpartyUserId, s.gate);
      break;
    case 'joined': {
      if (store.voiceState.kind === 'idle' && s.channelId) store.voiceStartJoining(s.channelId, s.counterpartyUserId, s.gate);
      if (store.voiceState.kind === 'joining') store.voiceJoined({ micMuted: s.gate.self_muted, gate: s.gate });
      const now = store.voiceState;
      if (now.kind !== 'joined') break;
      const changes: Record<string, unknown> = {};
      if (field(now, 'gate') !== s.gate) Object.assign(changes, { gate: s.gate, micMuted: s.gate.self_muted });
      if (field(now, 'micMuted') !== s.gate.self_muted) changes.micMuted = s.gate.self_muted;
      if (field(now, 'micAvailable') !== s.micAvailable) changes.micAvailable = s.micAvailable;
      if (field(now, 'speakerAvailable') !== s.speakerAvailable) changes.speakerAvailable = s.speakerAvailable;
      if (JSON.stringify(field(now, 'reconnecting') ?? null) !== JSON.stringify(s.reconnecting)) changes.reconnecting = s.reconnecting;
      if (Object.keys(changes).length > 0) store.voiceUpdateJoined(changes);
      break;
    }
    case 'leaving':
      if (v.kind === 'joining' || v.kind === 'joined') store.voiceLeaving();
      break;
  }
  if (store.voiceParticipants !== s.participants) store.setVoiceParticipants(s.participants);
}
