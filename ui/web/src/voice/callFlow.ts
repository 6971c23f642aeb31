// Calls in the interface: starting one from a direct message, accepting and declining a
// ringing one, and the sets that remember which calls this window already showed or took.
import i18next from 'i18next';

import { invoke } from '../bridge/bridge';
import { readLocal } from '../state/storage';
import { appStore } from '../state/appStore';
import { startFailureKey } from './calls';
import { voiceController } from './voiceSession';
import { warmUpVoice } from '../duties/voiceWarmUp';

/** Calls whose incoming-call page was opened, and calls accepted on this device. */
export const takenOverCalls = new Set<string>();
export const acceptedCalls = new Set<string>();

const failureText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The user's ringtone switch: off only when it reads "0". */
export const ringtoneOn = (userId: string | null | undefined) => readLocal(`venlox-call-ringtone:${userId || 'anon'}`) !== '0';

/** Calls `peerId`: on success the call page opens with the call's room as the voice session. */
export async function startCall(peerId: string, open: (callId: string) => void): Promise<void> {
  const user = appStore.currentUser;
  if (!user) return;
  try {
    const started = await invoke<{ call_id: string; room_name: string }>('start_call', {
      calleeId: peerId,
      callerId: user.id,
      callerUsername: appStore.username || user.username || user.id,
    });
    appStore.setOutgoingCall({ callId: started.call_id, calleeId: peerId });
    voiceController.setIntent({ channelId: started.room_name, groupId: null, counterpartyUserId: peerId });
    open(started.call_id);
  } catch (e) {
    console.warn('[call] start_call failed:', e);
    appStore.setVoiceError(i18next.t(startFailureKey(failureText(e))));
  }
}

function dismissOnMyDevices(callId: string) {
  const userId = appStore.currentUser?.id;
  if (!userId) return;
  // Dismissing the ringing on the user's other devices has no command in this build; the
  // failure is only logged.
  (invoke as (c: string, a: Record<string, unknown>) => Promise<unknown>)('dismiss_call_on_my_devices', { userId, callId }).catch((e) =>
    console.warn('[call] dismiss_call_on_my_devices failed:', e),
  );
}

export function declineCall(call: { callId: string; callerId: string }) {
  appStore.setIncomingCall(null);
  invoke('cancel_call', { otherUserId: call.callerId, callId: call.callId }).catch((e) => console.warn('[call] cancel_call failed:', e));
  dismissOnMyDevices(call.callId);
}

export function acceptCall(call: { callId: string; roomName: string; callerId: string }, open: (callId: string) => void) {
  acceptedCalls.add(call.callId);
  open(call.callId);
  voiceController.setIntent({ channelId: call.roomName, groupId: null, counterpartyUserId: call.callerId });
  appStore.setIncomingCall(null);
  dismissOnMyDevices(call.callId);
}

export function warmUpCall(roomName: string) {
  const user = appStore.currentUser;
  if (user) warmUpVoice(roomName, user.id, appStore.username || user.id);
}

// Leaving a call page withdraws the unanswered call shortly after, unless the page opens again.
const leaveChecks = new Map<string, ReturnType<typeof setTimeout>>();

export function callPageOpened(callId: string) {
  const pending = leaveChecks.get(callId);
  if (pending) clearTimeout(pending);
  leaveChecks.delete(callId);
}

export function callPageClosed(callId: string, delayMs: number) {
  leaveChecks.set(
    callId,
    setTimeout(() => {
      leaveChecks.delete(callId);
      const outgoing = appStore.outgoingCall;
      if (outgoing?.callId !== callId) return;
      appStore.setOutgoingCall(null);
      invoke('cancel_call', { otherUserId: outgoing.calleeId, callId }).catch((e) => console.warn('[call] cancel_call failed:', e));
    }, delayMs),
  );
}
