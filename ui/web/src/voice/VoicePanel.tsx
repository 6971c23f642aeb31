// The session kept at hand from every page: the sidebar's voice panel (modern skin) and the
// voice bar under the page (terminal skin). Both return to the session's page and carry the
// same controls, with the screen-share button (and in the bar the camera and who is sharing).
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { appStore } from '../state/appStore';
import { DeafenButton, LeaveButton, MuteButton, useVoice } from './VoiceControls';
import { callIdOfVoiceState } from './calls';
import { onePerUser } from './stage';
import { CameraButton, ShareButton, ShareSound, SharingLine } from './VideoControls';
import { voiceController } from './voiceSession';

/** The session's channel: its name and its group, or none for a call or an unknown channel. */
function sessionChannel(channelId: string | null) {
  for (const g of appStore.groups) {
    const c = appStore.channels[g.id]?.find((x) => x.id === channelId);
    if (c) return { groupId: g.id, name: c.name };
  }
  return null;
}

function useSessionTarget() {
  const { t } = useTranslation('voice');
  const navigate = useNavigate();
  const v = useVoice();
  const callId = callIdOfVoiceState({ kind: v.phase, channelId: v.channelId ?? undefined });
  const channel = callId ? null : sessionChannel(v.channelId);
  const name = callId ? t('nav:voicePanel.call') : channel?.name ?? t('nav:voicePanel.voice');
  const title = callId ? t('controls.returnToCall') : t('controls.goToChannel', { name });
  const go = () => {
    if (callId) void navigate({ to: '/call/$callId', params: { callId } });
    else if (channel && v.channelId) void navigate({ to: '/groups/$groupId/voice/$channelId', params: { groupId: channel.groupId, channelId: v.channelId } });
  };
  return { v, name, title, go };
}

function Quality() {
  const { t } = useTranslation('voice');
  const v = useVoice();
  const local = v.participants.find((p) => p.isLocal);
  return <span className="voice-quality">{t('tile.connection', { quality: t(`tile.quality.${local?.connectionQuality ?? 'unknown'}`) })}</span>;
}

export const VoicePanel = observer(function VoicePanel() {
  const { t } = useTranslation('voice');
  const { v, name, title, go } = useSessionTarget();
  if (v.phase !== 'joined') return null;
  return (
    <div className="voice-panel" data-testid="voice-panel">
      <Icon name="volume" size={14} />
      <button type="button" className="voice-panel-return" title={title} aria-label={title} onClick={go}>
        <span className={v.reconnecting ? 'warning' : 'success'}>{v.reconnecting ? t('stage.reconnecting') : t('controls.connected')}</span>
        <bdi className="voice-panel-channel">{name}</bdi>
      </button>
      <Quality />
      <MuteButton />
      <DeafenButton />
      <ShareButton place="panel" />
      <button type="button" className="voice-control danger" onClick={() => voiceController.leave()}>
        {t('controls.disconnect')}
      </button>
    </div>
  );
});

export const VoiceBar = observer(function VoiceBar() {
  const { t } = useTranslation('voice');
  const navigate = useNavigate();
  const { v, name, title, go } = useSessionTarget();
  if (v.phase !== 'joined') return null;
  const count = onePerUser(v.participants).length;
  const speaker = v.participants.find((p) => !p.isLocal && p.audio.kind === 'speaking');
  return (
    <div className="voice-bar" data-testid="voice-bar">
      <button type="button" className="voice-bar-channel" title={title} aria-label={title} onClick={go}>
        <bdi>{name}</bdi>
      </button>
      <MuteButton />
      <DeafenButton />
      <ShareButton place="bar" />
      <ShareSound quietWhenOff />
      <CameraButton place="bar" />
      <LeaveButton />
      {v.reconnecting ? <span className="warning">{t('stage.reconnecting')}</span> : <Quality />}
      <span>{t('controls.participant', { count })}</span>
      <SharingLine participants={onePerUser(v.participants)} />
      {speaker && <span className="voice-bar-speaker">{t('controls.activeSpeaker', { name: speaker.name })}</span>}
      <button type="button" className="voice-control" title={t('controls.voiceSettings')} aria-label={t('controls.voiceSettings')} onClick={() => void navigate({ to: '/voice-settings' })}>
        <Icon name="settings" size={14} />
      </button>
    </div>
  );
});
