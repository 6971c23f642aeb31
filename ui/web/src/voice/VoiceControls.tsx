// The voice controls shared by the stage's tray, the voice bar and the sidebar voice panel:
// mute, deafen and leave, worded by the microphone state.
import { useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { shortcutLabel } from '../layout/shortcuts';
import { voiceController } from './voiceSession';
import { micState } from './voiceModel';

export const useVoice = () => useSyncExternalStore(voiceController.subscribe, voiceController.getSnapshot);

export function MuteButton() {
  const { t } = useTranslation('voice');
  const v = useVoice();
  if (!v.micAvailable) {
    return (
      <button type="button" className="voice-control" disabled title={t('controls.noMicrophone')} aria-label={t('controls.noMicrophone')}>
        <Icon name="mic" size={16} />
      </button>
    );
  }
  const state = micState(v.gate);
  const combo = shortcutLabel('voice.pushToTalk');
  const pressed = v.gate.self_muted || v.gate.deafened;
  return (
    <button
      type="button"
      className={`voice-control${pressed ? ' is-pressed danger' : ''}`}
      aria-pressed={pressed}
      title={t(`controls.muteTitle.${state}`, { combo })}
      aria-label={t(`controls.muteLabel.${state}`, { combo })}
      data-mic-state={state}
      onClick={() => void voiceController.toggleMute()}
    >
      <Icon name="mic" size={16} />
    </button>
  );
}

export function DeafenButton() {
  const { t } = useTranslation('voice');
  const v = useVoice();
  const deafened = v.gate.deafened;
  return (
    <button
      type="button"
      className={`voice-control${deafened ? ' is-pressed danger' : ''}`}
      aria-pressed={deafened}
      title={deafened ? t('controls.undeafenTitle') : t('controls.deafenTitle')}
      aria-label={deafened ? t('controls.undeafen') : t('controls.deafen')}
      onClick={() => void voiceController.toggleDeafen()}
    >
      <Icon name="headphones" size={16} />
    </button>
  );
}

export function LeaveButton({ label }: { label?: string }) {
  const { t } = useTranslation('voice');
  return (
    <button type="button" className="voice-control danger" title={t('controls.leaveVoice')} aria-label={label ?? t('controls.leaveVoice')} onClick={() => voiceController.leave()}>
      <Icon name="x" size={16} />
    </button>
  );
}
