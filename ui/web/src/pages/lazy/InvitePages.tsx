// The invite pages: the user's pending invites, joining by link or code, inviting a member
// and managing invite links, and the join requests of one group or of every group the user
// administers.
import { useQueries, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke, writeClipboardText } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { KeyboardList } from '../../components/KeyboardList';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { Field, FormError, MessagePage, replaceIfUnchanged } from '../../groups/FormParts';
import { isGroupAdmin, type Group } from '../../groups/model';
import { groupInvitesKey, useGroup } from '../../groups/queries';
import { TaggedText, rowButton, useTerminalSkin } from '../../dms/parts';
import { ON_OPEN, inviteLinksKey, joinRequestsKey, linkPreviewKey, pendingInvitesKey, readJoinRequests, useInviteLinks, type JoinRequest } from '../../dms/queries';
import {
  DEFAULT_EXPIRY,
  DEFAULT_USES,
  EXPIRY_CHOICES,
  USE_CHOICES,
  expiryLabel,
  linkStatus,
  previewToken,
  provisionalGroup,
  type CreatedLink,
  type InviteLink,
  type PendingInvite,
} from '../../invites/model';
import { groupsWithChannelsKey, useGroupsWithChannels } from '../../queries';
import { appStore } from '../../state/appStore';
import { currentLanguage } from '../../i18n/i18n';

type Params = { groupId?: string; token?: string };
const useRouteParams = () => useParams({ strict: false }) as Params;
const asArray = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

// --- "/invites" ------------------------------------------------------------------------------

/**
 * Shows an accepted invite at once (gone from the pending list, its group in both group
 * lists) and returns how to put the lists back.
 */
function showAccepted(qc: QueryClient, userId: string, invite: PendingInvite): () => void {
  const keys = [pendingInvitesKey(userId), groupsWithChannelsKey(userId), ['groups', 'user', userId]];
  const before = keys.map((k) => qc.getQueryData(k));
  qc.setQueryData<PendingInvite[]>(keys[0], (list) => list?.filter((i) => i.id !== invite.id));
  const group = provisionalGroup(invite);
  for (const k of keys.slice(1))
    qc.setQueryData<Group[]>(k, (list) => (list && !list.some((g) => g.id === group.id) ? [...list, group] : list));
  return () => keys.forEach((k, i) => qc.setQueryData(k, before[i]));
}

export const InvitesPage = observer(function InvitesPage() {
  const { t } = useTranslation('dms');
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const invites = useQuery({
    ...ON_OPEN,
    queryKey: pendingInvitesKey(userId),
    enabled: !!userId,
    staleTime: 30_000,
    queryFn: async () => asArray<PendingInvite>(await invoke('get_pending_invites', { userId: userId! })),
  });
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const accept = async (invite: PendingInvite) => {
    if (!userId || running) return;
    setRunning(`accept:${invite.id}`);
    setError(null);
    await Promise.all([pendingInvitesKey(userId), ['groups']].map((queryKey) => qc.cancelQueries({ queryKey })));
    const restore = showAccepted(qc, userId, invite);
    try {
      await invoke('accept_group_invite', { inviteId: invite.id, userId });
      await invoke('poll_mls_welcomes', { userId }).catch((e) => console.warn('[mls] poll_mls_welcomes after accept:', e));
    } catch (e) {
      console.error('Failed to accept invite:', e);
      restore();
      setError(t('invites.acceptFailed'));
    } finally {
      setRunning(null);
      for (const queryKey of [pendingInvitesKey(userId), groupsWithChannelsKey(userId), ['groups', 'user', userId], ['groups', invite.group_id]])
        void qc.invalidateQueries({ queryKey });
    }
  };
  const decline = async (invite: PendingInvite) => {
    if (!userId || running) return;
    setRunning(`decline:${invite.id}`);
    try {
      await invoke('decline_group_invite', { inviteId: invite.id, userId });
      void qc.invalidateQueries({ queryKey: pendingInvitesKey(userId) });
    } catch (e) {
      console.error('Failed to decline invite:', e);
    } finally {
      setRunning(null);
    }
  };

  return (
    <PageFrame title={t('invites.title')}>
      <div data-testid="invites">
        <FormError message={error} />
        <KeyboardList
          items={invites.data ?? []}
          label={t('invites.title')}
          loading={invites.isLoading}
          emptyLabel={invites.isError ? t('invites.error', { message: errorMessage(invites.error) }) : t('invites.empty')}
          itemKey={(i) => i.id}
          renderRow={(i) => (
            <span className="invite-row" data-invite={i.id}>
              <bdi className="invite-group">{i.group_name || i.group_id}</bdi>
              <span className="muted"> {t('invites.invitedBy', { name: i.inviter_username || i.inviter_id || '' })}</span>
            </span>
          )}
          controls={(i) => [
            rowButton('accept', t('invites.accept'), { variant: 'primary', disabled: running !== null, loading: running === `accept:${i.id}`, onClick: () => void accept(i) }),
            rowButton('decline', t('invites.decline'), { disabled: running !== null, loading: running === `decline:${i.id}`, onClick: () => void decline(i) }),
          ]}
        />
      </div>
    </PageFrame>
  );
});

