// The plain rules of calls in the interface: which call a voice session belongs to, what the
// incoming-call page does when the ringing call changes, whether the window is taken over,
// and when the caller hears the ringback.
import type { Participant } from './voiceModel';

export const INCOMING_CALL_EXPIRY_MS = 45_000;
export const ALONE_IN_CALL_MS = 30_000;
export const NO_SESSION_GRACE_MS = 1_500;
export const CALL_PAGE_LEAVE_CHECK_MS = 200;

export const callRoom = (callId: string) => `call-${callId}`;

/** The call of a joining or joined voice state; null for channels and other states. */
export function callIdOfVoiceState(state: { kind: string; channelId?: unknown }): string | null {
  if (state.kind !== 'joining' && state.kind !== 'joined') return null;
  const channel = typeof state.channelId === 'string' ? state.channelId : '';
  return channel.startsWith('call-') ? channel.slice('call-'.length) : null;
}

export type PageDecision = { kind: 'stay' } | { kind: 'replace'; callId: string } | { kind: 'back' } | { kind: 'home' };

/** What an open incoming-call page does when the ringing call changes (or on opening). */
export function incomingPageDecision(pageCallId: string, incomingCallId: string | null, accepted: ReadonlySet<string>, canGoBack: boolean): PageDecision {
  if (incomingCallId === pageCallId || accepted.has(pageCallId)) return { kind: 'stay' };
  if (incomingCallId) return { kind: 'replace', callId: incomingCallId };
  return canGoBack ? { kind: 'back' } : { kind: 'home' };
}

/** Whether a ringing call opens its page over whatever the window shows. */
export function shouldTakeOver(o: {
  takeoverEnabled: boolean;
  callId: string;
  roomName: string;
  takenOver: ReadonlySet<string>;
  pathname: string;
  voiceChannelId: string | null;
}): boolean {
  return (
    o.takeoverEnabled &&
    !o.takenOver.has(o.callId) &&
    !o.pathname.startsWith('/incoming-call/') &&
    o.pathname !== `/call/${o.callId}` &&
    o.voiceChannelId !== o.roomName
  );
}

/** The caller hears the ringback while its call room is joined or joining and nobody else came. */
export function ringbackWanted(o: {
  soundAllowed: boolean;
  outgoingCallId: string | null;
  voiceState: { kind: string; channelId?: unknown };
  participants: Participant[];
}): boolean {
  return (
    o.soundAllowed &&
    o.outgoingCallId !== null &&
    callIdOfVoiceState(o.voiceState) === o.outgoingCallId &&
    !o.participants.some((p) => !p.isLocal)
  );
}

/** The call page's title: the other participant's name, else the ringing caller's, else "Call". */
export function callTitle(participants: Participant[], counterpartyUserId: string | null, incoming: { callerId: string; callerUsername: string } | null, fallback: string): string {
  const other = participants.find((p) => !p.isLocal);
  if (other) return other.name;
  if (incoming && counterpartyUserId && incoming.callerId === counterpartyUserId) return incoming.callerUsername;
  return fallback;
}

/** The message of a failed start. */
export const startFailureKey = (text: string) => (text.startsWith('call_unreachable') ? 'voice:call.unreachable' : 'voice:joinError.generic');
