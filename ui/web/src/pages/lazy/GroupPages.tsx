// The group pages: the list of groups, creating, finding, opening, renaming and leaving a
// group, and its members (with removal and alias reset).
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { KeyboardList } from '../../components/KeyboardList';
import { KeyboardMenu, type MenuItem } from '../../components/KeyboardMenu';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { ConfirmPage, Field, FormError, MessagePage, NewEntryFields, Switch, failureText, useNewEntryText } from '../../groups/FormParts';
import {
  createGroupProblem,
  finalSlug,
  isGroupAdmin,
  lastMessageLine,
  memberName,
  memberRow,
  originCarriersOf,
  renameChanges,
  slugify,
  type Group,
  type Member,
} from '../../groups/model';
import {
  aliasesKey,
  groupInvitesKey,
  membersKey,
  myJoinRequestKey,
  rereadGroups,
  useGroup,
  useGroupAliases,
  useGroupInvites,
  useGroupMembers,
  useLastMessages,
  useDiscordBridgeAvailable,
  useMutedChannels,
} from '../../groups/queries';
import { useGroupApps } from '../../groups/botQueries';
import { groupsWithChannelsKey, useAdminJoinRequestCount, useGroupsWithChannels } from '../../queries';
import { appStore } from '../../state/appStore';
import { currentLanguage } from '../../i18n/i18n';

type Params = { groupId?: string; userId?: string };
const useRouteParams = () => useParams({ strict: false }) as Params;

// --- "/groups" -------------------------------------------------------------------------------

/** Pending join requests of one administered group. */
function useJoinRequestCounts(userId: string | undefined, groups: Group[]) {
  return useQuery({
    queryKey: ['group-join-requests', 'counts', userId, groups.filter(isGroupAdmin).map((g) => g.id).join(',')],
    enabled: !!userId && groups.some(isGroupAdmin),
    retry: false,
    staleTime: 30_000,
    queryFn: async () => {
      const out: Record<string, number> = {};
      for (const g of groups.filter(isGroupAdmin)) {
        try {
          const list = await invoke<Array<{ status?: string }>>('get_group_join_requests', { groupId: g.id, requesterId: userId! });
          out[g.id] = (Array.isArray(list) ? list : []).filter((r) => !r.status || r.status === 'pending').length;
        } catch (e) {
          console.warn('[App] get_group_join_requests failed', e);
        }
      }
      return out;
    },
  });
}

export const GroupsListPage = observer(function GroupsListPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const userId = appStore.currentUser?.id;
  const query = useGroupsWithChannels(userId);
  const groups = query.data ?? [];
  const requests = useJoinRequestCounts(userId, groups).data ?? {};
  const items: MenuItem[] = [
    { id: 'create', label: t('groups.create'), icon: <Icon name="plus" />, action: () => void navigate({ to: '/groups/new' }) },
    { id: 'find', label: t('groups.find'), icon: <Icon name="search" />, action: () => void navigate({ to: '/groups/search' }) },
    { id: 'import', label: t('groups.import'), icon: <Icon name="download" />, action: () => void navigate({ to: '/groups/import' }) },
    { id: 'sep', label: '', type: 'separator' },
  ];
  if (query.isLoading) items.push({ id: 'loading', label: t('groups.loading'), disabled: true });
  else if (query.isError) items.push({ id: 'error', label: t('groups.error', { message: errorMessage(query.error, t('groups.failedToLoad')) }), disabled: true });
  else
    for (const g of groups) {
      const pending = requests[g.id] ?? 0;
      items.push({
        id: `g:${g.id}`,
        label: g.name,
        icon: <Icon name="users" />,
        description: isGroupAdmin(g) && pending > 0 ? <span className="blink accent">{t('groups.joinRequests', { count: pending })}</span> : g.description || undefined,
        badge: appStore.unreadFor(g.channels.filter((c) => c.channel_type === 'text').map((c) => c.id)),
        action: () => {
          appStore.selectGroup(g.id);
          void navigate({ to: '/groups/$groupId', params: { groupId: g.id } });
        },
      });
    }
  return (
    <PageFrame title={t('nav:crumbs.groups')}>
      <KeyboardMenu items={items} onEscape={() => void navigate({ to: '/' })} />
    </PageFrame>
  );
});

