// The account hub "/settings" and another user's profile "/user/$userId": who the user is,
// and what can be done with them (a direct message, a block, a report).
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Avatar } from '../../components/Avatar';
import { KeyboardMenu, type MenuItem } from '../../components/KeyboardMenu';
import { PageFrame } from '../../components/PageFrame';
import { dmConversationsKey, rereadAfterBlock } from '../../dms/queries';
import { currentLanguage } from '../../i18n/i18n';
import { LANGUAGES } from '../../i18n/languages';
import { Button } from '../../components/Button';
import { errorMessage } from '../../errors/describeError';
import { useGroupsWithChannels, useOwnProfile } from '../../queries';
import { appStore } from '../../state/appStore';
import type { AuditAnswer } from '../auditVerdict';
import { aliasChange, isValidAliasName, preparePicture, uploadAvatar, type PreparedPicture } from '../profilePicture';
import { AuditBadge } from './TransparencySections';
import { replaceIfUnchanged } from '../../groups/FormParts';

export interface ProfileRecord {
  id: string;
  username?: string | null;
  preferred_name?: string | null;
  avatar_url?: string | null;
  is_bot?: boolean;
}

/** The name a profile's headline shows: alias, else display name, else "@handle", else the fallback. */
export function profileHeadline(profile: ProfileRecord | null | undefined, alias: string | null | undefined, fallback: string): string {
  if (alias) return alias;
  if (profile?.preferred_name) return profile.preferred_name;
  if (profile?.username) return `@${profile.username}`;
  return fallback;
}

export const AccountHubPage = observer(function AccountHubPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const user = appStore.currentUser;
  const profile = useOwnProfile(user?.id).data;
  const username = appStore.username ?? user?.username ?? null;
  const name = profile?.preferred_name || (username ? `@${username}` : t('hub.account'));
  const language = LANGUAGES.find((l) => l.code === currentLanguage()) ?? LANGUAGES[0];
  const go = (to: string) => () => void navigate({ to });
  const entry = (id: string, to: string, description?: string): MenuItem => ({
    id,
    label: t(`hub.${id}.label`),
    description: description ?? t(`hub.${id}.description`),
    action: go(to),
  });
  const items: MenuItem[] = [
    entry('saved', '/saved'),
    entry('profile', '/user'),
    entry('security', '/security'),
    entry('preferences', '/preferences'),
    entry('language', '/preferences/language', language.name),
    entry('voice', '/voice-settings'),
    entry('shortcuts', '/shortcuts'),
    entry('diagnostics', '/diagnostics'),
    entry('openSource', '/open-source'),
  ];
  return (
    <PageFrame title={title}>
      <header className="profile-header" data-testid="hub-header">
        <Avatar avatarKey={appStore.userAvatarUrl} size={72} variant="profile" label={t('hub.avatar', { name })} letter={profile?.preferred_name || username} />
        <div>
          <div className="profile-name accent" data-testid="hub-name">
            {name}
          </div>
          {profile?.preferred_name && username && <div className="muted">@{username}</div>}
        </div>
      </header>
      <KeyboardMenu items={items} onEscape={go('/')} />
    </PageFrame>
  );
});

