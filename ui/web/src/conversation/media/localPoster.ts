// A still for a video that arrived without the sender's poster: made once on this device
// and kept by content hash, so the next view reads it instead of decoding the video again.
// None is made for a sensitive video still covered, an unsent one or one of a newer format.
import { invoke } from '../../bridge/bridge';
import type { Attachment } from '../message';
import { isOpenable, isRevealed, openMedia, type OpenableAttachment } from './mediaSource';
import { videoStill } from './videoStill';

export interface LocalPoster {
  jpeg: string | null;
  blurhash: string;
}

/** Videos at most this large are fetched just for their still; larger ones only when already open. */
export const POSTER_FETCH_LIMIT = 25 * 1024 * 1024;

export interface PosterDeps {
  open: (a: OpenableAttachment) => Promise<string>;
  still: (url: string) => Promise<string | undefined>;
}
const DEFAULT_DEPS: PosterDeps = { open: openMedia, still: videoStill };

/** Whether a row's video may get a still of this device's own. */
export function wantsLocalPoster(a: Attachment): a is OpenableAttachment {
  if (!a.content_type?.startsWith('video/') || a.poster) return false;
  if (a.local_preview || !isOpenable(a) || a.version > 2) return false;
  return !a.sensitive || isRevealed(a);
}

const making = new Map<string, Promise<LocalPoster | null>>();

/** The stored still, else one made now from the video's address; one attempt per hash at a time. */
export function localPoster(a: OpenableAttachment, knownSrc: string | undefined, deps: PosterDeps = DEFAULT_DEPS): Promise<LocalPoster | null> {
  const running = making.get(a.content_hash);
  if (running) return running;
  const attempt = (async (): Promise<LocalPoster | null> => {
    const stored = await invoke<LocalPoster | null>('get_local_video_poster', { contentHash: a.content_hash });
    if (stored) return stored;
    if (knownSrc === undefined && (a.file_size === undefined || a.file_size > POSTER_FETCH_LIMIT)) return null;
    const still = await deps.still(knownSrc ?? (await deps.open(a)));
    if (!still) return null;
    const frame = still.replace(/^data:[^,]*,/, '');
    return invoke<LocalPoster>('save_local_video_poster', { contentHash: a.content_hash, frame });
  })().catch((e) => {
    console.warn('[media] local poster failed:', e);
    return null;
  });
  making.set(a.content_hash, attempt);
  void attempt.finally(() => making.delete(a.content_hash));
  return attempt;
}
