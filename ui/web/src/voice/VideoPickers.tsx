// The pickers the stage shows in place of its body: the screen-share source picker (displays
// and windows as cards, with the "Share sound" switch) and the camera picker. Escape cancels
// either. A pick moves the share or camera on to "starting" at once, which closes the picker.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../components/Button';
import { useEscapeFirst } from '../layout/shortcuts';
import { usePreferences } from '../prefs/usePreferences';
import { cancelCameraPicker, cancelSharePicker, pickCamera, pickShareSource } from '../video/videoActions';
import type { Camera, DisplaySource, WindowSource } from '../video/videoModel';
import { displaySize, windowCardText } from './videoStage';

const isMac = () => typeof document !== 'undefined' && document.documentElement.dataset.platform === 'macos';

function Card({ title, subtitle, thumbnail, onPick }: { title: string; subtitle: string | null; thumbnail?: string; onPick(): void }) {
  return (
    <button type="button" className="video-picker-card" onClick={onPick} data-testid="picker-card">
      <span className="video-picker-thumb">{thumbnail && <img src={thumbnail} alt="" />}</span>
      <bdi className="video-picker-card-title">{title}</bdi>
      {subtitle && <span className="video-picker-card-subtitle muted">{subtitle}</span>}
    </button>
  );
}

export function SourcePicker({ sources }: { sources: { displays: DisplaySource[]; windows: WindowSource[] } }) {
  const { t } = useTranslation('voice');
  const { preferences } = usePreferences();
  const [tab, setTab] = useState<'displays' | 'windows'>('displays');
  // The switch follows the saved default until the user touches it.
  const [touched, setTouched] = useState<boolean | null>(null);
  const withAudio = touched ?? preferences?.screen_share_audio ?? false;
  const cancel = () => void cancelSharePicker();
  useEscapeFirst(cancel);
  const pick = (kind: 'display' | 'window', id: string) => void pickShareSource({ kind, id }, withAudio);
  const cards =
    tab === 'displays'
      ? sources.displays.map((d) => (
          <Card key={d.id} title={d.name} subtitle={displaySize(d.width, d.height)} thumbnail={d.thumbnail_data_url} onPick={() => pick('display', d.id)} />
        ))
      : sources.windows.map((w) => {
          const text = windowCardText(w.title, w.app_name);
          return <Card key={w.id} title={text.title ?? t('picker.untitledWindow')} subtitle={text.subtitle} thumbnail={w.thumbnail_data_url} onPick={() => pick('window', w.id)} />;
        });
  return (
    <div className="video-picker" data-testid="share-picker">
      <header className="video-picker-header">
        <h2>{t('picker.shareTitle')}</h2>
        <div role="tablist" className="video-picker-tabs">
          {(['displays', 'windows'] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={tab === name} onClick={() => setTab(name)}>
              {t(`picker.${name}`)} [{sources[name].length}]
            </button>
          ))}
        </div>
        <label className="toggle-row video-picker-sound">
          <input type="checkbox" role="switch" checked={withAudio} onChange={(e) => setTouched(e.target.checked)} />
          <span>{t('picker.shareSound')}</span>
        </label>
        <Button variant="ghost" aria-label={t('picker.cancelShare')} onClick={cancel}>
          {t('picker.cancel')}
        </Button>
      </header>
      {withAudio && (
        <p className="muted video-picker-sound-lines">
          {isMac() ? t('picker.soundMac') : t('picker.soundEverything')} {t('picker.soundNoCall')}
        </p>
      )}
      {cards.length === 0 ? (
        <p className="voice-empty">{tab === 'displays' ? t('picker.noDisplays') : t('picker.noWindows')}</p>
      ) : (
        <div className="video-picker-grid" role="tabpanel">
          {cards}
        </div>
      )}
    </div>
  );
}

export function CameraPicker({ cameras }: { cameras: Camera[] }) {
  const { t } = useTranslation('voice');
  const cancel = () => void cancelCameraPicker();
  useEscapeFirst(cancel);
  return (
    <div className="video-picker" data-testid="camera-picker">
      <header className="video-picker-header">
        <h2>{t('picker.chooseCamera')}</h2>
        <Button variant="ghost" aria-label={t('picker.cancelCamera')} onClick={cancel}>
          {t('picker.cancel')}
        </Button>
      </header>
      <div className="video-picker-grid">
        {cameras.map((c) => (
          <Card key={c.id} title={c.name} subtitle={null} onPick={() => void pickCamera(c.id)} />
        ))}
      </div>
    </div>
  );
}
