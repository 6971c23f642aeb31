// The direct-message pages: the list, a new conversation, message requests, blocked users,
// one conversation (header and request bar; the message log is the conversation view's) and
// its settings.
import { useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Avatar } from '../../components/Avatar';
import { Button } from '../../components/Button';
import { ExportButton } from '../../components/ExportButton';
import { Icon } from '../../components/Icon';
import { KeyboardList } from '../../components/KeyboardList';
import { KeyboardMenu, type MenuItem } from '../../components/KeyboardMenu';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { Field, FormError, replaceIfUnchanged } from '../../groups/FormParts';
import { useLastMessages } from '../../groups/queries';
import { bumpActivity, peerIdentifier, requestBlockTarget, requestSender, timeMillis, toDmEntry, type DmChannelRecord, type LastMessage } from '../../dms/model';
import { LastLine, RelativeTime, TaggedText, VerificationMark, rowButton, verificationShield } from '../../dms/parts';
import {
  blockedUsersKey,
  dmConversationsKey,
  dmRequestsKey,
  ON_OPEN,
  rereadAfterBlock,
  useBlockedUsers,
  useDmChannels,
  useMessageRequests,
  usePeerVerifications,
} from '../../dms/queries';
import { PinsButton } from '../../conversation/PinsButton';
import { ConversationView } from '../../conversation/ConversationView';
import { dmViewInputs } from '../../conversation/people';
import { useRightPanel } from '../../layout/useRightPanel';
import { appStore } from '../../state/appStore';
import { startCall } from '../../voice/callFlow';

type Params = { conversationId?: string };

function useLastRows(ids: string[]) {
  const query = useLastMessages(ids);
  return { rows: (query.data ?? {}) as Record<string, LastMessage>, loading: query.isLoading, error: query.error };
}

// --- "/dms" ----------------------------------------------------------------------------------

export const DmListPage = observer(function DmListPage() {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const dms = useDmChannels(userId, ON_OPEN);
  const requests = useMessageRequests(userId, ON_OPEN).data ?? [];
  const list = dms.data ?? [];
  const entries = useMemo(() => list.map((d) => toDmEntry(d, userId, t('list.unknown'))), [list, userId, t]);
  const last = useLastRows(entries.map((e) => e.id));
  const verifications = usePeerVerifications(entries.length > 0).data ?? {};

  // A last message newer than a conversation's known activity moves it up the list.
  useEffect(() => {
    if (last.error) console.warn('[dm] read_last_messages for the DM order failed:', last.error);
    const rows = Object.values(last.rows);
    if (rows.length === 0) return;
    const key = dmConversationsKey(userId);
    const before = qc.getQueryData<DmChannelRecord[]>(key);
    if (!before) return;
    const after = rows.reduce((acc, r) => bumpActivity(acc, r.conversation_id, timeMillis(r.sent_at)), before);
    if (after !== before) qc.setQueryData(key, after);
  }, [last.rows, last.error, qc, userId]);

  const items: MenuItem[] = [
    { id: 'new', label: t('list.newMessage'), icon: <Icon name="plus" />, action: () => void navigate({ to: '/dms/new' }) },
    ...(requests.length > 0
      ? [{ id: 'requests', label: t('list.requests'), icon: <Icon name="inbox" />, badge: requests.length, action: () => void navigate({ to: '/dms/requests' }) }]
      : []),
    { id: 'blocked', label: t('list.blockedUsers'), icon: <Icon name="x" />, action: () => void navigate({ to: '/dms/blocked' }) },
  ];
  if (dms.isLoading) items.push({ id: 'sep', label: '', type: 'separator' }, { id: 'loading', label: t('list.loading'), disabled: true });
  else if (dms.isError) items.push({ id: 'sep', label: '', type: 'separator' }, { id: 'error', label: t('list.error', { message: errorMessage(dms.error) }), disabled: true });
  else if (entries.length > 0) {
    items.push({ id: 'sep', label: '', type: 'separator' });
    for (const e of entries) {
      const mark = e.user2_id ? verifications[e.user2_id] : undefined;
      const name = e.user2_identifier;
      items.push({
        id: `dm:${e.id}`,
        label: name,
        icon: <Avatar avatarKey={e.user2_avatar_url} size={24} letter={name} userId={e.user2_id} label={t('list.avatarAlt', { name })} />,
        description: <LastLine row={last.rows[e.id]} loading={last.loading} placeholder={24} />,
        badge: appStore.unreadCounts[e.id] ?? 0,
        trailing: (
          <>
            <VerificationMark mark={mark} />
            <button
              type="button"
              className="icon-button"
              aria-label={t('list.settingsFor', { name })}
              title={t('list.settingsFor', { name })}
              onClick={() => void navigate({ to: '/dms/$conversationId/settings', params: { conversationId: e.id } })}
            >
              <Icon name="sliders" size={14} />
            </button>
          </>
        ),
        action: () => {
          appStore.selectConversation(e.id);
          appStore.markRead(e.id);
          void navigate({ to: '/dms/$conversationId', params: { conversationId: e.id } });
        },
      });
    }
  }
  return (
    <PageFrame title={t('nav:crumbs.dms')}>
      <div data-testid="dm-list">
        <KeyboardMenu items={items} onEscape={() => void navigate({ to: '/' })} />
      </div>
    </PageFrame>
  );
});

