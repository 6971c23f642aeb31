// "/incoming-call/$callId": the ringing call over the whole window, with Accept and Decline.
import { useNavigate, useParams, useRouter } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';

import { Avatar } from '../../components/Avatar';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { useUserProfile } from '../../dms/queries';
import { appStore } from '../../state/appStore';
import { navHistory } from '../../state/navHistory';
import { incomingPageDecision } from '../../voice/calls';
import { acceptCall, acceptedCalls, declineCall, takenOverCalls, warmUpCall } from '../../voice/callFlow';

export default observer(function IncomingCallPage(_: { title: string }) {
  const { t } = useTranslation('voice');
  const { callId = '' } = useParams({ strict: false }) as { callId?: string };
  const navigate = useNavigate();
  const router = useRouter();
  const incoming = appStore.incomingCall;
  const call = incoming?.callId === callId ? incoming : null;
  const profile = useUserProfile(call?.callerId ?? '').data;

  // When the ringing call changes (and once on opening), the page stays, follows the new call
  // or goes away; it decides that once.
  const decided = useRef<string | null>(null);
  const incomingId = incoming?.callId ?? null;
  useEffect(() => {
    if (decided.current === callId) return;
    const decision = incomingPageDecision(callId, incomingId, acceptedCalls, navHistory.canGoBack);
    if (decision.kind === 'stay') return;
    decided.current = callId;
    if (decision.kind === 'replace') {
      takenOverCalls.add(decision.callId);
      void navigate({ to: '/incoming-call/$callId', params: { callId: decision.callId }, replace: true });
    } else if (decision.kind === 'back') navHistory.goBack();
    else void navigate({ to: '/', replace: true });
  }, [callId, incomingId, navigate]);

  if (!call) return <section className="page-frame incoming-call-page" data-testid="incoming-call-empty" />;
  const preferred = profile?.preferred_name || null;
  const username = call.callerUsername;
  const open = (id: string) => {
    const here = router.state.location.pathname === `/incoming-call/${callId}`;
    void navigate({ to: '/call/$callId', params: { callId: id }, replace: here });
  };
  return (
    <section className="page-frame incoming-call-page" data-testid="incoming-call-page">
      <header className="page-header">
        <h1 className="page-title">{t('call.incoming')}</h1>
      </header>
      <div className="page-body incoming-call-body">
        <Avatar size={112} variant="profile" label={preferred ?? `@${username}`} letter={preferred ?? username} userId={call.callerId} />
        <h2 className="incoming-call-name">
          <bdi>{preferred ?? `@${username}`}</bdi>
        </h2>
        <p className="incoming-call-line">
          <Icon name="phone" size={14} className="blink" />
          {preferred ? t('call.namedIsCallingYou', { username }) : t('call.isCallingYou')}
        </p>
        <div className="incoming-call-actions">
          <Button variant="danger" aria-label={t('call.declineLabel', { username })} onClick={() => declineCall(call)}>
            {t('call.decline')}
          </Button>
          <Button
            variant="primary"
            aria-label={t('call.acceptLabel', { username })}
            onPointerEnter={() => warmUpCall(call.roomName)}
            onFocus={() => warmUpCall(call.roomName)}
            onClick={() => acceptCall(call, open)}
          >
            {t('call.accept')}
          </Button>
        </div>
      </div>
    </section>
  );
});
