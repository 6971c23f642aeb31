// The voice stage drawn by the voice channel page and the call page: the header, the notices,
// the observers before joining, the pickers, the grid of audio and video tiles (audio tiles with
// their level meters and volume sliders), the spotlight, the full-size viewer, and the footer
// with the controls and the resolution panel. The meters are fed straight from the band
// levels, outside rendering, so 20 updates a second redraw three bars and nothing else.
import { observer } from 'mobx-react-lite';
import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { invoke } from '../bridge/bridge';
import { Avatar } from '../components/Avatar';
import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { usePreferences } from '../prefs/usePreferences';
import { appStore } from '../state/appStore';
import { ResolutionPicker } from './ResolutionPicker';
import { FullSizeViewer, SpotlightLayout, StageVideoTile } from './StageVideo';
import { CameraButton, sessionVideo, ShareButton } from './VideoControls';
import { CameraPicker, SourcePicker } from './VideoPickers';
import { spotlightTile, videoTiles, type VideoTileSpec } from './videoStage';
import { fillingGrid, GRID_GAP, meterLevel, onePerUser, tileNames, volumesAfterRelease } from './stage';
import { DeafenButton, MuteButton, useVoice } from './VoiceControls';
import { userIdOfIdentity, type Participant } from './voiceModel';
import { voiceController } from './voiceSession';

const TALKING_WHILE_MUTED_MS = 1_500;
const SPEAKING_ANNOUNCE_SPACING_MS = 2_000;

function LevelMeter({ userId, onLoud }: { userId: string; onLoud?: () => void }) {
  const bars = useRef<Array<HTMLSpanElement | null>>([]);
  useEffect(
    () =>
      voiceController.onBands(userId, (bands) => {
        for (let i = 0; i < 3; i++) {
          const bar = bars.current[i];
          if (bar) bar.style.transform = `scaleY(${meterLevel(bands[i])})`;
        }
        if (onLoud && bands.some((b) => b >= 0.25)) onLoud();
      }),
    [userId, onLoud],
  );
  return (
    <span className="voice-meter" aria-hidden="true">
      {[0, 1, 2].map((i) => (
        <span key={i} className="voice-meter-bar" ref={(el) => void (bars.current[i] = el)} style={{ transform: 'scaleY(0.08)' }} />
      ))}
    </span>
  );
}

function VolumeSlider({ userId, name }: { userId: string; name: string }) {
  const { t } = useTranslation('voice');
  const { preferences, save } = usePreferences();
  const saved = preferences?.user_volumes?.[userId];
  const [value, setValue] = useState(typeof saved === 'number' ? saved : 1);
  const dirty = useRef(false);
  const release = () => {
    if (!dirty.current) return;
    dirty.current = false;
    save({ user_volumes: volumesAfterRelease(preferences?.user_volumes ?? null, userId, value) });
  };
  return (
    <input
      type="range"
      className="voice-volume"
      min={0}
      max={2}
      step={0.05}
      value={value}
      aria-label={t('tile.volume', { name })}
      onChange={(e) => {
        const volume = Number(e.target.value);
        setValue(volume);
        dirty.current = true;
        invoke('set_remote_user_volume', { userId, volume }).catch((err) => console.warn('[voice] set_remote_user_volume failed:', err));
      }}
      onPointerUp={release}
      onKeyUp={release}
      onBlur={release}
    />
  );
}