export const UserProfilePage = observer(function UserProfilePage({ title }: { title: string }) {
  const { t } = useTranslation('dms');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { userId } = useParams({ strict: false }) as { userId: string };
  const self = appStore.currentUser?.id;
  const profile = useQuery({
    queryKey: ['user', 'profile', userId],
    staleTime: 60_000,
    queryFn: async () => (await invoke<ProfileRecord | null>('get_user_profile', { userId })) ?? null,
  });
  const isSelf = userId === self;
  const audit = useQuery({
    queryKey: ['account-key-audit', userId],
    enabled: !isSelf,
    staleTime: 5 * 60_000,
    refetchOnWindowFocus: false,
    retry: false,
    queryFn: () => invoke<AuditAnswer | null>('audit_peer_account_key', { peerUserId: userId }),
  });
  const [running, setRunning] = useState<'dm' | 'block' | null>(null);
  const user = profile.data;
  const headline = profileHeadline(user, null, t('profile.user'));
  const back = () => void navigate({ to: '/dms' });

  const sendMessage = async () => {
    if (!user?.username || !self) return;
    setRunning('dm');
    try {
      const found = await invoke<ProfileRecord | null>('search_user_by_username', { username: user.username });
      if (!found) throw new Error(`User "${user.username}" not found`);
      const dm = await invoke<{ id: string }>('create_dm_channel', { creatorId: self, memberIds: [found.id] });
      void qc.invalidateQueries({ queryKey: dmConversationsKey(self) });
      void navigate({ to: '/dms/$conversationId', params: { conversationId: dm.id } });
    } catch (e) {
      console.error('Failed to start DM:', e);
    } finally {
      setRunning(null);
    }
  };
  const block = async () => {
    if (!self) return;
    setRunning('block');
    try {
      await invoke('block_user', { blockerId: self, blockedId: userId });
      rereadAfterBlock(qc, self);
      void navigate({ to: '/dms' });
    } catch (e) {
      console.error('Failed to block user:', e);
    } finally {
      setRunning(null);
    }
  };

  const goBack: MenuItem = { id: 'back', label: t('profile.back'), action: back };
  const items: MenuItem[] =
    isSelf || profile.isPending || !user
      ? [goBack]
      : [
          ...(!user.is_bot && user.username
            ? [{ id: 'message', label: t('profile.sendMessage'), disabled: running !== null, action: () => void sendMessage() }]
            : []),
          { id: 'block', label: t('profile.block'), disabled: running !== null, action: () => void block() },
          { id: 'report', label: t('profile.report'), action: () => void navigate({ to: '/report/$userId', params: { userId } }) },
          { id: 'sep', label: '', type: 'separator' },
          goBack,
        ];
  return (
    <PageFrame title={user ? profileHeadline(user, null, title) : title}>
      {profile.isPending ? (
        <p className="muted">{t('loading', { ns: 'common' })}</p>
      ) : !user ? (
        <p className="muted" data-testid="user-not-found">
          {t('profile.notFound')}
        </p>
      ) : (
        <header className="profile-header">
          <Avatar avatarKey={user.avatar_url} size={72} variant="profile" label={t('profile.avatar', { name: headline })} letter={headline.replace(/^@/, '')} />
          <div>
            <div className="profile-name" data-testid="profile-headline">
              {headline}
            </div>
            {user.preferred_name && user.username && <div className="muted">@{user.username}</div>}
            {user.is_bot && <span className="badge">{t('profile.bot')}</span>}
            {!isSelf && (
              <div className="muted" data-testid="audit-line">
                <AuditBadge audit={audit} />
              </div>
            )}
          </div>
        </header>
      )}
      <KeyboardMenu items={items} onEscape={back} />
    </PageFrame>
  );
});


export interface AliasRecord {
  group_id: string;
  display_name?: string | null;
  avatar_url?: string | null;
}

export const myAliasesKey = (userId: string | undefined) => ['groups', 'aliases', 'mine', userId];