// --- "/join" and "/invite/$token" ------------------------------------------------------------

export const JoinPage = observer(function JoinPage() {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const terminal = useTerminalSkin();
  const { token: routeToken } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const [text, setText] = useState(routeToken ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const token = previewToken(text);
  const preview = useQuery({
    queryKey: linkPreviewKey(token ?? '', userId),
    enabled: !!token && !!userId,
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
    queryFn: async () => (await invoke<{ group_name?: string | null } | null>('preview_group_invite_link', { token: token!, userId: userId! })) ?? null,
  });
  const name = token ? preview.data?.group_name : null;
  const heading = name
    ? t(terminal ? 'join.headingNamedTerminal' : 'join.headingNamed', { name })
    : t(terminal ? 'join.headingTerminal' : 'join.heading');
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (!userId || text.trim() === '') return;
    setBusy(true);
    setError(null);
    try {
      const joined = await invoke<{ group_id: string; group_name?: string | null }>('redeem_group_invite_link', { token: text.trim(), userId });
      void qc.invalidateQueries({ queryKey: ['groups'] });
      void navigate({ to: '/groups/$groupId', params: { groupId: joined.group_id }, replace: true });
    } catch (err) {
      setError(errorMessage(err));
      setBusy(false);
    }
  };
  const previewError = token && preview.isError && !error ? errorMessage(preview.error) : null;
  return (
    <PageFrame title={t('join.title')}>
      <form className="form-page" data-testid="join-group" onSubmit={(e) => void submit(e)} noValidate>
        <h2 className="join-heading">
          <bdi>{heading}</bdi>
        </h2>
        <p className="muted">{t('join.intro')}</p>
        <Field
          name="invite"
          label={t(terminal ? 'join.fieldTerminal' : 'join.field')}
          placeholder={t('join.placeholder')}
          description={t('join.description')}
          value={text}
          onChange={setText}
        />
        <FormError message={error ?? previewError} />
        <div className="group-actions">
          <Button type="submit" variant="primary" disabled={text.trim() === ''} loading={busy} loadingText={t(terminal ? 'join.busyTerminal' : 'join.busy')}>
            {t(terminal ? 'join.submitTerminal' : 'join.submit')}
          </Button>
        </div>
      </form>
    </PageFrame>
  );
});

// --- "/groups/$groupId/invite" ---------------------------------------------------------------

function Choices<T extends number | null>({ label, name, choices, value, onChange, text }: { label: string; name: string; choices: T[]; value: T; onChange: (v: T) => void; text: (v: T) => string }) {
  return (
    <div className="choice-row" role="group" aria-label={label} data-field={name}>
      <span className="form-label">{label}</span>
      <div className="choice-buttons">
        {choices.map((c) => (
          <button key={String(c)} type="button" className={`btn btn-sm ${c === value ? 'btn-primary' : 'btn-secondary'}`} aria-pressed={c === value} onClick={() => onChange(c)}>
            {text(c)}
          </button>
        ))}
      </div>
    </div>
  );
}