// --- "/groups/new" ---------------------------------------------------------------------------

export const CreateGroupPage = observer(function CreateGroupPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const [entry, setEntry] = useNewEntryText();
  const { name, slug, slugEdited, description } = entry;
  const [text, setText] = useState(false);
  const [voice, setVoice] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (!appStore.currentUser) return <MessagePage title={t('createGroup.title')} message={t('form.signIn')} />;

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const problem = createGroupProblem({ name, slug, slugEdited, userId });
    if (problem) {
      setError(t(problem));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const created = await invoke<{ id: string; name: string }>('create_group', {
        name: name.trim(),
        description: description.trim() === '' ? null : description.trim(),
        ownerId: userId!,
        createDefaultTextChannel: text,
        createDefaultVoiceChannel: voice,
      });
      appStore.setGroups([...appStore.groups, { id: created.id, name: created.name ?? name.trim(), slug: finalSlug(name, slug, slugEdited), role: 'admin' }]);
      appStore.selectGroup(created.id);
      void qc.invalidateQueries({ queryKey: groupsWithChannelsKey(userId) });
      void navigate({ to: '/groups/$groupId', params: { groupId: created.id }, replace: true });
    } catch (err) {
      setError(failureText(err, t('createGroup.failed')));
      setBusy(false);
    }
  };

  return (
    <PageFrame title={t('createGroup.title')}>
      <form className="form-page" data-testid="create-group" onSubmit={(e) => void submit(e)} noValidate>
        <NewEntryFields
          text={entry}
          onChange={setEntry}
          nameLabel={t('createGroup.name')}
          namePlaceholder={t('createGroup.namePlaceholder')}
          slugPlaceholder={t('createGroup.slugPlaceholder')}
          slugDescription={t('createGroup.slugDescription')}
          descriptionLines={3}
        />
        <Switch name="defaultText" label={t('createGroup.defaultText')} description={t('createGroup.defaultTextDescription')} checked={text} onChange={setText} />
        <Switch name="defaultVoice" label={t('createGroup.defaultVoice')} description={t('createGroup.defaultVoiceDescription')} checked={voice} onChange={setVoice} />
        <FormError message={error} />
        <div className="group-actions">
          <Button type="submit" variant="primary" loading={busy} loadingText={t('createGroup.busy')}>
            {t('createGroup.submit')}
          </Button>
        </div>
      </form>
    </PageFrame>
  );
});

// --- "/groups/search" ------------------------------------------------------------------------

interface GroupPreview {
  id: string;
  name: string;
  description?: string | null;
}

function JoinRequestState({ group, userId }: { group: GroupPreview; userId: string }) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const state = useQuery({
    queryKey: myJoinRequestKey(group.id, userId),
    staleTime: 30_000,
    retry: false,
    queryFn: async () => (await invoke<{ status?: string } | null>('get_my_join_request', { groupId: group.id, requesterId: userId })) ?? null,
  });
  const request = async () => {
    setBusy(true);
    setError(null);
    try {
      await invoke('request_group_access', { groupId: group.id, requesterId: userId });
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
      void qc.invalidateQueries({ queryKey: myJoinRequestKey(group.id, userId) });
    }
  };
  const status = state.data?.status;
  return (
    <div className="group-actions group-join-state">
      {status === 'pending' ? (
        <p>{t('findGroup.pending')}</p>
      ) : (
        <>
          {status === 'rejected' && <p>{t('findGroup.declined')}</p>}
          <Button variant="primary" loading={busy} loadingText={t('findGroup.sending')} onClick={() => void request()}>
            {status === 'rejected' ? t('findGroup.tryAgain') : t('findGroup.request')}
          </Button>
        </>
      )}
      <FormError message={error} />
    </div>
  );
}