function AudioTile({ p, name, reconnecting, joining }: { p: Participant; name: string; reconnecting: boolean; joining: boolean }) {
  const { t } = useTranslation('voice');
  const userId = userIdOfIdentity(p.identity);
  const muted = p.audio.kind === 'muted';
  const speaking = p.audio.kind === 'speaking';
  const [talkingMuted, setTalkingMuted] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onLoud = p.isLocal && muted ? () => {
    setTalkingMuted(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setTalkingMuted(false), TALKING_WHILE_MUTED_MS);
  } : undefined;
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const connection = p.isLocal && joining ? t('tile.connecting') : reconnecting && p.isLocal ? t('tile.reconnecting') : t('tile.connection', { quality: t(`tile.quality.${p.connectionQuality ?? 'unknown'}`) });
  return (
    <div
      className={`voice-tile audio-tile${speaking ? ' is-speaking' : ''}${muted ? ' is-muted' : ''}${talkingMuted ? ' is-talking-muted' : ''}`}
      data-testid="voice-tile"
      data-identity={p.identity}
      tabIndex={-1}
    >
      {/* Three bands, so the labels never lie over the picture or each other: the connection
          above, the picture with its meter and hint, the name and the volume below. */}
      <div className="voice-tile-top">
        <span className="voice-tile-corner voice-tile-quality">{connection}</span>
      </div>
      <div className="voice-tile-centre">
        <Avatar avatarKey={p.avatarKey} size={60} label={name} letter={name} userId={userId} />
        <LevelMeter userId={userId} onLoud={onLoud} />
        {p.isLocal && muted && <span className="voice-tile-hint">{t('stage.youreMuted')}</span>}
      </div>
      <div className="voice-tile-bottom">
        <span className="voice-tile-corner voice-tile-name">
          <span className="voice-tile-mic">{muted ? t('tile.muted') : speaking ? t('tile.speaking') : t('tile.micOn')}</span>
          <bdi>{name}</bdi>
        </span>
        {!p.isLocal && <VolumeSlider userId={userId} name={name} />}
      </div>
    </div>
  );
}

interface TileCell {
  key: string;
  node: ReactNode;
}

/** Each participant's video tiles, or its audio tile when it sends no video. */
function tileCells(
  tiles: Participant[],
  names: string[],
  videos: VideoTileSpec[],
  audio: (p: Participant, name: string) => ReactNode,
  video: (spec: VideoTileSpec, name: string) => ReactNode,
): TileCell[] {
  return tiles.flatMap((p, i) => {
    const own = videos.filter((v) => v.participant.identity === p.identity);
    return own.length > 0 ? own.map((v) => ({ key: v.key, node: video(v, names[i]) })) : [{ key: p.identity, node: audio(p, names[i]) }];
  });
}

const CELL_SELECTOR = '[data-testid="voice-tile"], [data-testid="stage-video"]';

// The grid fills the stage, with video or without: its tiles as large as the stage allows. Voice
// tiles kept to the plain grid's small cells sat at the top of an empty stage.
function TileGrid({ cells, emptyText }: { cells: TileCell[]; emptyText: string }) {
  const box = useRef<HTMLDivElement | null>(null);
  const [size, setSize] = useState({ width: 800, height: 0 });
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth || 800, height: el.clientHeight });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const { width, height } = size;
  const layout = fillingGrid(width, height, cells.length);
  const columns = layout.columns;
  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const shown = Array.from(box.current?.querySelectorAll<HTMLElement>(CELL_SELECTOR) ?? []);
    const at = shown.indexOf(document.activeElement as HTMLElement);
    const moves: Record<string, number> = { ArrowLeft: at - 1, ArrowRight: at + 1, ArrowUp: at - columns, ArrowDown: at + columns, Home: 0, End: shown.length - 1 };
    if (!(e.key in moves) || shown.length === 0) return;
    e.preventDefault();
    shown[Math.min(shown.length - 1, Math.max(0, moves[e.key]))]?.focus();
  };
  return (
    <div className="voice-grid-box is-filling" ref={box}>
      {cells.length === 0 ? (
        <p className="voice-empty">{emptyText}</p>
      ) : (
        <div className="voice-grid" role="grid" data-columns={columns} style={{ gridTemplateColumns: `repeat(${columns}, ${layout.cell}px)`, gap: GRID_GAP }} onKeyDown={onKeyDown}>
          {cells.map((c) => (
            <Fragment key={c.key}>{c.node}</Fragment>
          ))}
        </div>
      )}
    </div>
  );
}

/** Says who started speaking, at most once every 2 s. */
function SpeakingAnnouncer({ tiles }: { tiles: Participant[] }) {
  const { t } = useTranslation('voice');
  const [said, setSaid] = useState('');
  const last = useRef(0);
  const speaking = useRef(new Set<string>());
  useEffect(() => {
    const now = new Set(tiles.filter((p) => !p.isLocal && p.audio.kind === 'speaking').map((p) => p.identity));
    const started = tiles.find((p) => now.has(p.identity) && !speaking.current.has(p.identity));
    speaking.current = now;
    if (started && Date.now() - last.current >= SPEAKING_ANNOUNCE_SPACING_MS) {
      last.current = Date.now();
      setSaid(t('stage.startedSpeaking', { name: started.name }));
    }
  }, [tiles, t]);
  return (
    <span className="sr-only" aria-live="polite">
      {said}
    </span>
  );
}