const localDate = (text: string | null | undefined, withTime: boolean) => {
  const ms = text ? Date.parse(text) : NaN;
  if (Number.isNaN(ms)) return text ?? '';
  return withTime ? new Date(ms).toLocaleString(currentLanguage()) : new Date(ms).toLocaleDateString(currentLanguage());
};

export function CreatedLinkBox({ link }: { link: CreatedLink }) {
  const { t } = useTranslation('dms');
  const [copy, setCopy] = useState<'idle' | 'copied' | 'failed'>('idle');
  const parts: string[] = [];
  if (link.max_uses != null) parts.push(t('links.uses', { count: link.max_uses }));
  if (link.expires_at) parts.push(t('links.expiresOn', { date: localDate(link.expires_at, true) }));
  const label = copy === 'copied' ? t('links.copiedLabel') : copy === 'failed' ? t('links.copyFailedLabel') : t('links.copyLabel');
  return (
    <div className="invite-link-created" data-testid="created-link">
      <strong>{t('links.created')}</strong>
      <p className="muted">{t('links.onlyOnce')}</p>
      <div className="invite-link-address">
        <code data-testid="created-link-url">{link.url}</code>
        <Button
          size="sm"
          aria-label={label}
          title={label}
          onClick={() =>
            void writeClipboardText(link.url).then(
              (ok) => setCopy(ok === false ? 'failed' : 'copied'),
              () => setCopy('failed'),
            )
          }
        >
          {copy === 'copied' ? t('links.copied') : copy === 'failed' ? t('links.copyFailed') : t('links.copy')}
        </Button>
      </div>
      <p className="muted" data-testid="created-link-limits">
        {parts.length > 0 ? parts.join(' · ') : t('links.noLimits')}
      </p>
    </div>
  );
}

function linkLine(link: InviteLink, t: (k: string, v?: Record<string, unknown>) => string): string {
  const parts = [t(`links.${linkStatus(link)}`)];
  parts.push(link.max_uses != null ? t('links.used', { used: link.uses, count: link.max_uses }) : t('links.uses', { count: link.uses }));
  parts.push(link.expires_at ? t('links.expiresOn', { date: localDate(link.expires_at, false) }) : t('links.noExpiry'));
  if (link.creator_username) parts.push(t('links.by', { name: link.creator_username }));
  return parts.join(' · ');
}