// --- "/dms/new" ------------------------------------------------------------------------------

export const NewMessagePage = observer(function NewMessagePage() {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const [handle, setHandle] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const typed = handle.trim();
    if (typed === '') return setError(t('newMessage.required'));
    const userId = appStore.currentUser?.id;
    if (!userId) return setError(t('newMessage.userNotFound'));
    setBusy(true);
    setError(null);
    try {
      const found = await invoke<{ id: string } | null>('search_user_by_username', { username: typed });
      // The program's own wording for a handle nobody has.
      if (!found?.id) throw new Error(`User "${typed}" not found`);
      const created = await invoke<{ id: string }>('create_dm_channel', { creatorId: userId, memberIds: [found.id] });
      appStore.selectConversation(created.id);
      setHandle(replaceIfUnchanged(handle, ''));
      void qc.invalidateQueries({ queryKey: dmConversationsKey(userId) });
      void navigate({ to: '/dms/$conversationId', params: { conversationId: created.id } });
    } catch (err) {
      setError(errorMessage(err, t('newMessage.failed')));
    } finally {
      setBusy(false);
    }
  };
  return (
    <PageFrame title={t('newMessage.title')}>
      <form className="form-page" data-testid="new-message" onSubmit={(e) => void submit(e)} noValidate>
        <Field name="handle" label={t('newMessage.field')} placeholder={t('newMessage.placeholder')} value={handle} onChange={setHandle} />
        <FormError message={error} />
        <div className="group-actions">
          <Button type="submit" variant="primary" disabled={handle.trim() === ''} loading={busy} loadingText={t('newMessage.busy')}>
            {t('newMessage.submit')}
          </Button>
        </div>
      </form>
    </PageFrame>
  );
});

// --- "/dms/requests" -------------------------------------------------------------------------

export const RequestsPage = observer(function RequestsPage() {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const requests = useMessageRequests(userId, ON_OPEN);
  const list = requests.data ?? [];
  const last = useLastRows(list.map((r) => r.id));
  const [running, setRunning] = useState<string | null>(null);

  const accept = async (r: DmChannelRecord) => {
    if (!userId || running) return;
    setRunning(`accept:${r.id}`);
    try {
      await invoke('accept_dm_request', { dmChannelId: r.id, userId });
      void qc.invalidateQueries({ queryKey: dmRequestsKey(userId) });
      void qc.invalidateQueries({ queryKey: dmConversationsKey(userId) });
      appStore.selectConversation(r.id);
      void navigate({ to: '/dms/$conversationId', params: { conversationId: r.id } });
    } catch (e) {
      console.error('Failed to accept DM request:', e);
    } finally {
      setRunning(null);
    }
  };
  const block = async (r: DmChannelRecord) => {
    const target = requestBlockTarget(r, userId);
    if (!userId || !target || running) return;
    setRunning(`block:${r.id}`);
    try {
      await invoke('block_user', { blockerId: userId, blockedId: target });
      rereadAfterBlock(qc, userId);
    } catch (e) {
      console.error('Failed to block user:', e);
    } finally {
      setRunning(null);
    }
  };

  return (
    <PageFrame title={t('requests.title')}>
      <div data-testid="dm-requests">
        <KeyboardList
          items={list}
          label={t('requests.title')}
          loading={requests.isLoading}
          emptyLabel={requests.isError ? t('requests.error', { message: errorMessage(requests.error) }) : t('requests.empty')}
          itemKey={(r) => r.id}
          onEnter={(r) => void accept(r)}
          renderRow={(r) => {
            const sender = requestSender(r, userId);
            const count = r.members.length;
            return (
              <span className="dm-request" data-request={r.id}>
                <bdi className="dm-request-name">{peerIdentifier(sender, t('list.unknown'))}</bdi>
                {count > 2 && <span className="muted"> {t('requests.others', { count: count - 2 })}</span>}
                <span className="dm-request-line">
                  <LastLine row={last.rows[r.id]} loading={last.loading} placeholder={28} emptyKey="list.noMessageYet" />
                </span>
                <RelativeTime at={r.created_at} />
              </span>
            );
          }}
          controls={(r) => [
            rowButton('accept', t('requests.accept'), { variant: 'primary', disabled: running !== null, loading: running === `accept:${r.id}`, loadingText: t('requests.accepting'), onClick: () => void accept(r) }),
            rowButton('block', t('requests.block'), { variant: 'danger', disabled: running !== null, loading: running === `block:${r.id}`, loadingText: t('requests.blocking'), onClick: () => void block(r) }),
          ]}
        />
      </div>
    </PageFrame>
  );
});