export interface VoiceStageProps {
  mode: 'channel' | 'call';
  title: string;
  channelId: string;
  headerButtons?: ReactNode;
  observers: Participant[];
  onJoin(): void;
  onBack(): void;
  onSettings(): void;
  footer?: ReactNode;
  /** The name a user goes by here (a group's alias); the participant's name otherwise. */
  nameOf?(userId: string, name: string): string;
}

interface SessionFooterInput {
  t: TFunction<'voice'>;
  call: boolean;
  videos: VideoTileSpec[];
  viewed: VideoTileSpec | null;
  layout: 'grid' | 'spotlight';
  setLayout: (layout: 'grid' | 'spotlight') => void;
  sending: boolean;
  resolutionOpen: boolean;
  setResolutionOpen: (open: boolean) => void;
  onSettings: () => void;
}

/** The session's footer: the tray, the layout and resolution switches, the settings. */
function sessionFooter({ t, call, videos, viewed, layout, setLayout, sending, resolutionOpen, setResolutionOpen, onSettings }: SessionFooterInput) {
  return (
    <footer className="voice-footer">
      <div className="voice-tray">
        <MuteButton />
        <DeafenButton />
        <ShareButton place="tray" />
        <CameraButton place="tray" />
        <Button variant="danger" aria-label={call ? t('stage.hangUp') : t('stage.leaveLabel')} onClick={() => voiceController.leave()}>
          {call ? t('stage.hangUp') : t('stage.leave')}
        </Button>
      </div>
      <div className="voice-footer-end">
        {videos.length > 0 && !viewed && (
          <Button variant="ghost" aria-pressed={layout !== 'grid'} onClick={() => setLayout(layout === 'grid' ? 'spotlight' : 'grid')}>
            {layout === 'grid' ? t('videoTile.spotlightStream') : t('videoTile.showEveryone')}
          </Button>
        )}
        {sending && (
          <Button variant="ghost" aria-expanded={resolutionOpen} title={resolutionOpen ? t('videoTile.resolutionHide') : t('videoTile.resolutionOpen')}
            aria-label={resolutionOpen ? t('videoTile.resolutionHide') : t('videoTile.resolutionOpen')} onClick={() => setResolutionOpen(!resolutionOpen)}>
            {t('videoTile.resolution')}
          </Button>
        )}
        <Button variant="ghost" onClick={onSettings}>
          {t('stage.voiceSettings')}
        </Button>
      </div>
      {sending && resolutionOpen && (
        <div className="voice-resolution-panel" role="group" aria-label={t('videoTile.resolutionPanel')} data-testid="resolution-panel">
          <h2>{t('videoTile.resolutionPanel')}</h2>
          <ResolutionPicker kind="share" showHint={false} />
          <ResolutionPicker kind="camera" showHint={false} />
        </div>
      )}
    </footer>
  );
}

