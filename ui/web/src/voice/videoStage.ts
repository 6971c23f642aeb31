// The plain rules of the video parts of the voice pages: the share and camera buttons' wording
// by sub-state, the stage's video tiles and the one put in the spotlight, a stream's size and
// rate label and the picker cards' texts.
import type { CameraState, ShareState } from '../video/videoModel';
import { LOCAL_CAMERA_PREVIEW_KEY, LOCAL_PREVIEW_KEY } from '../video/videoModel';
import type { Participant } from './voiceModel';

/** Where a share or camera button is drawn: the stage's tray, the voice bar, or the sidebar panel. */
export type ButtonPlace = 'tray' | 'bar' | 'panel';

export interface ButtonWords {
  /** Catalog key of the title (also the label unless `labelKey` is set). */
  titleKey: string;
  labelKey?: string;
}

/** The share button's words by share sub-state. */
export function shareButtonWords(share: ShareState, place: ButtonPlace): ButtonWords {
  switch (share.kind) {
    case 'active':
      return { titleKey: 'video.stopShare' };
    case 'picking':
      return { titleKey: 'video.cancel', labelKey: 'video.cancelSharePicker' };
    case 'idle':
      return { titleKey: place === 'bar' ? 'video.goLive' : 'video.shareScreen' };
    default:
      return { titleKey: 'video.recover' };
  }
}

/** The camera button's words by camera sub-state. */
export function cameraButtonWords(camera: CameraState): ButtonWords {
  switch (camera.kind) {
    case 'active':
      return { titleKey: 'video.turnOffCamera' };
    case 'picking':
      return { titleKey: 'video.cancel', labelKey: 'video.cancelCameraPicker' };
    case 'idle':
      return { titleKey: 'video.turnOnCamera' };
    default:
      return { titleKey: 'video.recover' };
  }
}

/**
 * Whether the share button is drawn in the danger colour: in the voice bar whenever a share is
 * under way, in the tray and the panel only while one runs.
 */
export const shareDanger = (share: ShareState, place: ButtonPlace) => (place === 'bar' ? share.kind !== 'idle' : share.kind === 'active');
/** The camera button: in the voice bar while the camera is neither off nor sending, never elsewhere. */
export const cameraDanger = (camera: CameraState, place: ButtonPlace) => place === 'bar' && camera.kind !== 'idle' && camera.kind !== 'active';

/** A stream's height as shown: "720p" for the usual heights, else "719px". */
export function heightLabel(height: number): string {
  return height > 0 && height % 90 === 0 && height <= 4320 ? `${height}p` : `${height}px`;
}

/** "720p · 30fps"; "720p · …" until a rate is known. */
export function streamLabel(height: number, fps: number | null): string {
  return `${heightLabel(height)} · ${fps === null ? '…' : `${fps}fps`}`;
}

export interface VideoTileSpec {
  /** "<identity>:screen" or "<identity>:cam". */
  key: string;
  kind: 'screen' | 'camera';
  participant: Participant;
  trackKey: string;
  width: number;
  height: number;
  /** The own share's preview (drawn at most 15 a second, with the "LIVE" badge). */
  preview: boolean;
  /** The own camera, drawn as in a mirror. */
  mirror: boolean;
}

export interface CameraRemoteLike {
  trackKey: string;
  width: number;
  height: number;
}

/**
 * The video tiles of the stage's participants (already one per user): a camera tile when the
 * user sends a camera, a screen tile when they share. The own ones are the local previews.
 */
export function videoTiles(
  participants: Participant[],
  cameraRemotes: Record<string, CameraRemoteLike | undefined>,
  share: ShareState,
  camera: CameraState,
): VideoTileSpec[] {
  const tiles: VideoTileSpec[] = [];
  for (const p of participants) {
    if (p.isLocal) {
      if (camera.kind === 'active')
        tiles.push({ key: `${p.identity}:cam`, kind: 'camera', participant: p, trackKey: LOCAL_CAMERA_PREVIEW_KEY, ...camera.dimensions, preview: true, mirror: true });
      if (share.kind === 'active')
        tiles.push({ key: `${p.identity}:screen`, kind: 'screen', participant: p, trackKey: LOCAL_PREVIEW_KEY, ...share.dimensions, preview: true, mirror: false });
      continue;
    }
    const cam = cameraRemotes[p.identity];
    if (cam) tiles.push({ key: `${p.identity}:cam`, kind: 'camera', participant: p, trackKey: cam.trackKey, width: cam.width, height: cam.height, preview: false, mirror: false });
    if (p.video.kind === 'screenshare')
      tiles.push({ key: `${p.identity}:screen`, kind: 'screen', participant: p, trackKey: p.video.trackKey, width: p.video.width, height: p.video.height, preview: false, mirror: false });
  }
  return tiles;
}

/** The spotlighted tile: the chosen one, else the first screen share, else the first video tile. */
export function spotlightTile(tiles: VideoTileSpec[], chosenKey: string | null): VideoTileSpec | null {
  return tiles.find((t) => t.key === chosenKey) ?? tiles.find((t) => t.kind === 'screen') ?? tiles[0] ?? null;
}

/** A display card's size line: "1920 × 1080" when both are known. */
export const displaySize = (width: number, height: number) => (width > 0 && height > 0 ? `${width} × ${height}` : null);

/** A window card's title and subtitle; null title means "Untitled window". */
export function windowCardText(title: string | null | undefined, appName: string | null | undefined): { title: string | null; subtitle: string | null } {
  const t = title?.trim() || null;
  const a = appName?.trim() || null;
  return { title: t ?? a, subtitle: t && a && t !== a ? a : null };
}

/** The others who share their screens (one per user), for the voice bar's line. */
export const sharingOthers = (participants: Participant[]) => participants.filter((p) => !p.isLocal && p.video.kind === 'screenshare');
