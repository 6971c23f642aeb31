// The channel pages: the channel page's header (mute, rename, delete), creating a channel and
// renaming one. The channel's messages are the conversation view's.
import { useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { PageFrame } from '../../components/PageFrame';
import { FormError, MessagePage, NewEntryFields, Switch, failureText, useNewEntryText } from '../../groups/FormParts';
import { finalSlug, isGroupAdmin, newChannelProblem, type Channel } from '../../groups/model';
import { mutedKey, rereadGroups, useGroup, useMutedChannels } from '../../groups/queries';
import { ConversationView } from '../../conversation/ConversationView';
import { useChannelPeople } from '../../conversation/people';
import { PinsButton } from '../../conversation/PinsButton';
import { appStore } from '../../state/appStore';
import { RenameForm } from './GroupPages';

type Params = { groupId?: string; channelId?: string };
const useRouteParams = () => useParams({ strict: false }) as Params;

// --- "/groups/$groupId/channels/new" -------------------------------------------------------------

export const NewChannelPage = observer(function NewChannelPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const groupId = appStore.selectedGroupId;
  const { group } = useGroup(userId, groupId ?? '');
  const categoryId = appStore.newChannelCategoryId;
  const category = group?.categories.find((k) => k.id === categoryId) ?? null;
  const [entry, setEntry] = useNewEntryText();
  const { name, slug, slugEdited, description } = entry;
  const [voice, setVoice] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const title = t('newChannel.title');
  if (!appStore.currentUser) return <MessagePage title={title} message={t('form.signIn')} />;
  if (!groupId)
    return (
      <MessagePage title={title} message={t('newChannel.noGroup')}>
        <div>
          <Button onClick={() => void navigate({ to: '/' })}>{t('newChannel.goHome')}</Button>
        </div>
      </MessagePage>
    );

  const knownSlugs = Object.fromEntries((appStore.channels[groupId] ?? []).map((c) => [c.id, c.slug]));
  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const problem = newChannelProblem({ name, slug, slugEdited, userId, group, knownSlugs });
    if (problem) {
      setError(t(problem.key, problem.values));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const created = await invoke<{ id: string; group_id: string; name: string; channel_type: string }>('create_channel', {
        groupId,
        name: name.trim(),
        description: description.trim() === '' ? null : description.trim(),
        channelType: voice ? 'voice' : 'text',
        creatorId: userId!,
        categoryId: category?.id ?? null,
      });
      appStore.addChannel(groupId, {
        id: created.id,
        group_id: groupId,
        name: created.name ?? name.trim(),
        slug: finalSlug(name, slug, slugEdited),
        kind: voice ? 'voice' : 'text',
        category_id: category?.id ?? null,
      });
      appStore.selectChannel(created.id);
      void rereadGroups(qc);
      if (voice) void navigate({ to: '/groups/$groupId', params: { groupId }, replace: true });
      else void navigate({ to: '/groups/$groupId/channels/$channelId', params: { groupId, channelId: created.id }, replace: true });
    } catch (err) {
      setError(failureText(err, t('newChannel.failed')));
      setBusy(false);
    }
  };

  return (
    <PageFrame title={title}>
      <form className="form-page" data-testid="new-channel" onSubmit={(e) => void submit(e)} noValidate>
        {category && <p className="muted">{t('newChannel.inCategory', { name: category.name })}</p>}
        <NewEntryFields
          text={entry}
          onChange={setEntry}
          nameLabel={t('newChannel.name')}
          namePlaceholder={t('newChannel.namePlaceholder')}
          slugPlaceholder={t('newChannel.slugPlaceholder')}
          descriptionLines={2}
        />
        <Switch name="voice" label={t('newChannel.voice')} description={t('newChannel.voiceDescription')} checked={voice} onChange={setVoice} />
        <FormError message={error} />
        <div className="group-actions">
          <Button type="submit" variant="primary" loading={busy} loadingText={t('newChannel.busy')}>
            {t('newChannel.submit')}
          </Button>
        </div>
      </form>
    </PageFrame>
  );
});

// --- "/groups/$groupId/channels/$channelId/rename" ---------------------------------------------

export const RenameChannelPage = observer(function RenameChannelPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { groupId = '', channelId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  const channel = group?.channels.find((c) => c.id === channelId);
  return (
    <RenameForm
      texts={{
        title: t('renameChannel.title'),
        name: t('renameChannel.name'),
        namePlaceholder: t('renameChannel.namePlaceholder'),
        notFound: t('renameChannel.notFound'),
        failed: t('renameChannel.failed'),
      }}
      current={channel}
      admin={isGroupAdmin(group)}
      signedIn={!!userId}
      send={async ({ name, description }) => {
        if (!userId) throw new Error(t('form.userNotFound'));
        await invoke('update_channel', { channelId, requesterId: userId, name, description });
        void rereadGroups(qc);
      }}
      onDone={() =>
        void navigate({
          to: channel?.channel_type === 'voice' ? '/groups/$groupId/voice/$channelId' : '/groups/$groupId/channels/$channelId',
          params: { groupId, channelId },
          replace: true,
        })
      }
    />
  );
});

