// A message's stored attachments in its row: picture and video tiles over their blurhash
// placeholder, audio with a player, other files as rows with Download, the sensitive cover,
// and the texts for a removed file, a newer format and a failure. A tile opens the viewer.
import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { useEscapeFirst } from '../../layout/shortcuts';
import type { Attachment } from '../message';
import { fileSize } from '../rowModel';
import { decodeBlurhash } from './blurhash';
import { localPoster, wantsLocalPoster, type LocalPoster } from './localPoster';
import {
  failureOf,
  forgetOpenedMedia,
  holdOpenedMedia,
  isOpenable,
  isRevealed,
  openMedia,
  releaseOpenedMedia,
  reveal,
  saveAttachment,
  type MediaFailure,
  type OpenableAttachment,
} from './mediaSource';

export const TILE_SIZE = 96;
const PLACEHOLDER_SIZE = 32;

export const isVisualMedia = (a: Attachment) => /^(image|video)\//.test(a.content_type ?? '');
export const isAudio = (a: Attachment) => /^audio\//.test(a.content_type ?? '');

type Opened = { state: 'opening' } | { state: 'ready'; src: string } | { state: 'failed'; why: MediaFailure };

/** Opens the attachment once it is wanted; `retry` forgets a stale address and asks again. */
function useOpened(a: Attachment, wanted: boolean): [Opened, () => void] {
  const [opened, setOpened] = useState<Opened>({ state: 'opening' });
  const [attempt, setAttempt] = useState(0);
  const current = useRef(a);
  current.current = a;
  const hash = a.content_hash;
  useEffect(() => {
    const wantedAttachment = current.current;
    if (!wanted || !isOpenable(wantedAttachment)) return;
    let live = true;
    let held = false;
    const hashOpened = wantedAttachment.content_hash;
    setOpened({ state: 'opening' });
    openMedia(wantedAttachment).then(
      (src) => {
        if (!live) return;
        held = true;
        holdOpenedMedia(hashOpened);
        setOpened({ state: 'ready', src });
      },
      (error) => live && setOpened({ state: 'failed', why: failureOf(error) }),
    );
    return () => {
      live = false;
      if (held) releaseOpenedMedia(hashOpened);
    };
  }, [hash, wanted, attempt]);
  const retry = () => {
    if (attempt > 0 || !hash) return setOpened({ state: 'failed', why: 'failed' });
    forgetOpenedMedia(hash);
    setAttempt(1);
  };
  return [opened, retry];
}

/** This device's own still of a video that came without a poster, once it may be made. */
function useLocalPoster(a: Attachment, uncovered: boolean, src: string | undefined): LocalPoster | null {
  const [poster, setPoster] = useState<LocalPoster | null>(null);
  const current = useRef(a);
  current.current = a;
  const eligible = uncovered && wantsLocalPoster(a);
  useEffect(() => {
    const video = current.current;
    if (!eligible || !wantsLocalPoster(video)) return;
    let live = true;
    void localPoster(video, src).then((made) => live && made && setPoster(made));
    return () => {
      live = false;
    };
  }, [a.content_hash, eligible, src]);
  return poster;
}

function Blurhash({ hash, poster }: { hash?: string; poster?: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const pixels = hash ? decodeBlurhash(hash, PLACEHOLDER_SIZE, PLACEHOLDER_SIZE) : undefined;
    const context = canvas.current?.getContext('2d');
    if (!pixels || !context) return;
    context.putImageData(new ImageData(pixels, PLACEHOLDER_SIZE, PLACEHOLDER_SIZE), 0, 0);
  }, [hash]);
  if (poster) return <img className="media-placeholder" src={`data:image/jpeg;base64,${poster}`} alt="" />;
  return <canvas ref={canvas} className="media-placeholder" width={PLACEHOLDER_SIZE} height={PLACEHOLDER_SIZE} aria-hidden />;
}

