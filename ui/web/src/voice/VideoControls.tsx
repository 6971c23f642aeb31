// The screen-share and camera buttons of the stage's tray, the voice bar and the sidebar panel,
// worded by the share and camera sub-states, with the share's sound indicator and the bar's
// line on who else is sharing.
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { appStore } from '../state/appStore';
import { toggleCamera, toggleScreenShare } from '../video/videoActions';
import { cameraBusy, IDLE_CAMERA, IDLE_SHARE, shareBusy, type CameraState, type ShareState } from '../video/videoModel';
import { cameraButtonWords, cameraDanger, sharingOthers, shareButtonWords, shareDanger, type ButtonPlace, type ButtonWords } from './videoStage';
import type { Participant } from './voiceModel';

/** The share and camera sub-states of the joined session; idle outside one. */
export function sessionVideo(): { share: ShareState; camera: CameraState } {
  const v = appStore.voiceState;
  return v.kind === 'joined' ? { share: v.share, camera: v.camera } : { share: IDLE_SHARE, camera: IDLE_CAMERA };
}

interface VideoToggleProps {
  kind: 'share' | 'camera';
  state: ShareState | CameraState;
  words: ButtonWords;
  danger: boolean;
  busy: boolean;
  icon: string;
  onClick(): void;
}

/** A share or camera button: pressed while it sends, its state named in `data-<kind>-state`. */
function VideoToggleButton({ kind, state, words, danger, busy, icon, onClick }: VideoToggleProps) {
  const { t } = useTranslation('voice');
  const active = state.kind === 'active';
  return (
    <button
      type="button"
      className={`voice-control${danger ? ' danger' : ''}${active ? ' is-pressed' : ''}`}
      title={t(words.titleKey)}
      aria-label={t(words.labelKey ?? words.titleKey)}
      aria-busy={busy}
      aria-pressed={active}
      {...{ [`data-${kind}-state`]: state.kind }}
      onClick={onClick}
    >
      <Icon name={icon} size={16} />
    </button>
  );
}

export const ShareButton = observer(function ShareButton({ place }: { place: ButtonPlace }) {
  const { share } = sessionVideo();
  return (
    <VideoToggleButton
      kind="share"
      state={share}
      words={shareButtonWords(share, place)}
      danger={shareDanger(share, place)}
      busy={shareBusy(share)}
      icon="monitor"
      onClick={() => void toggleScreenShare()}
    />
  );
});

export const CameraButton = observer(function CameraButton({ place }: { place: ButtonPlace }) {
  const { camera } = sessionVideo();
  return (
    <VideoToggleButton
      kind="camera"
      state={camera}
      words={cameraButtonWords(camera)}
      danger={cameraDanger(camera, place)}
      busy={cameraBusy(camera)}
      icon="video"
      onClick={() => void toggleCamera()}
    />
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