export const FindGroupPage = observer(function FindGroupPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId).data ?? [];
  const [slug, setSlug] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [found, setFound] = useState<GroupPreview | null>(null);

  const search = async (e: React.FormEvent) => {
    e.preventDefault();
    if (slug.trim() === '') {
      setError(t('findGroup.blank'));
      return;
    }
    setBusy(true);
    setError(null);
    setFound(null);
    try {
      setFound(await invoke<GroupPreview>('search_group_by_slug', { slug: slug.trim() }));
    } catch (err) {
      setError(failureText(err, t('findGroup.notFound')));
    } finally {
      setBusy(false);
    }
  };
  const member = found && groups.some((g) => g.id === found.id);
  return (
    <PageFrame title={t('findGroup.title')}>
      <form className="form-page" data-testid="find-group" onSubmit={(e) => void search(e)} noValidate>
        <Field name="slug" label={t('findGroup.field')} placeholder={t('findGroup.placeholder')} value={slug} onChange={setSlug} />
        <FormError message={error} />
        <div className="group-actions">
          <Button type="submit" variant="primary" disabled={slug.trim() === ''} loading={busy} loadingText={t('findGroup.busy')}>
            {t('findGroup.search')}
          </Button>
        </div>
      </form>
      {found && (
        <div className="group-found" data-testid="found-group">
          <h2>
            <bdi>{found.name}</bdi>
          </h2>
          <p className="muted">/g/{slugify(found.name)}</p>
          {found.description && <p>{found.description}</p>}
          {member ? (
            <Button
              variant="primary"
              onClick={() => {
                appStore.selectGroup(found.id);
                void navigate({ to: '/groups/$groupId', params: { groupId: found.id } });
              }}
            >
              {t('findGroup.goTo')}
            </Button>
          ) : (
            userId && <JoinRequestState group={found} userId={userId} />
          )}
        </div>
      )}
    </PageFrame>
  );
});

// --- "/groups/$groupId" ----------------------------------------------------------------------

