// Test helpers of the voice suites.
import type { Participant } from './voiceModel';

/** A remote participant, idle, without video, named after its identity unless told otherwise. */
export const participant = (identity: string, more: Partial<Participant> = {}): Participant => ({
  identity,
  name: identity,
  audio: { kind: 'idle' },
  video: { kind: 'none' },
  isLocal: false,
  avatarKey: null,
  ...more,
});
