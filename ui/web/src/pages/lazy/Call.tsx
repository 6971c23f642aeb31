// "/call/$callId": the voice stage of a one-to-one call, from the ringing to the hang-up.
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';

import { appStore } from '../../state/appStore';
import { ALONE_IN_CALL_MS, CALL_PAGE_LEAVE_CHECK_MS, callRoom, callTitle, NO_SESSION_GRACE_MS } from '../../voice/calls';
import { callPageClosed, callPageOpened } from '../../voice/callFlow';
import { useVoice } from '../../voice/VoiceControls';
import { VoiceStage } from '../../voice/VoiceStage';
import { voiceController } from '../../voice/voiceSession';

export default observer(function Call(_: { title: string }) {
  const { t } = useTranslation('voice');
  const { callId = '' } = useParams({ strict: false }) as { callId?: string };
  const navigate = useNavigate();
  const v = useVoice();
  const room = callRoom(callId);
  const inRoom = v.channelId === room && (v.phase === 'joining' || v.phase === 'joined');
  const others = inRoom ? v.participants.filter((p) => !p.isLocal) : [];
  const title = callTitle(others, v.counterpartyUserId, appStore.incomingCall, t('call.title'));

  // Another room, or no session after a short grace: the call is not this page's any more.
  useEffect(() => {
    if (inRoom) return;
    if (v.phase !== 'idle' && v.channelId !== room) {
      void navigate({ to: '/dms' });
      return;
    }
    const timer = setTimeout(() => {
      const now = voiceController.getSnapshot();
      if (now.channelId !== room || now.phase === 'idle') void navigate({ to: '/dms' });
    }, NO_SESSION_GRACE_MS);
    return () => clearTimeout(timer);
  }, [inRoom, v.phase, v.channelId, room, navigate]);

  // Alone in the room: the call is abandoned after 30 s. The other side came: the call is
  // answered; the other side left again: it is over.
  const alone = inRoom && others.length === 0;
  const metSomeone = useRef(false);
  const wasOutgoing = useRef(false);
  // First of the page's effects, so a new call's page starts from nothing seen.
  useEffect(() => {
    callPageOpened(callId);
    metSomeone.current = false;
    wasOutgoing.current = false;
    return () => callPageClosed(callId, CALL_PAGE_LEAVE_CHECK_MS);
  }, [callId]);
  useEffect(() => {
    if (!inRoom) return;
    if (others.length > 0) {
      metSomeone.current = true;
      if (appStore.outgoingCall?.callId === callId) appStore.setOutgoingCall(null);
    }
  }, [inRoom, others.length, callId]);
  useEffect(() => {
    if (!alone) return;
    if (metSomeone.current) {
      voiceController.leave();
      return;
    }
    const timer = setTimeout(() => voiceController.leave(), ALONE_IN_CALL_MS);
    return () => clearTimeout(timer);
  }, [alone]);

  // The callee declined (the outgoing call went while nobody came): the caller stops waiting.
  const outgoingHere = appStore.outgoingCall?.callId === callId;
  useEffect(() => {
    if (outgoingHere) wasOutgoing.current = true;
    else if (wasOutgoing.current && alone && !metSomeone.current) {
      wasOutgoing.current = false;
      voiceController.leave();
    }
  }, [outgoingHere, alone]);

  return (
    <VoiceStage
      mode="call"
      title={title}
      channelId={room}
      observers={[]}
      onJoin={() => {}}
      onBack={() => void navigate({ to: '/dms' })}
      onSettings={() => void navigate({ to: '/voice-settings' })}
    />
  );
});