export const GroupPage = observer(function GroupPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group, isLoading } = useGroup(userId, groupId);
  const muted = useMutedChannels(userId).data;
  const joinRequests = useAdminJoinRequestCount(userId, group && isGroupAdmin(group) ? [group] : []);
  const textIds = group?.channels.filter((c) => c.channel_type === 'text').map((c) => c.id) ?? [];
  const last = useLastMessages(textIds);
  const aliases = useGroupAliases(groupId, userId).data ?? {};
  const carriers = originCarriersOf(useGroupMembers(groupId, userId).data);
  const discordAvailable = useDiscordBridgeAvailable();
  useEffect(() => {
    if (group && appStore.selectedGroupId !== group.id) appStore.selectGroup(group.id);
  }, [group]);

  const title = group?.name ?? t('nav:crumbs.groups');
  const back = () => void navigate({ to: '/groups' });
  if (!group)
    return (
      <PageFrame title={title}>
        <KeyboardMenu items={[{ id: 'state', label: isLoading ? t('groups.loading') : t('group.notFound'), disabled: true }]} onEscape={back} />
      </PageFrame>
    );

  const admin = isGroupAdmin(group);
  // Shown only once the batch has answered; a failed batch shows no line.
  const lastLine = (channelId: string) => {
    if (!last.data) return undefined;
    const line = lastMessageLine(last.data[channelId], aliases, carriers);
    return line ? t(line.key, line.values) : undefined;
  };
  const text = group.channels.filter((c) => c.channel_type === 'text');
  const voice = group.channels.filter((c) => c.channel_type === 'voice');
  const go = (to: string) => () => void navigate({ to });
  const items: MenuItem[] = [
    ...text.map(
      (c): MenuItem => ({
        id: `c:${c.id}`,
        label: c.name,
        icon: <Icon name="hash" />,
        description: lastLine(c.id),
        badge: appStore.unreadCounts[c.id] ?? 0,
        trailing: muted?.has(c.id) ? <span className="muted" title={t('group.muted')}>{t('group.muted')}</span> : undefined,
        action: () => {
          appStore.selectChannel(c.id);
          appStore.markRead(c.id);
          void navigate({ to: '/groups/$groupId/channels/$channelId', params: { groupId: group.id, channelId: c.id } });
        },
      }),
    ),
    ...(text.length > 0 && voice.length > 0 ? [{ id: 'sep-voice', label: '', type: 'separator' as const }] : []),
    ...voice.map(
      (c): MenuItem => ({
        id: `v:${c.id}`,
        label: c.name,
        icon: <Icon name="volume" />,
        description: c.description || t('group.joinVoice'),
        action: go(`/groups/${group.id}/voice/${c.id}`),
      }),
    ),
    { id: 'sep', label: '', type: 'separator' },
    { id: 'members', label: t('group.members'), icon: <Icon name="users" />, action: go(`/groups/${group.id}/members`) },
    ...(admin
      ? [
          { id: 'invite', label: t('group.invite'), icon: <Icon name="userPlus" />, action: go(`/groups/${group.id}/invite`) },
          {
            id: 'new-channel',
            label: t('group.newChannel'),
            icon: <Icon name="plus" />,
            action: () => {
              appStore.setNewChannelCategoryId(null);
              void navigate({ to: '/groups/$groupId/channels/new', params: { groupId: group.id } });
            },
          },
          { id: 'join-requests', label: t('group.joinRequests'), icon: <Icon name="inbox" />, badge: joinRequests, action: go(`/groups/${group.id}/join-requests`) },
        ]
      : []),
    ...(discordAvailable ? [{ id: 'discord-claims', label: t('discord.menu.claims'), icon: <Icon name="user" />, action: go(`/groups/${group.id}/discord-claims`) }] : []),
    { id: 'emoji', label: t('group.customEmoji'), icon: <Icon name="smile" />, action: go(`/groups/${group.id}/emoji`) },
    ...(admin
      ? [
          { id: 'rename', label: t('group.rename'), icon: <Icon name="settings" />, action: go(`/groups/${group.id}/rename`) },
          { id: 'bots', label: t('group.bots'), icon: <Icon name="monitor" />, action: go(`/groups/${group.id}/bots`) },
          ...(discordAvailable ? [{ id: 'discord', label: t('discord.menu.bridge'), icon: <Icon name="link" />, action: go(`/groups/${group.id}/discord`) }] : []),
        ]
      : []),
    { id: 'leave', label: t('group.leave'), type: 'system', action: go(`/groups/${group.id}/leave`) },
  ];
  return (
    <PageFrame title={title}>
      <KeyboardMenu items={items} onEscape={back} />
    </PageFrame>
  );
});

// --- the rename form (groups here, channels in the channel pages) -------------------------

export interface RenameTexts {
  title: string;
  name: string;
  namePlaceholder: string;
  notFound: string;
  failed: string;
}