// --- "/groups/$groupId/channels/$channelId" ---------------------------------------------------

/** The mute button: the muted set changes at once, is put back on failure, and is re-read. */
export function MuteButton({ channelId, userId }: { channelId: string; userId: string }) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const muted = useMutedChannels(userId).data?.has(channelId) ?? false;
  const [running, setRunning] = useState(false);
  const label = muted ? t('channel.unmute') : t('channel.mute');
  const toggle = async () => {
    const key = mutedKey(userId);
    const before = qc.getQueryData<Set<string>>(key);
    const next = new Set(before ?? []);
    if (muted) next.delete(channelId);
    else next.add(channelId);
    qc.setQueryData(key, next);
    setRunning(true);
    try {
      await invoke('set_channel_muted', { userId, channelId, muted: !muted });
    } catch (e) {
      console.error('[App] set_channel_muted failed', e);
      qc.setQueryData(key, before);
    } finally {
      setRunning(false);
      void qc.invalidateQueries({ queryKey: key });
    }
  };
  return (
    <Button size="sm" aria-pressed={muted} title={`${label}. ${t('channel.muteHint')}`} disabled={running} onClick={() => void toggle()}>
      {label}
    </Button>
  );
}

/** The bar that stands in for the composer while a delete of the channel waits for confirmation. */
function DeleteChannelBar({ channel, userId, groupId }: { channel: Channel; userId: string; groupId: string }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) appStore.setPendingDeleteChannelId(null);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [busy]);
  const confirm = async () => {
    setBusy(true);
    try {
      await invoke('delete_channel', { channelId: channel.id, requesterId: userId });
      appStore.setPendingDeleteChannelId(null);
      appStore.selectChannel(null);
      void rereadGroups(qc);
      void navigate({ to: '/groups/$groupId', params: { groupId }, replace: true });
    } catch (e) {
      console.error('Failed to delete channel:', e);
      setBusy(false);
    }
  };
  return (
    <div className="channel-delete-bar" role="alertdialog" data-testid="delete-channel-bar">
      <strong className="danger">{t('channel.deleteBarTitle')}</strong>
      <p>{t('channel.deleteBarBody')}</p>
      <div className="group-actions">
        <Button variant="ghost" disabled={busy} onClick={() => appStore.setPendingDeleteChannelId(null)}>
          {t('channel.cancelDelete')}
        </Button>
        <Button variant="danger" loading={busy} loadingText={t('channel.deleting')} onClick={() => void confirm()}>
          {t('channel.confirmDelete')}
        </Button>
      </div>
    </div>
  );
}

export const ChannelPage = observer(function ChannelPage() {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const { groupId = '', channelId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  const channel = group?.channels.find((c) => c.id === channelId);

  // Opening the page selects its group and channel and marks the channel read; leaving it
  // cancels a delete that waits for confirmation.
  useEffect(() => {
    appStore.selectGroup(groupId);
    appStore.selectChannel(channelId);
    appStore.markRead(channelId);
    if (userId)
      invoke('mark_conversation_read', { conversationId: channelId, userId }).catch((e) => console.warn('[App] mark_conversation_read failed', e));
    return () => {
      if (appStore.pendingDeleteChannelId === channelId) appStore.setPendingDeleteChannelId(null);
    };
  }, [groupId, channelId, userId]);

  const admin = isGroupAdmin(group);
  const { people, adminIds } = useChannelPeople(groupId, userId);
  const deleting = appStore.pendingDeleteChannelId === channelId;
  return (
    <section className="page-frame channel-page" data-testid="channel-page">
      <header className="page-header channel-header">
        <Icon name="hash" size={16} />
        <h1 className="page-title">
          <bdi>{channel?.name || t('channel.fallbackTitle')}</bdi>
        </h1>
        <div className="channel-header-actions">
          <PinsButton />
          {userId && <MuteButton channelId={channelId} userId={userId} />}
          {admin && !deleting && (
            <>
              <Button size="sm" onClick={() => void navigate({ to: '/groups/$groupId/channels/$channelId/rename', params: { groupId, channelId } })}>
                {t('channel.rename')}
              </Button>
              <Button size="sm" variant="danger" onClick={() => appStore.setPendingDeleteChannelId(channelId)}>
                {t('channel.delete')}
              </Button>
            </>
          )}
        </div>
      </header>
      {channel?.description && <p className="muted channel-description">{channel.description}</p>}
      <div className="page-body channel-log">
        <ConversationView
          target={{ kind: 'channel', groupId, channelId, conversationId: channelId }}
          people={people}
          adminIds={adminIds}
          viewerIsAdmin={admin}
          creatorId={group?.created_by ?? null}
        />
      </div>
      {deleting && channel && userId && <DeleteChannelBar channel={channel} userId={userId} groupId={groupId} />}
    </section>
  );
});
