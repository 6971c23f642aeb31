// The screen-share and camera buttons of the stage's tray, the voice bar and the sidebar panel,
// worded by the share and camera sub-states, with the share's sound indicator and the bar's
// line on who else is sharing.
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { appStore } from '../state/appStore';
import { toggleCamera, toggleScreenShare } from '../video/videoActions';
import { cameraBusy, IDLE_CAMERA, IDLE_SHARE, shareBusy, type CameraState, type ShareState } from '../video/videoModel';
import { cameraButtonWords, cameraDanger, sharingOthers, shareButtonWords, shareDanger, type ButtonPlace } from './videoStage';
import type { Participant } from './voiceModel';

/** The share and camera sub-states of the joined session; idle outside one. */
export function sessionVideo(): { share: ShareState; camera: CameraState } {
  const v = appStore.voiceState;
  return v.kind === 'joined' ? { share: v.share, camera: v.camera } : { share: IDLE_SHARE, camera: IDLE_CAMERA };
}

export const ShareButton = observer(function ShareButton({ place }: { place: ButtonPlace }) {
  const { t } = useTranslation('voice');
  const { share } = sessionVideo();
  const words = shareButtonWords(share, place);
  // The bar warns in the danger colour for any share under way; the tray marks a running one.
  const danger = place === 'bar' ? shareDanger(share) : share.kind === 'active';
  return (
    <button
      type="button"
      className={`voice-control${danger ? ' danger' : ''}${share.kind === 'active' ? ' is-pressed' : ''}`}
      title={t(words.titleKey)}
      aria-label={t(words.labelKey ?? words.titleKey)}
      aria-busy={shareBusy(share)}
      aria-pressed={share.kind === 'active'}
      data-share-state={share.kind}
      onClick={() => void toggleScreenShare()}
    >
      <Icon name="monitor" size={16} />
    </button>
  );
});

export const CameraButton = observer(function CameraButton({ place }: { place: ButtonPlace }) {
  const { t } = useTranslation('voice');
  const { camera } = sessionVideo();
  const words = cameraButtonWords(camera);
  const danger = place === 'bar' ? cameraDanger(camera) : false;
  return (
    <button
      type="button"
      className={`voice-control${danger ? ' danger' : ''}${camera.kind === 'active' ? ' is-pressed' : ''}`}
      title={t(words.titleKey)}
      aria-label={t(words.labelKey ?? words.titleKey)}
      aria-busy={cameraBusy(camera)}
      aria-pressed={camera.kind === 'active'}
      data-camera-state={camera.kind}
      onClick={() => void toggleCamera()}
    >
      <Icon name="video" size={16} />
    </button>
  );
});

/** The own share's sound: live, starting, or not shared (with the reason). Nothing without a share. */
export const ShareSound = observer(function ShareSound({ quietWhenOff }: { quietWhenOff?: boolean }) {
  const { t } = useTranslation('voice');
  const { share } = sessionVideo();
  if (share.kind !== 'active') return null;
  const audio = share.audio;
  if (audio.kind === 'off' && quietWhenOff) return null;
  const text = audio.kind === 'unavailable' ? t('video.sound.unavailable', { reason: audio.reason }) : t(`video.sound.${audio.kind}`);
  return (
    <span className={`voice-share-sound is-${audio.kind}`} data-testid="share-sound" data-sound={audio.kind} title={text}>
      {text}
    </span>
  );
});

/** "alice is sharing their screen", or how many are, with everyone named in the tooltip. */
export function SharingLine({ participants }: { participants: Participant[] }) {
  const { t } = useTranslation('voice');
  const sharing = sharingOthers(participants);
  if (sharing.length === 0) return null;
  const names = sharing.map((p) => p.name);
  const text = sharing.length === 1 ? t('video.sharingOne', { name: names[0] }) : t('video.sharingCount', { count: sharing.length });
  return (
    <span className="voice-bar-sharing" title={names.join(', ')}>
      {text}
    </span>
  );
}