export const AliasPage = observer(function AliasPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId } = useParams({ strict: false }) as { groupId: string };
  const self = appStore.currentUser?.id ?? '';
  const profile = useOwnProfile(self).data;
  const group = (useGroupsWithChannels(self).data ?? []).find((g) => g.id === groupId);
  const aliases = useQuery({
    queryKey: myAliasesKey(self),
    enabled: self !== '',
    staleTime: 30_000,
    queryFn: async () => {
      const list = await invoke<AliasRecord[]>('list_my_aliases', { userId: self });
      return Array.isArray(list) ? list : [];
    },
  });
  const alias = aliases.data?.find((a) => a.group_id === groupId) ?? null;
  const [name, setName] = useState('');
  const filled = useRef(false);
  useEffect(() => {
    if (filled.current || !aliases.data) return;
    filled.current = true;
    setName(replaceIfUnchanged('', alias?.display_name ?? ''));
  }, [aliases.data, alias]);
  const [picture, setPicture] = useState<PreparedPicture | null>(null);
  const [useMain, setUseMain] = useState(false);
  const [allGroups, setAllGroups] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ error: boolean; text: string } | null>(null);
  const mainName = profile?.preferred_name || appStore.username || appStore.currentUser?.username || '';
  const failed = (e: unknown) => setMessage({ error: true, text: errorMessage(e, t('alias.failed')) });

  const save = async () => {
    const trimmed = name.trim();
    if (trimmed !== '' && !isValidAliasName(trimmed)) return setMessage({ error: true, text: t('alias.rule') });
    setBusy(true);
    setMessage(null);
    try {
      let key: string | null = null;
      if (picture) key = await uploadAvatar(self, picture);
      const change = aliasChange({
        name,
        currentName: alias?.display_name ?? null,
        allGroups,
        newPictureKey: key,
        useMainPicture: useMain,
        hadPicture: !!alias?.avatar_url,
      });
      if (Object.keys(change).length > 0) {
        await invoke('set_group_alias', { userId: self, groupId: allGroups ? null : groupId, ...change });
        setPicture(null);
        setUseMain(false);
        void qc.invalidateQueries({ queryKey: ['groups', 'aliases'] });
      }
      setMessage({ error: false, text: t('alias.saved') });
    } catch (e) {
      failed(e);
    } finally {
      setBusy(false);
    }
  };
  const reset = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await invoke('reset_group_alias', { groupId, userId: self, requesterId: self });
      setName('');
      setPicture(null);
      void qc.invalidateQueries({ queryKey: ['groups', 'aliases'] });
      setMessage({ error: false, text: t('alias.saved') });
    } catch (e) {
      failed(e);
    } finally {
      setBusy(false);
    }
  };
  const choose = async (file: (Blob & { name: string }) | null) => {
    if (!file) return;
    const prepared = await preparePicture(file);
    if (typeof prepared === 'string') return setMessage({ error: true, text: t(`profile.photo.${prepared}`) });
    setPicture(prepared);
    setUseMain(false);
  };
  const shownKey = useMain ? appStore.userAvatarUrl : (alias?.avatar_url ?? appStore.userAvatarUrl);
  return (
    <PageFrame title={group ? t('alias.title', { group: group.name }) : title}>
      <div className="settings-page" data-testid="alias-page">
        <p className="muted">{t('alias.intro')}</p>
        <label>
          {t('alias.name')}
          <input value={name} placeholder={t('alias.placeholder', { name: mainName })} onChange={(e) => setName(e.target.value)} disabled={busy} />
        </label>
        <h3>{t('alias.picture')}</h3>
        <Avatar avatarKey={picture ? null : shownKey} size={56} variant="profile" letter={picture ? '✓' : mainName} />
        <input type="file" accept="image/*" aria-label={t('alias.choose')} disabled={busy} onChange={(e) => void choose(e.target.files?.[0] ?? null)} />
        {(alias?.avatar_url || picture) && !useMain && (
          <Button type="button" variant="ghost" disabled={busy} onClick={() => (setPicture(null), setUseMain(true))}>
            {t('alias.useMainPicture')}
          </Button>
        )}
        <label className="toggle-row">
          <input type="checkbox" role="switch" checked={allGroups} disabled={busy} onChange={(e) => setAllGroups(e.target.checked)} />
          <span>{t('alias.allGroups')}</span>
          <span className="muted">{t('alias.allGroupsHint')}</span>
        </label>
        {message && (
          <p className={message.error ? 'error' : 'muted'} data-testid="alias-message">
            {message.text}
          </p>
        )}
        <div className="row">
          <Button type="button" variant="primary" loading={busy} loadingText={t('alias.saving')} onClick={() => void save()}>
            {t('alias.save')}
          </Button>
          {alias && (
            <Button type="button" variant="secondary" disabled={busy} onClick={() => void reset()}>
              {t('alias.useMain')}
            </Button>
          )}
          <Button type="button" variant="ghost" disabled={busy} onClick={() => void navigate({ to: '/user' })}>
            {t('alias.back')}
          </Button>
        </div>
      </div>
    </PageFrame>
  );
});