function InviteLinks({ groupId, userId }: { groupId: string; userId: string }) {
  const { t } = useTranslation('dms');
  const qc = useQueryClient();
  const links = useInviteLinks(groupId, userId);
  const [hours, setHours] = useState<number | null>(DEFAULT_EXPIRY);
  const [uses, setUses] = useState<number | null>(DEFAULT_USES);
  const [created, setCreated] = useState<CreatedLink | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reread = () => void qc.invalidateQueries({ queryKey: inviteLinksKey(groupId) });
  const create = async () => {
    setBusy('create');
    setError(null);
    try {
      setCreated(await invoke<CreatedLink>('create_group_invite_link', { groupId, creatorId: userId, expiresInHours: hours, maxUses: uses }));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
      reread();
    }
  };
  const revoke = async (link: InviteLink) => {
    setBusy(link.id);
    setError(null);
    try {
      await invoke('revoke_group_invite_link', { linkId: link.id, userId });
      if (created?.id === link.id) setCreated(null);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
      reread();
    }
  };
  const expiryText = (h: number | null) => {
    const l = expiryLabel(h);
    return t(l.key, { count: l.count });
  };
  return (
    <section className="invite-links" data-testid="invite-links">
      <h2>{t('links.heading')}</h2>
      <p className="muted">{t('links.intro')}</p>
      <Choices label={t('links.expires')} name="expires" choices={EXPIRY_CHOICES} value={hours} onChange={setHours} text={expiryText} />
      <Choices label={t('links.maxUses')} name="uses" choices={USE_CHOICES} value={uses} onChange={setUses} text={(u) => (u === null ? t('links.unlimited') : t('links.uses', { count: u }))} />
      <div className="group-actions">
        <Button variant="primary" disabled={busy !== null} loading={busy === 'create'} loadingText={t('links.creating')} onClick={() => void create()}>
          {t('links.create')}
        </Button>
      </div>
      <FormError message={error} />
      {created && <CreatedLinkBox link={created} />}
      <h3>{t('links.existing')}</h3>
      {links.isError ? (
        <p className="muted">{t('links.error', { message: errorMessage(links.error) })}</p>
      ) : (
        <ul className="invite-link-list" data-testid="invite-link-list">
          {(links.data ?? []).map((link) => (
            <li key={link.id} data-link={link.id} data-status={linkStatus(link)}>
              <span>{linkLine(link, t)}</span>
              {link.is_live && !link.revoked_at && (
                <Button size="sm" variant="danger" disabled={busy !== null} loading={busy === link.id} onClick={() => void revoke(link)}>
                  {t('links.revoke')}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export const InviteMemberPage = observer(function InviteMemberPage() {
  const { t } = useTranslation('dms');
  const qc = useQueryClient();
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group, isLoading } = useGroup(userId, groupId);
  const [handle, setHandle] = useState('');
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!sent) return;
    const timer = setTimeout(() => setSent(false), 4000);
    return () => clearTimeout(timer);
  }, [sent]);
  // The page is shown once the group is known: a group this user is not in shows nothing.
  if (!group || !userId)
    return isLoading ? <MessagePage title={t('inviteMember.title', { group: '' })} message={t('joinRequests.loading')} /> : <PageFrame title={t('inviteMember.title', { group: '' })}>{null}</PageFrame>;
  const send = async (e: React.FormEvent) => {
    e.preventDefault();
    if (handle.trim() === '' || busy) return;
    const sentText = handle;
    setBusy(true);
    setError(null);
    try {
      await invoke('send_group_invite', { groupId, inviterId: userId, inviteeIdentifier: sentText.trim() });
      setHandle(replaceIfUnchanged(sentText, ''));
      setSent(true);
      void qc.invalidateQueries({ queryKey: groupInvitesKey(groupId) });
    } catch (err) {
      setError(errorMessage(err, t('inviteMember.failed')));
    } finally {
      setBusy(false);
    }
  };
  return (
    <PageFrame title={t('inviteMember.title', { group: group.name })}>
      <div className="form-page" data-testid="invite-member">
        <form onSubmit={(e) => void send(e)} noValidate>
          <h2>
            <TaggedText i18nKey="inviteMember.heading" tag="accent" name={group.name} wrap={(s) => <bdi className="accent">{s}</bdi>} />
          </h2>
          <Field name="invitee" label={t('inviteMember.field')} placeholder={t('inviteMember.placeholder')} value={handle} onChange={setHandle} />
          <FormError message={error} />
          {sent && (
            <p className="accent" role="status">
              {t('inviteMember.sent')}
            </p>
          )}
          <div className="group-actions">
            <Button type="submit" variant="primary" disabled={handle.trim() === ''} loading={busy} loadingText={t('inviteMember.busy')}>
              {t('inviteMember.submit')}
            </Button>
          </div>
        </form>
        <InviteLinks groupId={groupId} userId={userId} />
      </div>
    </PageFrame>
  );
});

// --- join requests ---------------------------------------------------------------------------

function joinRequestsQuery(groupId: string, userId: string | undefined) {
  return {
    ...ON_OPEN,
    queryKey: joinRequestsKey(groupId),
    enabled: !!userId,
    staleTime: 30_000,
    queryFn: () => readJoinRequests(groupId, userId),
  };
}

/** One group's pending requests with Approve and Reject; a handled request leaves the list at once. */
function JoinRequestSection({ group, requests, userId, emptyText }: { group: { id: string; name: string }; requests: JoinRequest[]; userId: string; emptyText?: string }) {
  const { t } = useTranslation('dms');
  const qc = useQueryClient();
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const review = async (r: JoinRequest, verdict: 'approve' | 'reject') => {
    if (running) return;
    setRunning(`${verdict}:${r.id}`);
    setError(null);
    const key = joinRequestsKey(group.id);
    try {
      await invoke(verdict === 'approve' ? 'approve_join_request' : 'reject_join_request', { requestId: r.id, approverId: userId });
      qc.setQueryData<JoinRequest[]>(key, (list) => list?.filter((x) => x.id !== r.id));
      void qc.invalidateQueries({ queryKey: key });
    } catch (e) {
      console.error(verdict === 'approve' ? 'Failed to approve request:' : 'Failed to reject request:', e);
      setError(errorMessage(e));
    } finally {
      setRunning(null);
    }
  };
  return (
    <section className="join-requests" data-testid={`join-requests-${group.id}`}>
      <h2>
        <TaggedText i18nKey="joinRequests.heading" tag="accent" name={group.name} wrap={(s) => <bdi className="accent">{s}</bdi>} />
      </h2>
      {requests.length === 0 && emptyText ? (
        <p className="muted">{emptyText}</p>
      ) : (
        <ul className="join-request-list">
          {requests.map((r) => (
            <li key={r.id} data-request={r.id}>
              <bdi>{r.requester_username || r.requester_id}</bdi>
              <span className="group-actions">
                <Button size="sm" variant="primary" disabled={running !== null} loading={running === `approve:${r.id}`} onClick={() => void review(r, 'approve')}>
                  {t('joinRequests.approve')}
                </Button>
                <Button size="sm" variant="danger" disabled={running !== null} loading={running === `reject:${r.id}`} onClick={() => void review(r, 'reject')}>
                  {t('joinRequests.reject')}
                </Button>
              </span>
            </li>
          ))}
        </ul>
      )}
      <FormError message={error} />
    </section>
  );
}

export const GroupJoinRequestsPage = observer(function GroupJoinRequestsPage() {
  const { t } = useTranslation('dms');
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  const requests = useQuery({ ...joinRequestsQuery(groupId, userId), enabled: !!userId && !!group });
  if (!group || !userId) return <PageFrame title={t('joinRequests.title')}>{null}</PageFrame>;
  return (
    <PageFrame title={t('joinRequests.groupTitle', { group: group.name })}>
      <div className="form-page" data-testid="group-join-requests">
        {requests.isLoading ? (
          <p className="muted">{t('joinRequests.loading')}</p>
        ) : requests.isError ? (
          <p className="muted">{t('joinRequests.error', { message: errorMessage(requests.error) })}</p>
        ) : (
          <JoinRequestSection group={group} requests={requests.data ?? []} userId={userId} emptyText={t('joinRequests.empty')} />
        )}
      </div>
    </PageFrame>
  );
});

export const AllJoinRequestsPage = observer(function AllJoinRequestsPage() {
  const { t } = useTranslation('dms');
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId);
  const administered = (groups.data ?? []).filter(isGroupAdmin);
  const results = useQueries({ queries: administered.map((g) => joinRequestsQuery(g.id, userId)) });
  const loading = groups.isLoading || results.some((r) => r.isLoading);
  const sections = administered.map((g, i) => ({ group: g, requests: results[i]?.data ?? [] })).filter((s) => s.requests.length > 0);
  return (
    <PageFrame title={t('joinRequests.title')}>
      <div className="form-page" data-testid="all-join-requests">
        {loading ? (
          <p className="muted">{t('joinRequests.loading')}</p>
        ) : sections.length === 0 ? (
          <p className="muted">{t('joinRequests.allEmpty')}</p>
        ) : (
          userId && sections.map((s) => <JoinRequestSection key={s.group.id} group={{ id: s.group.id, name: s.group.name || s.group.id }} requests={s.requests} userId={userId} />)
        )}
      </div>
    </PageFrame>
  );
});
