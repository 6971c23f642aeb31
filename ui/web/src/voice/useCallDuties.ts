// The call duties of the signed-in layout: a ringing call expires, rings, and takes the
// window over; the caller hears the ringback while waiting alone in the call room.
import { useNavigate } from '@tanstack/react-router';
import { useEffect } from 'react';

import { invoke } from '../bridge/bridge';
import type { Preferences } from '../prefs/preferences';
import { appStore } from '../state/appStore';
import { INCOMING_CALL_EXPIRY_MS, ringbackWanted, shouldTakeOver } from './calls';
import { ringtoneOn, takenOverCalls } from './callFlow';
import { useVoice } from './VoiceControls';

const quiet = () => {};

export function useCallDuties(preferences: Preferences | undefined, preferencesSettled: boolean, pathname: string) {
  const navigate = useNavigate();
  const voice = useVoice();
  const incoming = appStore.incomingCall;
  const userId = appStore.currentUser?.id ?? null;
  const soundAllowed = preferences?.allow_sound_effects ?? true;

  // A call still ringing after 45 s is dropped.
  useEffect(() => {
    if (!incoming) return;
    const callId = incoming.callId;
    const timer = setTimeout(() => {
      if (appStore.incomingCall?.callId === callId) appStore.setIncomingCall(null);
    }, INCOMING_CALL_EXPIRY_MS);
    return () => clearTimeout(timer);
  }, [incoming]);

  // The ringtone plays while a call rings, the sounds are allowed and the user's switch is on.
  const ring = !!incoming && soundAllowed && ringtoneOn(userId);
  useEffect(() => {
    if (!ring) return;
    invoke('start_ring').catch(quiet);
    return () => void invoke('stop_ring').catch(quiet);
  }, [ring, incoming]);

  // The ringing call takes the window over once the preferences are known.
  const voiceChannelId = voice.phase === 'idle' ? null : voice.channelId;
  useEffect(() => {
    if (!incoming || !preferencesSettled) return;
    const takeOver = shouldTakeOver({
      takeoverEnabled: preferences?.incoming_call_takeover ?? true,
      callId: incoming.callId,
      roomName: incoming.roomName,
      takenOver: takenOverCalls,
      pathname,
      voiceChannelId,
    });
    if (!takeOver) return;
    takenOverCalls.add(incoming.callId);
    void navigate({ to: '/incoming-call/$callId', params: { callId: incoming.callId } });
  }, [incoming, preferencesSettled, preferences?.incoming_call_takeover, pathname, voiceChannelId, navigate]);

  // The ringback, until the callee comes or the caller stops waiting.
  const ringback = ringbackWanted({
    soundAllowed,
    outgoingCallId: appStore.outgoingCall?.callId ?? null,
    voiceState: { kind: voice.phase, channelId: voice.channelId },
    participants: voice.participants,
  });
  useEffect(() => {
    if (!ringback) return;
    invoke('start_ringback').catch(quiet);
    return () => void invoke('stop_ringback').catch(quiet);
  }, [ringback]);
}
