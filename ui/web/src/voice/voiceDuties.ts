// What the interface does around a voice session: the join, leave, mute and deafen sounds,
// voice presence in the group's room, the cached participant lists marked stale, and the
// outgoing call withdrawn when its room is left.
import type { VoiceController, SessionDetails, VoiceSnapshot } from './voiceController';
import { callIdOfVoiceState } from './calls';

export interface VoiceDutyEnv {
  notify(kind: string, details: { roomId?: string }): void;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The channel's participant list and every room count are to be read again. */
  markStale(channelId: string): void;
  /** Takes this device out of the channel's cached participant list. */
  dropFromCachedParticipants(channelId: string, identity: string): void;
  outgoingCall(): { callId: string; calleeId: string } | null;
  clearOutgoingCall(): void;
  /** Runs `fn` on the next turn; the answer cancels it. */
  nextTurn(fn: () => void): () => void;
  log(...args: unknown[]): void;
}

export function wireVoiceDuties(controller: VoiceController, env: VoiceDutyEnv): () => void {
  let pendingLeaveSound: (() => void) | null = null;

  const offJoined = controller.on('joined', (d: SessionDetails) => {
    // A leave just before it (a quick rejoin) plays neither sound.
    if (pendingLeaveSound) {
      pendingLeaveSound();
      pendingLeaveSound = null;
    } else env.notify('voice_self_join', { roomId: d.channelId });
    if (d.groupId)
      env
        .invoke('publish_voice_presence', { groupId: d.groupId, channelId: d.channelId, userId: d.userId, displayName: d.displayName, joined: true })
        .catch(() => {});
    env.markStale(d.channelId);
  });

  const offLeft = controller.on('left', (d: SessionDetails) => {
    const cancel = env.nextTurn(() => {
      pendingLeaveSound = null;
      env.notify('voice_self_leave', { roomId: d.channelId });
    });
    pendingLeaveSound = cancel;
    const outgoing = env.outgoingCall();
    const call = callIdOfVoiceState({ kind: 'joined', channelId: d.channelId });
    if (outgoing && call === outgoing.callId) {
      env.clearOutgoingCall();
      env.invoke('cancel_call', { otherUserId: outgoing.calleeId, callId: outgoing.callId }).catch((e) => env.log('[call] cancel_call failed:', e));
    }
    env.dropFromCachedParticipants(d.channelId, d.identity);
    if (d.groupId) {
      env
        .invoke('publish_voice_presence', { groupId: d.groupId, channelId: d.channelId, userId: d.userId, displayName: d.displayName, joined: false })
        .catch(() => {})
        .finally(() => env.markStale(d.channelId));
    } else env.markStale(d.channelId);
  });

  let previous: VoiceSnapshot = controller.getSnapshot();
  const offGate = controller.subscribe(() => {
    const next = controller.getSnapshot();
    const before = previous;
    previous = next;
    if (before.phase !== 'joined' || next.phase !== 'joined' || before.gate === next.gate) return;
    const room = { roomId: next.channelId ?? undefined };
    if (before.gate.deafened !== next.gate.deafened) env.notify(next.gate.deafened ? 'voice_self_deafen' : 'voice_self_undeafen', room);
    else if (before.gate.self_muted !== next.gate.self_muted) env.notify(next.gate.self_muted ? 'voice_self_mute' : 'voice_self_unmute', room);
  });

  return () => {
    offJoined();
    offLeft();
    offGate();
  };
}
