// Where the share and camera clients keep what they learn: the sub-states of the joined voice
// session and the others' cameras in the shared store, the others' screen shares on the voice
// participants of the session controller.
import { when } from 'mobx';

import type { VoiceState } from '../state/appStore';
import type { ParticipantVideo } from '../voice/voiceModel';
import { IDLE_CAMERA, IDLE_SHARE, type CameraRemote, type CameraState, type ShareAudio, type ShareState } from './videoModel';

export interface VideoStorePort {
  share(): ShareState;
  setShare(s: ShareState): void;
  camera(): CameraState;
  setCamera(c: CameraState): void;
  heldAudio(): ShareAudio | null;
  setHeldAudio(a: ShareAudio | null): void;
  setCameraRemote(identity: string, remote: CameraRemote): void;
  removeCameraRemote(trackKey: string): void;
  setScreenShare(identity: string, video: ParticipantVideo & { kind: 'screenshare' }): void;
  clearScreenShare(trackKey: string): void;
  /** Whether a voice session is joined, so that the sub-states exist. */
  joined(): boolean;
  /**
   * Once a join under way has ended: whether the session is joined then. At once while no join
   * is under way. The call's tiles show while its join is still being answered, and a press on
   * their share or camera button then is carried out once the join has answered.
   */
  joinSettled(): Promise<boolean>;
}

/** Past the join's own deadlines (its preparation and its answer), no answer is coming. */
export const JOIN_SETTLE_MS = 60_000;

interface StoreLike {
  voiceState: VoiceState;
  bufferedShareAudio: ShareAudio | null;
  voiceSetShare(s: ShareState): void;
  voiceSetCamera(c: CameraState): void;
  setBufferedShareAudio(a: ShareAudio | null): void;
  setCameraRemote(identity: string, remote: CameraRemote): void;
  removeCameraRemoteByKey(trackKey: string): void;
}

interface ParticipantsLike {
  getSnapshot(): { phase: string; participants: Array<{ identity: string }> };
  subscribe(listener: () => void): () => void;
  setScreenShare(identity: string, video: ParticipantVideo): void;
  clearScreenShare(trackKey: string): void;
}

/**
 * The port over the shared store and the voice session controller. A screen share announced
 * before its participant is listed is kept and placed once the participant appears.
 */
export function videoStorePort(store: StoreLike, voice: ParticipantsLike, matches: (list: Array<{ identity: string }>, identity: string) => boolean): VideoStorePort {
  const unplaced = new Map<string, ParticipantVideo & { kind: 'screenshare' }>();
  voice.subscribe(() => {
    if (unplaced.size === 0) return;
    const { phase, participants: list } = voice.getSnapshot();
    // Announcements of a session that ended are not carried into the next one.
    if (phase === 'idle') return unplaced.clear();
    for (const [identity, video] of [...unplaced]) {
      if (!matches(list, identity)) continue;
      unplaced.delete(identity);
      voice.setScreenShare(identity, video);
    }
  });
  const joined = () => store.voiceState.kind === 'joined';
  const joinSettled = () =>
    when(() => store.voiceState.kind !== 'joining', { timeout: JOIN_SETTLE_MS }).then(joined, () => false);
  // Read afresh on every call: the store replaces the voice state as the session moves on.
  const session = () => (store.voiceState.kind === 'joined' ? store.voiceState : null);
  return {
    joined,
    joinSettled,
    share: () => session()?.share ?? IDLE_SHARE,
    setShare: (s) => joined() && store.voiceSetShare(s),
    camera: () => session()?.camera ?? IDLE_CAMERA,
    setCamera: (c) => joined() && store.voiceSetCamera(c),
    heldAudio: () => store.bufferedShareAudio,
    setHeldAudio: (a) => store.setBufferedShareAudio(a),
    setCameraRemote: (identity, remote) => store.setCameraRemote(identity, remote),
    removeCameraRemote: (trackKey) => store.removeCameraRemoteByKey(trackKey),
    setScreenShare(identity, video) {
      if (matches(voice.getSnapshot().participants, identity)) voice.setScreenShare(identity, video);
      else unplaced.set(identity, video);
    },
    clearScreenShare(trackKey) {
      for (const [identity, video] of [...unplaced]) if (video.trackKey === trackKey) unplaced.delete(identity);
      voice.clearScreenShare(trackKey);
    },
  };
}