export function RenameForm({
  texts,
  current,
  admin,
  signedIn,
  send,
  onDone,
}: {
  texts: RenameTexts;
  current: { id: string; name: string; description: string } | undefined;
  admin: boolean;
  signedIn: boolean;
  send: (changes: { name: string | null; description: string | null }) => Promise<void>;
  onDone: () => void;
}) {
  const { t } = useTranslation('channels');
  const [name, setName] = useState(current?.name ?? '');
  const [description, setDescription] = useState(current?.description ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The fields start over when another group or channel is shown.
  useEffect(() => {
    setName(current?.name ?? '');
    setDescription(current?.description ?? '');
    setError(null);
  }, [current?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!signedIn) return <MessagePage title={texts.title} message={t('form.signIn')} />;
  if (!current) return <MessagePage title={texts.title} message={texts.notFound} />;
  if (!admin)
    return (
      <MessagePage title={texts.title} message={t('form.notAdmin')}>
        {current.name.trim() !== '' && <p className="group-readonly">{current.name}</p>}
        {current.description.trim() !== '' && <p className="group-readonly muted">{current.description}</p>}
      </MessagePage>
    );

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    if (name.trim() === '') {
      setError(t('form.nameRequired'));
      return;
    }
    const changes = renameChanges(current, { name, description });
    if (!changes) {
      onDone();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await send(changes);
      onDone();
    } catch (err) {
      setError(failureText(err, texts.failed));
      setBusy(false);
    }
  };
  return (
    <PageFrame title={texts.title}>
      <form className="form-page" data-testid="rename-form" onSubmit={(e) => void submit(e)} noValidate>
        <Field name="name" label={texts.name} placeholder={texts.namePlaceholder} value={name} onChange={setName} />
        <Field name="description" label={t('form.description')} placeholder={t('form.descriptionPlaceholder')} lines={2} value={description} onChange={setDescription} />
        <FormError message={error} />
        <div className="group-actions">
          <Button type="submit" variant="primary" loading={busy} loadingText={t('form.saving')}>
            {t('form.save')}
          </Button>
        </div>
      </form>
    </PageFrame>
  );
}

export const RenameGroupPage = observer(function RenameGroupPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  return (
    <RenameForm
      texts={{ title: t('renameGroup.title'), name: t('renameGroup.name'), namePlaceholder: t('renameGroup.namePlaceholder'), notFound: t('group.notFound'), failed: t('renameGroup.failed') }}
      current={group}
      admin={isGroupAdmin(group)}
      signedIn={!!userId}
      send={async ({ name, description }) => {
        if (!userId) throw new Error(t('form.userNotFound'));
        await invoke('update_group', { groupId, requesterId: userId, name, description, iconUrl: null });
        void rereadGroups(qc);
      }}
      onDone={() => void navigate({ to: '/groups/$groupId', params: { groupId }, replace: true })}
    />
  );
});

// --- "/groups/$groupId/leave" ----------------------------------------------------------------

export const LeaveGroupPage = observer(function LeaveGroupPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  if (!group) return <PageFrame title={t('leaveGroup.title')}>{null}</PageFrame>;
  return (
    <ConfirmPage
      title={t('leaveGroup.title')}
      questionKey="leaveGroup.question"
      values={{ name: group.name }}
      consequence={t('leaveGroup.consequence')}
      confirm={t('leaveGroup.confirm')}
      busyText={t('leaveGroup.busy')}
      fallback={t('leaveGroup.failed')}
      onCancel={() => void navigate({ to: '/groups/$groupId', params: { groupId } })}
      onConfirm={async () => {
        await invoke('leave_group', { groupId, userId: userId ?? '' });
        appStore.selectGroup(null);
        appStore.selectChannel(null);
        void rereadGroups(qc);
        void navigate({ to: '/', replace: true });
      }}
    />
  );
});

// --- "/groups/$groupId/members" --------------------------------------------------------------

