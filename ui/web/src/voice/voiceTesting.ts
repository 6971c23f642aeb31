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

/**
 * The voice commands of a page test: the engine joins and leaves at once, and `events` receives
 * the events channel the page subscribes, for the test to send voice events through.
 */
export const voiceCommands = (events: (channel: { onmessage(e: unknown): void }) => void) => ({
  get_device_id: 'd1',
  subscribe_voice_events: (args: Record<string, unknown>) => {
    events(args.onEvent as { onmessage(e: unknown): void });
    return null;
  },
  join_voice_channel: null,
  leave_voice_channel: null,
  get_voice_gate_state: null,
  get_last_join_timings: null,
  set_remote_user_volume: null,
});