export const VoiceStage = observer(function VoiceStage({ mode, title, channelId, headerButtons, observers, onJoin, onBack, onSettings, footer, nameOf }: VoiceStageProps) {
  const { t } = useTranslation('voice');
  const v = useVoice();
  const [layout, setLayout] = useState<'grid' | 'spotlight'>('grid');
  const [spotlighted, setSpotlighted] = useState<string | null>(null);
  const [resolutionOpen, setResolutionOpen] = useState(false);
  const inSession = v.channelId === channelId && (v.phase === 'joining' || v.phase === 'joined');
  const named = (list: Participant[]) => (nameOf ? list.map((p) => ({ ...p, name: nameOf(userIdOfIdentity(p.identity), p.name) })) : list);
  const tiles = inSession ? named(onePerUser(v.participants)) : [];
  const alone = !tiles.some((p) => !p.isLocal);
  const call = mode === 'call';
  const { share, camera } = sessionVideo();
  const names = tileNames(tiles.map((p) => p.name));
  const videos = inSession ? videoTiles(tiles, appStore.cameraRemotes, share, camera) : [];
  const nameOfTile = (spec: VideoTileSpec) => names[tiles.findIndex((p) => p.identity === spec.participant.identity)] ?? spec.participant.name;
  const viewed = videos.find((x) => x.trackKey === appStore.viewingScreenShareTrackKey) ?? null;
  const spotlight = (key: string) => {
    setSpotlighted(key);
    setLayout('spotlight');
  };
  const audioTile = (p: Participant, name: string) => <AudioTile p={p} name={name} reconnecting={v.reconnecting !== null} joining={v.phase === 'joining'} />;
  const videoTile = (spec: VideoTileSpec, name: string) => <StageVideoTile spec={spec} name={name} onSpotlight={spotlight} />;
  const sending = share.kind === 'active' || camera.kind === 'active';

  let body: ReactNode;
  if (inSession && share.kind === 'picking') {
    body = <SourcePicker sources={share.sources} />;
  } else if (inSession && camera.kind === 'picking') {
    body = <CameraPicker cameras={camera.cameras} />;
  } else if (!inSession && !call) {
    const shown = named(onePerUser(observers));
    const names = tileNames(shown.map((p) => p.name));
    body = (
      <div className="voice-observers">
        {/* First, so that people joining or leaving never move it under the pointer. */}
        <Button variant="primary" onClick={onJoin}>
          {t('stage.joinVoice')}
        </Button>
        {shown.length === 0 ? (
          <p className="voice-empty">{t('stage.noOne')}</p>
        ) : (
          <ul className="voice-observer-list" aria-label={t('stage.participants')}>
            {shown.map((p, i) => (
              <li key={p.identity} className="voice-observer">
                <Avatar avatarKey={p.avatarKey} size={60} label={names[i]} letter={names[i]} userId={userIdOfIdentity(p.identity)} />
                <bdi>{names[i]}</bdi>
              </li>
            ))}
          </ul>
        )}
      </div>
    );
  } else if (viewed) {
    body = <FullSizeViewer spec={viewed} name={nameOfTile(viewed)} />;
  } else if (inSession && videos.length > 0 && layout !== 'grid') {
    const main = spotlightTile(videos, spotlighted);
    const strip = tileCells(tiles, names, videos.filter((x) => x !== main), audioTile, videoTile)
      // A user whose only video is the spotlighted one is not drawn twice.
      .filter((c) => !(main && c.key === main.participant.identity))
      .map((c) => (
        <div key={c.key} className="video-spotlight-cell">
          {c.node}
        </div>
      ));
    body = <SpotlightLayout main={main && <StageVideoTile spec={main} name={nameOfTile(main)} onSpotlight={spotlight} />} strip={strip} />;
  } else {
    body = (
      <>
        {call && alone && (inSession || v.phase === 'idle') && <p className="voice-call-status">{v.phase === 'joined' ? t('stage.ringing') : t('stage.connecting')}</p>}
        <TileGrid cells={tileCells(tiles, names, videos, audioTile, videoTile)} emptyText={call ? '' : t('stage.connecting')} />
      </>
    );
  }

  return (
    <section className="page-frame voice-stage" data-testid="voice-stage" data-mode={mode} data-channel={channelId}>
      {!viewed && (
      <header className="page-header voice-stage-header">
        <button type="button" className="icon-button" aria-label={t('stage.back')} title={t('stage.back')} onClick={onBack}>
          ‹
        </button>
        <Icon name={call ? 'phone' : 'volume'} size={16} />
        <h1 className="page-title">
          <bdi>{title}</bdi>
        </h1>
        <div className="channel-header-actions">{headerButtons}</div>
      </header>
      )}
      {inSession && v.reconnecting ? (
        <p className="voice-notice warning" role="status">
          {v.reconnecting.attempt > 1 ? t('stage.reconnectingAttempt', { attempt: v.reconnecting.attempt }) : t('stage.reconnecting')}
        </p>
      ) : inSession && !v.speakerAvailable ? (
        <p className="voice-notice warning" role="status">
          {t('stage.noSpeaker')}
        </p>
      ) : null}
      {!inSession && v.error && !call && (
        <p className="voice-notice danger" role="alert">
          {v.error}
        </p>
      )}
      <div className="page-body voice-stage-body">{body}</div>
      <SpeakingAnnouncer tiles={tiles} />
      {footer ??
        (inSession ? (
          sessionFooter({ t, call, videos, viewed, layout, setLayout, sending, resolutionOpen, setResolutionOpen, onSettings })
        ) : !call ? (
          <footer className="voice-footer">
            <Button onClick={onJoin}>{t('stage.join')}</Button>
            <Button variant="ghost" onClick={onSettings}>
              {t('stage.voiceSettings')}
            </Button>
          </footer>
        ) : null)}
    </section>
  );
});