function InvitedSection({ groupId, userId, admin }: { groupId: string; userId: string; admin: boolean }) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const invites = useGroupInvites(groupId, userId);
  const [revoking, setRevoking] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (invites.isError)
    return (
      <section className="group-invited" data-testid="invited">
        <FormError message={errorMessage(invites.error)} />
      </section>
    );
  const list = invites.data ?? [];
  if (list.length === 0) return null;
  const date = (v: unknown) => {
    const ms = typeof v === 'number' ? v : Date.parse(String(v ?? ''));
    return Number.isNaN(ms) ? '' : new Date(ms).toLocaleDateString(currentLanguage());
  };
  return (
    <section className="group-invited" data-testid="invited">
      <h2>{t('members.invited')}</h2>
      {list.map((inv) => {
        const name = inv.invitee_preferred_name || inv.invitee_username || inv.invitee_id;
        return (
          <div key={inv.id} className="group-invited-row">
            <bdi>{name}</bdi>
            <span className="muted">
              {inv.inviter_username ? t('members.invitedBy', { name: inv.inviter_username, date: date(inv.created_at) }) : t('members.invitedAt', { date: date(inv.created_at) })}
            </span>
            {(admin || inv.inviter_id === userId) && (
              <Button
                size="sm"
                aria-label={t('members.revokeLabel', { name })}
                loading={revoking === inv.id}
                loadingText={t('members.revoking')}
                onClick={async () => {
                  setRevoking(inv.id);
                  setError(null);
                  try {
                    await invoke('revoke_group_invite', { inviteId: inv.id, groupId, userId });
                  } catch (e) {
                    console.error('[App] revoke_group_invite failed', e);
                    setError(t('members.revokeFailed'));
                  } finally {
                    setRevoking(null);
                    void qc.invalidateQueries({ queryKey: groupInvitesKey(groupId) });
                  }
                }}
              >
                {t('members.revoke')}
              </Button>
            )}
          </div>
        );
      })}
      <FormError message={error} />
    </section>
  );
}

export const MembersPage = observer(function MembersPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  const members = useGroupMembers(groupId, userId);
  const aliases = useGroupAliases(groupId, userId).data ?? {};
  const apps = useGroupApps(groupId, !!group && (members.data ?? []).some((m) => m.is_bot)).data ?? [];
  const [roleError, setRoleError] = useState<string | null>(null);
  const [switching, setSwitching] = useState<string | null>(null);
  if (!group) return <PageFrame title={t('members.title')}>{null}</PageFrame>;
  const admin = isGroupAdmin(group);
  const setRole = async (m: Member, makeAdmin: boolean) => {
    setSwitching(m.user_id);
    setRoleError(null);
    try {
      await invoke('set_member_role', { groupId, userId: m.user_id, role: makeAdmin ? 'admin' : 'member', requesterId: userId ?? '' });
      void qc.invalidateQueries({ queryKey: membersKey(groupId) });
    } catch (e) {
      setRoleError(errorMessage(e));
    } finally {
      setSwitching(null);
    }
  };
  const list = members.data ?? [];
  return (
    <PageFrame title={t('members.title')}>
      <div className="group-members" data-testid="members">
        <KeyboardList
          items={list}
          label={t('members.title')}
          loading={members.isLoading}
          emptyLabel={members.isError ? errorMessage(members.error) : t('members.empty')}
          itemKey={(m) => m.user_id}
          renderRow={(m) => {
            const row = memberRow(m, aliases[m.user_id], userId, admin);
            return (
              <span className="group-member" data-member={m.user_id}>
                <bdi className="group-member-name">{row.name}</bdi>
                {row.handle && <span className="muted"> @{row.handle}</span>}
                {row.isBot && <span className="group-chip">{t('members.bot')}</span>}
                {row.isBot && apps.some((a) => a.botUserId === m.user_id && a.development) && <span className="group-chip">{t('members.developmentBuild')}</span>}
                {row.isSelf && <span className="muted"> {t('members.you')}</span>}
              </span>
            );
          }}
          trailing={(m) => {
            const row = memberRow(m, aliases[m.user_id], userId, admin);
            return row.roleText !== null ? <span className="muted group-role">{row.roleText}</span> : null;
          }}
          controls={(m) =>
            memberRow(m, aliases[m.user_id], userId, admin).controls.map((control) => ({
              id: control,
              render: ({ ref, tabIndex }) => {
                if (control === 'adminSwitch')
                  return (
                    <label className="group-switch group-switch-inline">
                      <input
                        ref={ref as (el: HTMLInputElement | null) => void}
                        tabIndex={tabIndex}
                        type="checkbox"
                        role="switch"
                        checked={m.role === 'admin'}
                        disabled={switching !== null}
                        onChange={(e) => void setRole(m, e.target.checked)}
                        onClick={(e) => e.stopPropagation()}
                        onPointerDown={(e) => e.stopPropagation()}
                      />
                      <span>{t('members.adminSwitch')}</span>
                    </label>
                  );
                const to =
                  control === 'manageBot'
                    ? `/groups/${groupId}/bots/${m.user_id}`
                    : control === 'resetAlias'
                      ? `/groups/${groupId}/members/${m.user_id}/reset-alias`
                      : `/groups/${groupId}/members/${m.user_id}/kick`;
                return (
                  <button
                    type="button"
                    ref={ref as (el: HTMLButtonElement | null) => void}
                    tabIndex={tabIndex}
                    className={`btn btn-sm ${control === 'kick' ? 'btn-danger' : 'btn-secondary'}`}
                    onPointerDown={(e) => e.stopPropagation()}
                    onClick={(e) => {
                      e.stopPropagation();
                      void navigate({ to });
                    }}
                  >
                    {t(`members.${control}`)}
                  </button>
                );
              },
            }))
          }
          onEnter={(m) => m.user_id !== userId && void navigate({ to: `/groups/${groupId}/members/${m.user_id}` })}
          onClick={(m) => m.user_id !== userId && void navigate({ to: `/groups/${groupId}/members/${m.user_id}` })}
        />
        <FormError message={roleError} />
        {userId && <InvitedSection groupId={groupId} userId={userId} admin={admin} />}
      </div>
    </PageFrame>
  );
});