function StatusText({ a, failure, download }: { a: Attachment; failure?: MediaFailure; download?: boolean }) {
  const { t } = useTranslation('chat');
  const text = a.needs_update
    ? t('attachments.updateToOpen')
    : !isOpenable(a)
      ? t('attachments.unavailable')
      : failure === 'removed'
        ? t('attachments.fileRemoved')
        : failure
          ? t(download ? 'attachments.failedToDownload' : 'attachments.failedToLoad')
          : null;
  return text ? (
    <span className="attachment-status muted" data-testid="attachment-status">
      {text}
    </span>
  ) : null;
}

/** A picture or video as a 96 px tile; clicking opens the viewer. */
/** The picture of a row's link preview, opened like the row's own pictures. */
export function LinkPreviewImage({ a }: { a: Attachment }) {
  const [opened, retry] = useOpened(a, true);
  if (opened.state !== 'ready') return null;
  return <img className="link-card-image" data-testid="link-card-image" src={opened.src} alt="" onError={retry} />;
}

export function MediaTile({ a, onOpen }: { a: Attachment; onOpen: () => void }) {
  const { t } = useTranslation('chat');
  const [uncovered, setUncovered] = useState(!a.sensitive || isRevealed(a));
  // The sender's own row keeps the picture it sent; nothing needs fetching for it.
  const local = a.local_preview;
  const [opened, retry] = useOpened(a, uncovered && !local);
  const video = a.content_type?.startsWith('video/');
  const [saveFailure, setSaveFailure] = useState<MediaFailure | undefined>();
  const failure = saveFailure ?? (opened.state === 'failed' ? opened.why : undefined);
  const own = useLocalPoster(a, uncovered, opened.state === 'ready' ? opened.src : undefined);
  const poster = video ? (a.poster ?? own?.jpeg ?? undefined) : undefined;
  // Under the tile, the same Download as a file row has.
  return (
    <div className="media-item">
      <div className="media-tile" data-testid="media-tile" data-attachment-id={a.id} title={a.filename} style={{ width: TILE_SIZE, height: TILE_SIZE }}>
        <Blurhash hash={a.blurhash ?? own?.blurhash} poster={poster} />
        {local && (
          <button type="button" className="media-tile-open" onClick={onOpen} disabled={!uncovered} aria-label={a.filename ?? t('attachments.open')}>
            <img className={`media-tile-content attachment-preview${a.sensitive ? ' is-sensitive' : ''}`} src={local} alt="" />
          </button>
        )}
        {!local && uncovered && opened.state === 'ready' && (
          <button type="button" className="media-tile-open" onClick={onOpen} aria-label={a.filename ?? t('attachments.open')}>
            {video ? (
              <video className="media-tile-content" src={opened.src} poster={poster ? `data:image/jpeg;base64,${poster}` : undefined} preload="metadata" muted onError={retry} />
            ) : (
              <img className="media-tile-content" src={opened.src} alt={a.filename ?? ''} onError={retry} />
            )}
            {video && <span className="media-tile-play" aria-hidden>▶</span>}
          </button>
        )}
        {!uncovered && (
          <button
            type="button"
            className="media-cover"
            data-testid="sensitive-cover"
            onClick={() => {
              reveal(a);
              setUncovered(true);
            }}
          >
            {t('attachments.sensitive')}
            <span className="media-cover-hint">{t('attachments.reveal')}</span>
          </button>
        )}
        <StatusText a={a} failure={failure} download={saveFailure !== undefined} />
      </div>
      {isOpenable(a) && uncovered && <DownloadButton a={a} onFailure={setSaveFailure} />}
    </div>
  );
}

/** Download: the save dialog on the attachment's own name, then where it was saved. */
function DownloadButton({ a, onFailure }: { a: OpenableAttachment; onFailure: (why: MediaFailure | undefined) => void }) {
  const { t } = useTranslation('chat');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  return (
    <>
      <button
        type="button"
        className="attachment-download btn btn-xs btn-secondary"
        disabled={saving}
        onClick={(e) => {
          e.stopPropagation();
          setSaving(true);
          setSaved(null);
          onFailure(undefined);
          saveAttachment(a)
            .then(setSaved)
            .catch((error) => onFailure(failureOf(error)))
            .finally(() => setSaving(false));
        }}
      >
        {t('attachments.download')}
      </button>
      {/* The line of where it was saved has its room kept from the start, one line long (the whole
          path in its title): nothing around the button moves when it comes. */}
      <span className="attachment-saved-room">
        {saved && (
          <span className="attachment-saved muted" role="status" data-testid="attachment-saved" title={saved}>
            {t('attachments.savedTo', { path: saved })}
          </span>
        )}
      </span>
    </>
  );
}

