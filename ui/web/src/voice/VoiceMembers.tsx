// Who is in a voice channel, listed under its entry in the sidebar: the session's own
// participants when this device is in it, else the channel's listed participants.
import { useQuery } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { invoke } from '../bridge/bridge';
import { Avatar } from '../components/Avatar';
import { Icon } from '../components/Icon';
import { membersByUser } from './stage';
import { useVoice } from './VoiceControls';
import type { Participant } from './voiceModel';

/** The listed participants of a channel, as participants without audio or video. */
export const listedParticipants = (list: unknown): Participant[] =>
  (Array.isArray(list) ? list : [])
    .filter((e): e is { identity: string; name?: unknown; avatar_url?: unknown } => typeof e?.identity === 'string')
    .map((e) => ({
      identity: e.identity,
      name: typeof e.name === 'string' && e.name ? e.name : e.identity,
      audio: { kind: 'idle' },
      video: { kind: 'none' },
      isLocal: false,
      avatarKey: typeof e.avatar_url === 'string' ? e.avatar_url : null,
    }));

export const voiceParticipantsQuery = (channelId: string) => ({
  queryKey: ['voice-participants', channelId],
  queryFn: async () => listedParticipants(await invoke('list_voice_participants', { channelId })),
});

export const VoiceMembers = observer(function VoiceMembers({ channelId, nameOf }: { channelId: string; nameOf?(userId: string, name: string): string }) {
  const { t } = useTranslation('voice');
  const v = useVoice();
  const here = v.channelId === channelId && v.phase === 'joined';
  const listed = useQuery({ ...voiceParticipantsQuery(channelId), enabled: !here, retry: false });
  const rows = membersByUser(here ? v.participants : listed.data ?? []);
  if (rows.length === 0) return null;
  return (
    <ul className="voice-members" aria-label={t('members.label')} data-testid={`voice-members-${channelId}`}>
      {rows.map((r) => {
        const name = nameOf ? nameOf(r.userId, r.name) : r.name;
        return (
          <li key={r.userId} className={`voice-member${r.speaking ? ' is-speaking' : ''}`}>
            <Avatar avatarKey={r.avatarKey} size={16} letter={name} userId={r.userId} label={name} />
            <bdi>{name}</bdi>
            {r.sharing && <span title={t('members.sharing')} aria-label={t('members.sharing')}><Icon name="panel" size={12} /></span>}
            {r.muted && <span title={t('members.muted')} aria-label={t('members.muted')}><Icon name="mic" size={12} className="is-muted" /></span>}
          </li>
        );
      })}
    </ul>
  );
});