// --- "/dms/blocked" --------------------------------------------------------------------------

export const BlockedPage = observer(function BlockedPage() {
  const { t } = useTranslation('dms');
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const blocked = useBlockedUsers(userId, ON_OPEN);
  const [running, setRunning] = useState<string | null>(null);
  const unblock = async (id: string) => {
    if (!userId || running) return;
    setRunning(id);
    try {
      await invoke('unblock_user', { blockerId: userId, blockedId: id });
      rereadAfterBlock(qc, userId);
    } catch (e) {
      console.error('Failed to unblock user:', e);
    } finally {
      setRunning(null);
    }
  };
  return (
    <PageFrame title={t('blocked.title')}>
      <div data-testid="dm-blocked">
        <KeyboardList
          items={blocked.data ?? []}
          label={t('blocked.title')}
          loading={blocked.isLoading}
          emptyLabel={blocked.isError ? t('blocked.error', { message: errorMessage(blocked.error) }) : t('blocked.empty')}
          itemKey={(b) => b.user_id}
          renderRow={(b) => (
            <span className="dm-blocked" data-blocked={b.user_id}>
              <bdi>{b.username || b.user_id}</bdi> <RelativeTime at={b.blocked_at} />
            </span>
          )}
          controls={(b) => [rowButton('unblock', t('blocked.unblock'), { disabled: running !== null, loading: running === b.user_id, onClick: () => void unblock(b.user_id) })]}
        />
      </div>
    </PageFrame>
  );
});

// --- "/dms/$conversationId" ------------------------------------------------------------------

/** The bar that stands in for the composer while the conversation is a message request. */
function RequestBar({ request, userId }: { request: DmChannelRecord; userId: string }) {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const [running, setRunning] = useState<'accept' | 'block' | null>(null);
  const acceptButton = useRef<HTMLButtonElement>(null);
  useEffect(() => acceptButton.current?.focus(), []);
  const sender = requestSender(request, userId);
  const name = sender?.username || sender?.user_id || t('list.unknown');
  const accept = async () => {
    setRunning('accept');
    try {
      await invoke('accept_dm_request', { dmChannelId: request.id, userId });
      void qc.invalidateQueries({ queryKey: dmRequestsKey(userId) });
      void qc.invalidateQueries({ queryKey: dmConversationsKey(userId) });
    } catch (e) {
      console.error('Failed to accept DM request:', e);
    } finally {
      setRunning(null);
    }
  };
  const block = async () => {
    const target = requestBlockTarget(request, userId);
    if (!target) return;
    setRunning('block');
    try {
      await invoke('block_user', { blockerId: userId, blockedId: target });
      rereadAfterBlock(qc, userId);
      void navigate({ to: '/dms/requests' });
    } catch (e) {
      console.error('Failed to block user:', e);
      setRunning(null);
    }
  };
  return (
    <div className="dm-request-bar" role="region" aria-label={t('conversation.requestHeading')} data-testid="request-bar">
      <strong className="dm-request-heading">{t('conversation.requestHeading')}</strong>
      <p>
        <TaggedText i18nKey="conversation.requestText" tag="name" name={`@${name}`} wrap={(s) => <strong className="accent">{s}</strong>} />
      </p>
      <div className="group-actions">
        <Button ref={acceptButton} variant="primary" disabled={running !== null} loading={running === 'accept'} loadingText={t('requests.accepting')} onClick={() => void accept()}>
          {t('requests.accept')}
        </Button>
        <Button variant="danger" disabled={running !== null} loading={running === 'block'} loadingText={t('requests.blocking')} onClick={() => void block()}>
          {t('requests.block')}
        </Button>
      </div>
    </div>
  );
}

