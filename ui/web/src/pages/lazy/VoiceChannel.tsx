// "/groups/$groupId/voice/$channelId": who is in a group's voice channel, joining it, and the
// stage while in it; administrators also rename or delete the channel from here.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { warmUpVoice } from '../../duties/voiceWarmUp';
import { isGroupAdmin, type Group } from '../../groups/model';
import { useGroupAliases } from '../../groups/queries';
import { useEscapeFirst } from '../../layout/shortcuts';
import { usePreferences } from '../../prefs/usePreferences';
import { groupsWithChannelsKey, useGroupsWithChannels } from '../../queries';
import { appStore } from '../../state/appStore';
import { useVoice } from '../../voice/VoiceControls';
import { VoiceStage } from '../../voice/VoiceStage';
import { voiceParticipantsQuery } from '../../voice/VoiceMembers';
import { voiceController } from '../../voice/voiceSession';

type Params = { groupId?: string; channelId?: string };

export default observer(function VoiceChannel(_: { title: string }) {
  const { t } = useTranslation('voice');
  const { groupId = '', channelId = '' } = useParams({ strict: false }) as Params;
  const navigate = useNavigate();
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId).data as Group[] | undefined;
  const group = groups?.find((g) => g.id === groupId);
  const channelName = group?.channels.find((c) => c.id === channelId)?.name ?? 'general';
  const aliases = useGroupAliases(groupId, userId).data;
  const voice = useVoice();
  const inCall = voice.phase !== 'idle' && voice.channelId === channelId;
  const listed = useQuery({ ...voiceParticipantsQuery(channelId), enabled: !inCall && !!channelId });
  const { preferences, isLoading } = usePreferences();

  // Not in the channel: warm the connection so a join is quick.
  useEffect(() => {
    if (inCall || !userId || !channelId) return;
    warmUpVoice(channelId, userId, appStore.username || userId);
  }, [inCall, userId, channelId]);

  // Auto-join once per visit when the preference asks for it.
  const autoJoined = useRef<string | null>(null);
  useEffect(() => {
    if (isLoading || !preferences?.auto_join_voice || inCall || autoJoined.current === channelId) return;
    autoJoined.current = channelId;
    voiceController.setIntent({ channelId, groupId });
  }, [isLoading, preferences?.auto_join_voice, inCall, channelId, groupId]);

  const [deleting, setDeleting] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => setDeleting(false), [channelId]);
  useEscapeFirst(() => setDeleting(false), deleting);
  const remove = async () => {
    if (!userId) return;
    setBusy(true);
    try {
      await invoke('delete_channel', { channelId, requesterId: userId });
      void qc.invalidateQueries({ queryKey: ['groups', 'channels', groupId] });
      void qc.invalidateQueries({ queryKey: groupsWithChannelsKey(userId) });
      void navigate({ to: '/groups/$groupId', params: { groupId } });
    } catch (e) {
      console.warn('[voice] delete_channel failed:', e);
    } finally {
      setBusy(false);
    }
  };

  const admin = isGroupAdmin(group);
  return (
    <VoiceStage
      mode="channel"
      title={channelName}
      channelId={channelId}
      observers={listed.data ?? []}
      nameOf={(id, name) => aliases?.[id]?.display_name || name}
      onJoin={() => voiceController.setIntent({ channelId, groupId })}
      onBack={() => void navigate({ to: '/groups/$groupId', params: { groupId } })}
      onSettings={() => void navigate({ to: '/voice-settings' })}
      headerButtons={
        admin ? (
          <>
            <Button size="sm" onClick={() => void navigate({ to: '/groups/$groupId/channels/$channelId/rename', params: { groupId, channelId } })}>
              {t('stage.renameChannel')}
            </Button>
            <Button size="sm" variant="danger" onClick={() => setDeleting(true)}>
              {t('stage.deleteChannel')}
            </Button>
          </>
        ) : null
      }
      footer={
        deleting ? (
          <footer className="voice-footer delete-bar" role="region" aria-label={t('stage.deleteHeading')}>
            <h2>{t('stage.deleteHeading')}</h2>
            <button type="button" aria-label={t('stage.cancelDelete')} onClick={() => setDeleting(false)}>
              ×
            </button>
            <p>{t('stage.deleteWarning')}</p>
            <Button variant="danger" loading={busy} loadingText={t('stage.deleting')} onClick={() => void remove()}>
              {t('stage.delete')}
            </Button>
          </footer>
        ) : undefined
      }
    />
  );
});