// --- kick and alias reset ----------------------------------------------------------------------

function useMember(groupId: string, memberId: string) {
  const userId = appStore.currentUser?.id;
  const members = useGroupMembers(groupId, userId).data ?? [];
  const aliases = useGroupAliases(groupId, userId).data ?? {};
  return { member: members.find((m) => m.user_id === memberId), alias: aliases[memberId], userId };
}

export const KickPage = observer(function KickPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId = '', userId: memberId = '' } = useRouteParams();
  const { member, userId } = useMember(groupId, memberId);
  const back = () => void navigate({ to: '/groups/$groupId/members', params: { groupId }, replace: true });
  return (
    <ConfirmPage
      title={t('kick.title')}
      questionKey="kick.question"
      values={{ name: member?.username || memberId }}
      consequence={t('kick.consequence')}
      confirm={t('kick.confirm')}
      busyText={t('kick.busy')}
      fallback={t('kick.failed')}
      onCancel={() => navigate({ to: '/groups/$groupId/members', params: { groupId } })}
      onConfirm={async () => {
        await invoke('remove_member_from_group', { groupId, userId: memberId, requesterId: userId ?? '' });
        void qc.invalidateQueries({ queryKey: membersKey(groupId) });
        void qc.invalidateQueries({ queryKey: groupsWithChannelsKey(userId) });
        back();
      }}
    />
  );
});

export const ResetAliasPage = observer(function ResetAliasPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId = '', userId: memberId = '' } = useRouteParams();
  const { member, alias, userId } = useMember(groupId, memberId);
  const name = member ? memberName(member, alias) : memberId;
  return (
    <ConfirmPage
      title={t('resetAlias.title')}
      questionKey="resetAlias.question"
      values={{ name, handle: member?.username || memberId }}
      consequence={t('resetAlias.consequence')}
      confirm={t('resetAlias.confirm')}
      busyText={t('resetAlias.busy')}
      fallback={t('resetAlias.failed')}
      onCancel={() => navigate({ to: '/groups/$groupId/members', params: { groupId } })}
      onConfirm={async () => {
        try {
          await invoke('reset_group_alias', { groupId, userId: memberId, requesterId: userId ?? '' });
        } catch (e) {
          console.error('[App] reset_group_alias failed', e);
          throw new Error(t('resetAlias.failed'));
        }
        void qc.invalidateQueries({ queryKey: ['groups', 'aliases'] });
        void qc.invalidateQueries({ queryKey: aliasesKey(groupId) });
        void navigate({ to: '/groups/$groupId/members', params: { groupId }, replace: true });
      }}
    />
  );
});