export const DmConversationPage = observer(function DmConversationPage() {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { conversationId = '' } = useParams({ strict: false }) as Params;
  const userId = appStore.currentUser?.id;
  const dms = useDmChannels(userId);
  const requests = useMessageRequests(userId);

  // Opening the page reads the list once more (members, peer, acceptance), selects the
  // conversation and marks it read.
  useEffect(() => {
    appStore.selectConversation(conversationId);
    appStore.markRead(conversationId);
    if (!userId) return;
    qc.refetchQueries({ queryKey: dmConversationsKey(userId) }).catch((e) => console.warn('list_dm_channels failed', e));
    invoke('mark_conversation_read', { conversationId, userId }).catch((e) => console.warn('[App] mark_conversation_read failed', e));
  }, [conversationId, userId, qc]);
  useEffect(() => {
    if (dms.error) console.warn('list_dm_channels failed', dms.error);
  }, [dms.error]);

  const listed = dms.data?.find((d) => d.id === conversationId);
  const request = requests.data?.find((r) => r.id === conversationId);
  const record = listed ?? request;
  const entry = record ? toDmEntry(record, userId, t('list.unknown')) : null;
  const twoPeople = entry?.member_count === 2 && !!entry.user2_id;
  const view = useMemo(() => dmViewInputs(record?.members, userId), [record, userId]);
  const title = !entry ? t('conversation.fallbackTitle') : entry.user2_display_name || `@${entry.user2_identifier}`;
  const panel = useRightPanel();
  const shield = verificationShield(usePeerVerifications(twoPeople).data?.[entry?.user2_id ?? '']);
  const shieldLabel = shield ? t(shield.labelKey) : t('conversation.verifySafetyNumber');

  return (
    <section className="page-frame channel-page dm-page" data-testid="dm-page">
      <header className="page-header channel-header">
        <Icon name="at" size={16} />
        <h1 className="page-title">
          {twoPeople ? (
            <button
              type="button"
              className="link-button"
              title={t('conversation.viewProfile', { name: entry.user2_identifier })}
              aria-label={t('conversation.viewProfile', { name: entry.user2_identifier })}
              onClick={() => void navigate({ to: '/user/$userId', params: { userId: entry.user2_id! } })}
            >
              <bdi>{title}</bdi>
            </button>
          ) : (
            <bdi>{title}</bdi>
          )}
        </h1>
        <div className="channel-header-actions">
          <PinsButton />
          {twoPeople && !request && (
            <Button
              size="sm"
              aria-label={t('voice:call.startLabel')}
              title={t('voice:call.startLabel')}
              data-testid="dm-call"
              onClick={() => void startCall(entry.user2_id!, (callId) => void navigate({ to: '/call/$callId', params: { callId } }))}
            >
              <Icon name="phone" size={14} />
            </Button>
          )}
          {twoPeople && (
            <Button
              size="sm"
              className={shield?.tone}
              aria-label={shieldLabel}
              title={shieldLabel}
              data-testid="dm-shield"
              onClick={() => panel.showSafety(entry.user2_id!)}
            >
              <Icon name="shield" size={14} />
            </Button>
          )}
          <Button size="sm" aria-label={t('conversation.settings')} title={t('conversation.settings')} onClick={() => void navigate({ to: '/dms/$conversationId/settings', params: { conversationId } })}>
            <Icon name="sliders" size={14} />
          </Button>
        </div>
      </header>
      <div className="page-body channel-log">
        <ConversationView
          target={{ kind: 'dm', conversationId }}
          {...view}
          showPreviews={!request}
        />
      </div>
      {request && userId && <RequestBar request={request} userId={userId} />}
    </section>
  );
});

// --- "/dms/$conversationId/settings" ---------------------------------------------------------

export const DmSettingsPage = observer(function DmSettingsPage() {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { conversationId = '' } = useParams({ strict: false }) as Params;
  const userId = appStore.currentUser?.id;
  const listed = useDmChannels(userId).data?.find((d) => d.id === conversationId);
  const entry = listed ? toDmEntry(listed, userId, t('list.unknown')) : null;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const back = () => void navigate({ to: '/dms/$conversationId', params: { conversationId } });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && !busy && back();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });
  const leave = async () => {
    if (!userId) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('leave_dm_channel', { dmChannelId: conversationId, userId });
      appStore.selectConversation(null);
      void qc.invalidateQueries({ queryKey: dmConversationsKey(userId) });
      void navigate({ to: '/' });
    } catch (e) {
      setError(errorMessage(e, t('settings.failed')));
      setBusy(false);
    }
  };
  return (
    <PageFrame title={t('settings.title')}>
      <div className="form-page group-confirm" data-testid="dm-settings">
        <ExportButton conversationId={conversationId} stem={`venlox-dm-${conversationId}`} form="icon" />
        <p className="group-confirm-question">
          {entry?.user2_id ? (
            <TaggedText i18nKey="settings.leaveQuestion" tag="strong" name={`@${entry.user2_identifier}`} wrap={(s) => <strong>{s}</strong>} />
          ) : (
            t('settings.leaveQuestionUnknown')
          )}
        </p>
        <FormError message={error} />
        <p className="muted">{t('settings.leaveConsequence')}</p>
        <div className="group-actions">
          <Button variant="danger" loading={busy} loadingText={t('settings.leaving')} onClick={() => void leave()}>
            {t('settings.leave')}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={back}>
            {t('settings.cancel')}
          </Button>
        </div>
      </div>
    </PageFrame>
  );
});

export { blockedUsersKey };
