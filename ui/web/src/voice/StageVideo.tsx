// The stage's video: a participant's screen or camera as a tile (the stream, the "LIVE" badge on
// the own previews, else its size and rate, and the buttons to spotlight it or view it full
// size), the spotlight layout and the full-size viewer.
import { useEffect, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { appStore } from '../state/appStore';
import { cameraClient } from '../video/cameraClient';
import { shareClient } from '../video/shareClient';
import { VideoTile } from '../video/VideoTile';
import { ShareSound } from './VideoControls';
import { streamLabel, type VideoTileSpec } from './videoStage';

/**
 * The rate a track arrives at, as the frame socket measures it; null before it is known. The
 * size shown is the track's own (announced again whenever it changes): the frames themselves may
 * arrive shrunk to the tile.
 */
export function useStreamRate(trackKey: string, kind: VideoTileSpec['kind']): number | null {
  const [fps, setFps] = useState<number | null>(null);
  useEffect(() => {
    setFps(null);
    const client = kind === 'camera' ? cameraClient : shareClient;
    return client.subscribeStats(trackKey, (s) => setFps(s.fps > 0 ? s.fps : null));
  }, [trackKey, kind]);
  return fps;
}

function StreamLabel({ spec }: { spec: VideoTileSpec }) {
  const fps = useStreamRate(spec.trackKey, spec.kind);
  return (
    <span className="video-tile-stats" data-testid="video-stats">
      {streamLabel(spec.height, fps)}
    </span>
  );
}

export function StageVideoTile({ spec, name, onSpotlight }: { spec: VideoTileSpec; name: string; onSpotlight(key: string): void }) {
  const { t } = useTranslation('voice');
  return (
    <div
      className="voice-tile video-stage-tile"
      data-testid="stage-video"
      data-kind={spec.kind}
      data-track-key={spec.trackKey}
      data-identity={spec.participant.identity}
      data-mirror={spec.mirror}
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onSpotlight(spec.key);
      }}
    >
      <VideoTile trackKey={spec.trackKey} width={spec.width} height={spec.height} preview={spec.preview} mirror={spec.mirror} className="video-stage-canvas" />
      {spec.preview ? (
        <span className="video-tile-badges">
          <span className="video-live-badge" data-testid="live-badge">
            {t('videoTile.live')}
          </span>
          {spec.kind === 'screen' && <ShareSound />}
        </span>
      ) : (
        <StreamLabel spec={spec} />
      )}
      <span className="voice-tile-corner voice-tile-name">
        <bdi>{name}</bdi>
      </span>
      <span className="video-tile-actions">
        <button type="button" className="voice-control" title={t('videoTile.openFullscreen')} aria-label={t('videoTile.openFullscreen')} onClick={() => appStore.setViewingScreenShareTrackKey(spec.trackKey)}>
          <Icon name="maximize" size={14} />
        </button>
        <button type="button" className="voice-control" title={t('videoTile.spotlight')} aria-label={t('videoTile.spotlight')} onClick={() => onSpotlight(spec.key)}>
          <Icon name="square" size={14} />
        </button>
      </span>
    </div>
  );
}

/** The chosen tile large, every other tile in a strip under it. */
export function SpotlightLayout({ main, strip }: { main: ReactNode | null; strip: ReactNode[] }) {
  const { t } = useTranslation('voice');
  return (
    <div className="video-spotlight" data-testid="spotlight">
      <div className="video-spotlight-main">{main ?? <p className="voice-empty">{t('videoTile.noActiveStream')}</p>}</div>
      {strip.length > 0 && <div className="video-spotlight-strip">{strip}</div>}
    </div>
  );
}

/** One stream over the whole stage; Escape (the layout's back key), the button or a double click close it. */
export function FullSizeViewer({ spec, name }: { spec: VideoTileSpec; name: string }) {
  const { t } = useTranslation('voice');
  const fps = useStreamRate(spec.trackKey, spec.kind);
  const close = () => appStore.setViewingScreenShareTrackKey(null);
  return (
    <div className="video-viewer" data-testid="video-viewer" data-track-key={spec.trackKey} onDoubleClick={close}>
      <div className="video-viewer-bar">
        <span>{t('videoTile.watching', { name: spec.participant.isLocal ? t('videoTile.you') : name })}</span>
        <span className="video-tile-stats" data-testid="viewer-stats">
          {streamLabel(spec.height, fps)}
        </span>
        <button type="button" className="voice-control" title={t('videoTile.closeStreamTitle')} aria-label={t('videoTile.closeStreamTitle')} onClick={close}>
          {t('videoTile.closeStream')}
        </button>
      </div>
      <VideoTile trackKey={spec.trackKey} width={spec.width} height={spec.height} preview={spec.preview} mirror={spec.mirror} className="video-viewer-canvas" />
    </div>
  );
}
