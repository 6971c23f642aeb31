// The records of screen sharing and cameras as the interface holds them: the share and
// camera sub-states of a joined voice session, the sources a picker offers, the remote
// cameras, and the limits read from the preferences.

export interface DisplaySource {
  id: string;
  name: string;
  width: number;
  height: number;
  thumbnail_data_url?: string;
}

export interface WindowSource {
  id: string;
  title: string;
  app_name: string;
  thumbnail_data_url?: string;
}

export interface Camera {
  id: string;
  name: string;
}

export interface Dimensions {
  width: number;
  height: number;
}

export type ShareAudio = { kind: 'off' } | { kind: 'pending' } | { kind: 'live' } | { kind: 'unavailable'; reason: string };

export type ShareState =
  | { kind: 'idle' }
  | { kind: 'enumerating' }
  | { kind: 'picking'; sources: { displays: DisplaySource[]; windows: WindowSource[] } }
  | { kind: 'starting'; startedAt: number; withAudio: boolean }
  | { kind: 'active'; trackId: string; dimensions: Dimensions; audio: ShareAudio }
  | { kind: 'failed'; error: string };

export type CameraState =
  | { kind: 'idle' }
  | { kind: 'enumerating' }
  | { kind: 'picking'; cameras: Camera[] }
  | { kind: 'starting'; startedAt: number }
  | { kind: 'active'; deviceId: string; dimensions: Dimensions }
  | { kind: 'failed'; error: string };

/** A remote participant's camera, kept by the participant's voice identity. */
export interface CameraRemote {
  trackKey: string;
  width: number;
  height: number;
}

export interface VideoLimits {
  shareMaxFps: 15 | 30 | 60;
  /** 0 sends the source's own size. */
  shareMaxHeight: 0 | 720 | 1080 | 1440;
  cameraMaxHeight: 0 | 360 | 720 | 1080;
  shareAudio: boolean;
}

export type ShareSelection = { kind: 'display' | 'window'; id: string };

/** The track keys under which the program sends the own share and the own camera. */
export const LOCAL_PREVIEW_KEY = '__local_preview__';
export const LOCAL_CAMERA_PREVIEW_KEY = '__local_camera_preview__';

/** The track id the own share carries while active; the program names no other. */
export const LOCAL_SHARE_TRACK_ID = 'local-screen-share';

export const IDLE_SHARE: ShareState = { kind: 'idle' };
export const IDLE_CAMERA: CameraState = { kind: 'idle' };

/** The share button is busy while the sources are listed or the share starts. */
export const shareBusy = (s: ShareState) => s.kind === 'enumerating' || s.kind === 'starting';
export const cameraBusy = (s: CameraState) => s.kind === 'enumerating' || s.kind === 'starting';

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const idOf = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const size = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
const list = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : [];
const thumbnail = (v: unknown) => (typeof v === 'string' && v.startsWith('data:image/') ? { thumbnail_data_url: v } : {});

/**
 * The sources of an `enumerate_screen_sources` answer. Entries without an id are dropped; a
 * thumbnail is kept only as an image data address, so nothing else reaches an <img>.
 */
export function readSources(answer: unknown): { displays: DisplaySource[]; windows: WindowSource[] } {
  const r = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const displays = list(r.displays)
    .filter((d) => idOf(d.id) !== '')
    .map((d) => ({ id: idOf(d.id), name: text(d.name), width: size(d.width), height: size(d.height), ...thumbnail(d.thumbnail_data_url) }));
  const windows = list(r.windows)
    .filter((w) => idOf(w.id) !== '')
    .map((w) => ({ id: idOf(w.id), title: text(w.title), app_name: text(w.app_name), ...thumbnail(w.thumbnail_data_url) }));
  return { displays, windows };
}

/** The cameras of a `list_video_devices` answer, in the program's order. */
export function readCameras(answer: unknown): Camera[] {
  const r = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return list(r.cameras)
    .filter((c) => idOf(c.id) !== '')
    .map((c) => ({ id: idOf(c.id), name: text(c.name) || idOf(c.id) }));
}