/** An audio attachment with a player, or any other file as a row with its name, size and Download. */
export function FileRow({ a }: { a: Attachment }) {
  const audio = isAudio(a);
  const [opened, retry] = useOpened(a, audio);
  const [saveFailure, setSaveFailure] = useState<MediaFailure | undefined>();
  const loadFailure = opened.state === 'failed' ? opened.why : undefined;
  return (
    <div className="attachment-file" data-testid="attachment-file" data-attachment-id={a.id}>
      <span className="attachment-name">{a.filename ?? a.id}</span>
      {a.file_size !== undefined && <span className="attachment-size muted">{fileSize(a.file_size)}</span>}
      {audio && opened.state === 'ready' && <audio className="attachment-audio" controls preload="metadata" src={opened.src} onError={retry} />}
      {isOpenable(a) && <DownloadButton a={a} onFailure={setSaveFailure} />}
      <StatusText a={a} failure={saveFailure ?? loadFailure} download={saveFailure !== undefined} />
    </div>
  );
}

/** The full-window view of a message's pictures and videos, with previous and next. */
export function MediaViewer({ items, start, onClose }: { items: Attachment[]; start: number; onClose: () => void }) {
  const { t } = useTranslation('chat');
  const [index, setIndex] = useState(start);
  const a = items[index];
  // A sensitive item keeps its cover here too until it is revealed.
  const [, setRevealed] = useState(0);
  const covered = !!a.sensitive && !isRevealed(a);
  const [opened] = useOpened(a, !covered);
  const step = (by: number) => setIndex((i) => (i + by + items.length) % items.length);
  useEscapeFirst(onClose);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowLeft') setIndex((i) => (i - 1 + items.length) % items.length);
      else if (e.key === 'ArrowRight') setIndex((i) => (i + 1) % items.length);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [items.length]);
  return createPortal(
    <div className="media-viewer" role="dialog" aria-modal="true" aria-label={a.filename ?? t('attachments.viewer')} data-testid="media-viewer" onClick={onClose}>
      <div className="media-viewer-stage" onClick={(e) => e.stopPropagation()}>
        {!covered &&
          opened.state === 'ready' &&
          (a.content_type?.startsWith('video/') ? (
            <video className="media-viewer-content" src={opened.src} controls autoPlay />
          ) : (
            <img className="media-viewer-content" src={opened.src} alt={a.filename ?? ''} />
          ))}
        {covered && (
          <button
            type="button"
            className="media-cover media-viewer-cover"
            data-testid="sensitive-cover"
            onClick={() => {
              reveal(a);
              setRevealed((n) => n + 1);
            }}
          >
            {t('attachments.sensitive')}
            <span className="media-cover-hint">{t('attachments.reveal')}</span>
          </button>
        )}
        <StatusText a={a} failure={!covered && opened.state === 'failed' ? opened.why : undefined} />
        <div className="media-viewer-bar">
          <span className="media-viewer-name">{a.filename}</span>
          {items.length > 1 && <span className="muted">{t('attachments.position', { at: index + 1, count: items.length })}</span>}
        </div>
      </div>
      {items.length > 1 && (
        <>
          <button type="button" className="media-viewer-previous" aria-label={t('attachments.previous')} onClick={(e) => (e.stopPropagation(), step(-1))}>
            ‹
          </button>
          <button type="button" className="media-viewer-next" aria-label={t('attachments.next')} onClick={(e) => (e.stopPropagation(), step(1))}>
            ›
          </button>
        </>
      )}
      <button type="button" className="media-viewer-close" aria-label={t('attachments.close')} onClick={onClose}>
        ×
      </button>
    </div>,
    document.body,
  );
}
