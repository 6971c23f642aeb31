import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { dialogOpen, readClipboardFiles, readClipboardImage, readFile, stageAttachment, stat, discardStagedAttachment } from '../../bridge/bridge';
import { Icon } from '../../components/Icon';
import { useEscapeFirst } from '../../layout/shortcuts';
import { dropTargets } from '../../state/dropTargets';
import { fileSize } from '../rowModel';
import {
  baseName,
  isAttachedAgain,
  isAttachedAlready,
  kindOf,
  localId,
  MAX_ATTACHMENTS,
  mimeTypeOf,
  newPaths,
  PREVIEW_READ_LIMIT,
  roomLeft,
  type ComposerAttachment,
} from './attachments';
import { videoStill } from '../media/videoStill';

/** Lets files go that no tray or send holds any more: staged bytes discarded, previews released. */
function letGo(files: readonly ComposerAttachment[]) {
  for (const a of files) {
    if (a.source?.kind === 'staged') void discardStagedAttachment(a.source.id).catch(() => undefined);
    if (a.preview) URL.revokeObjectURL(a.preview);
  }
}

/** What a send takes from the tray, and how it hands the files back when it stored nothing. */
export interface TakenFiles {
  files: ComposerAttachment[];
  putBack: (files: ComposerAttachment[]) => void;
}

interface TrayParts {
  latest: React.RefObject<ComposerAttachment[]>;
  setList: React.Dispatch<React.SetStateAction<ComposerAttachment[]>>;
  setRefused: (name: string | null) => void;
  generation: React.RefObject<number>;
  update: (id: string, change: Partial<ComposerAttachment>) => void;
}

/** Adding files to the tray: paths (read as they are sent) and page files (staged at once), each with its preview. */
function useAddingFiles({ latest, setList, setRefused, generation, update }: TrayParts) {
  const withPreview = useCallback(
    async (tile: ComposerAttachment, bytes: () => Promise<Blob>) => {
      if (tile.type !== 'image' && tile.type !== 'video') return;
      try {
        const url = URL.createObjectURL(await bytes());
        if (!latest.current.some((a) => a.id === tile.id)) return URL.revokeObjectURL(url);
        update(tile.id, { preview: url });
        if (tile.type === 'video') {
          const still = await videoStill(url);
          if (still) update(tile.id, { posterFrame: still });
        }
      } catch (e) {
        console.warn('[ChatInput] preview failed:', e);
      }
    },
    [update],
  );

  const addPaths = useCallback(
    async (paths: string[]) => {
      const at = generation.current;
      for (const path of newPaths(latest.current, paths)) {
        let size: number;
        try {
          const s = await stat(path);
          if (s.isDirectory) continue;
          if (!s.isFile) throw new Error('not a file');
          size = s.size;
        } catch {
          // A name typed into the chooser that names no file, or one that went away since.
          if (generation.current === at) setRefused(baseName(path) || path);
          continue;
        }
        if (generation.current !== at) return;
        setRefused(null);
        const name = baseName(path);
        const mimeType = mimeTypeOf(name);
        const tile: ComposerAttachment = { id: localId(), source: { kind: 'path', path }, name, size, mimeType, type: kindOf(mimeType), sensitive: false, loading: false };
        if (roomLeft(latest.current) === 0) return;
        latest.current = [...latest.current, tile];
        setList(latest.current);
        // The preview reads the whole file into the page: a large or unknown one shows its icon.
        if (size <= PREVIEW_READ_LIMIT)
          void withPreview(tile, async () => new Blob([new Uint8Array(await readFile(path))], { type: mimeType }));
      }
    },
    [withPreview],
  );

  const addFiles = useCallback(
    async (files: File[]) => {
      const at = generation.current;
      if (files.length > 0) setRefused(null);
      for (const file of files) {
        if (generation.current !== at || roomLeft(latest.current) === 0) return;
        if (isAttachedAlready(latest.current, file.name, file.size)) continue;
        const mimeType = mimeTypeOf(file.name, file.type);
        const tile: ComposerAttachment = { id: localId(), name: file.name, size: file.size, mimeType, type: kindOf(mimeType), sensitive: false, loading: true };
        latest.current = [...latest.current, tile];
        setList(latest.current);
        void withPreview(tile, async () => file);
        try {
          const staged = await stageAttachment(new Uint8Array(await file.arrayBuffer()));
          if (!latest.current.some((a) => a.id === tile.id)) {
            void discardStagedAttachment(staged.id).catch(() => undefined);
            continue;
          }
          update(tile.id, { source: { kind: 'staged', id: staged.id }, loading: false });
        } catch (e) {
          console.error('[ChatInput] stageAttachment failed:', e);
          setList((l) => l.filter((a) => a.id !== tile.id));
        }
      }
    },
    [update, withPreview],
  );
  return { addPaths, addFiles };
}

/** The composer's files: adding (picked, dropped, pasted), staging, removing and the tiles. */
export function useComposerAttachments() {
  const [list, setList] = useState<ComposerAttachment[]>([]);
  const latest = useRef(list);
  latest.current = list;
  const clipboardAsk = useRef(false);
  // The name of the last picked path that was no file to attach, until the next file is added.
  const [refused, setRefused] = useState<string | null>(null);
  // Counts the times the tray let everything go (another conversation, or leaving). An add
  // that was still reading or staging from before stops there and lets its own files go, so
  // none reaches the next conversation's tray or stays staged after the composer is gone.
  const generation = useRef(0);

  const update = useCallback((id: string, change: Partial<ComposerAttachment>) => {
    setList((l) => l.map((a) => (a.id === id ? { ...a, ...change } : a)));
  }, []);

  const { addPaths, addFiles } = useAddingFiles({ latest, setList, setRefused, generation, update });

  const pick = useCallback(async () => {
    try {
      const picked = await dialogOpen({ multiple: true, directory: false, title: 'Add files' });
      if (picked) await addPaths(Array.isArray(picked) ? picked : [picked]);
    } catch (e) {
      console.error('[ChatInput] file dialog failed:', e);
    }
  }, [addPaths]);

  /** A paste without file items: the program's clipboard files, else its clipboard image. */
  const askClipboard = useCallback(async () => {
    if (clipboardAsk.current) return;
    clipboardAsk.current = true;
    try {
      const paths = await readClipboardFiles().catch(() => [] as string[]);
      if (paths.length > 0) return void (await addPaths(paths));
      const image = await readClipboardImage().catch(() => null);
      if (image) await addFiles([new File([new Uint8Array(image)], 'pasted-image.png', { type: 'image/png' })]);
    } finally {
      clipboardAsk.current = false;
    }
  }, [addFiles, addPaths]);

  const remove = useCallback((id: string) => {
    const gone = latest.current.find((a) => a.id === id);
    if (!gone) return;
    letGo([gone]);
    latest.current = latest.current.filter((a) => a.id !== id);
    setList(latest.current);
  }, []);

  /** Lets every file go: a staged one is discarded and a preview released (leaving, or another conversation). */
  const discardAll = useCallback(() => {
    generation.current += 1;
    letGo(latest.current);
    latest.current = [];
    setList([]);
  }, []);

  /**
   * Hands the files over to a send: the tray empties without discarding anything. A send that
   * stored nothing puts them back in front of any added since, unless the tray let everything
   * go in between (then they are let go too: they must not reach another conversation).
   */
  const takeAll = useCallback((): TakenFiles => {
    const files = latest.current;
    const at = generation.current;
    latest.current = [];
    setList([]);
    const putBack = (back: ComposerAttachment[]) => {
      if (generation.current !== at) return letGo(back);
      const attached = latest.current;
      const fresh = back.filter((a) => !isAttachedAgain(attached, a));
      const merged = [...fresh, ...attached];
      letGo([...back.filter((a) => !fresh.includes(a)), ...merged.slice(MAX_ATTACHMENTS)]);
      latest.current = merged.slice(0, MAX_ATTACHMENTS);
      setList(latest.current);
    };
    return { files, putBack };
  }, []);

  // Dropped paths reach the page while the composer holds a drop target; leaving discards
  // whatever was staged and never sent.
  useEffect(() => {
    const lower = dropTargets.raise('inline');
    const onPaths = (e: Event) => {
      const paths = (e as CustomEvent<{ paths?: string[] }>).detail?.paths;
      if (paths?.length) void addPaths(paths);
    };
    window.addEventListener('venlox:pathdrop', onPaths);
    return () => {
      lower();
      window.removeEventListener('venlox:pathdrop', onPaths);
      discardAll();
    };
  }, [addPaths, discardAll]);

  return { list, refused, addPaths, addFiles, pick, askClipboard, remove, takeAll, discardAll, setSensitive: (id: string, on: boolean) => update(id, { sensitive: on }) };
}

/** The tiles above the composer's text: preview or icon, name, size, sensitive and remove. */
export function AttachmentTray({ list, refused = null, onRemove, onSensitive }: { list: ComposerAttachment[]; refused?: string | null; onRemove: (id: string) => void; onSensitive: (id: string, on: boolean) => void }) {
  const { t } = useTranslation('chat');
  const [opened, setOpened] = useState<ComposerAttachment | null>(null);
  useEscapeFirst(() => setOpened(null), !!opened);
  const notice = refused ? (
    <p className="composer-notice danger" role="alert" data-testid="attach-refused">
      {t('composer.attachNoFile', { name: refused })}
    </p>
  ) : null;
  if (list.length === 0) return notice;
  return (
    <>
      {notice}
      <div className="composer-tray" role="list" aria-label={t('composer.attachedFiles')} data-testid="composer-tray">
        {list.map((a) => (
          <div key={a.id} className={`tray-tile${a.loading ? ' is-loading' : ''}`} role="listitem" data-testid="tray-tile" title={a.name}>
            <button type="button" className="tray-preview" onClick={() => a.preview && setOpened(a)} aria-label={a.name}>
              {a.type === 'image' && a.preview ? (
                <img src={a.preview} alt="" className={a.sensitive ? 'is-sensitive' : undefined} />
              ) : a.type === 'video' && a.posterFrame ? (
                <img src={a.posterFrame} alt="" className={a.sensitive ? 'is-sensitive' : undefined} />
              ) : (
                <span className="tray-icon" aria-hidden>
                  {a.type === 'video' ? '▶' : a.type === 'audio' ? '♪' : (a.name.split('.').pop() ?? '').slice(0, 4).toUpperCase() || '…'}
                </span>
              )}
            </button>
            <span className="tray-name">{a.name}</span>
            <span className="tray-size muted">{a.loading ? t('composer.attachLoading') : fileSize(a.size)}</span>
            <span className="tray-actions">
              {(a.type === 'image' || a.type === 'video') && (
                <button type="button" className="icon-button" aria-pressed={a.sensitive} title={t('composer.attachSensitive')} aria-label={t('composer.attachSensitive')} onClick={() => onSensitive(a.id, !a.sensitive)}>
                  <Icon name="shield" size={14} />
                </button>
              )}
              <button type="button" className="icon-button" title={t('composer.attachRemove', { name: a.name })} aria-label={t('composer.attachRemove', { name: a.name })} onClick={() => onRemove(a.id)}>
                <Icon name="x" size={14} />
              </button>
            </span>
          </div>
        ))}
        {opened?.preview && (
          <div className="tray-lightbox" role="dialog" aria-label={opened.name} onClick={() => setOpened(null)}>
            {opened.type === 'video' ? <video src={opened.preview} controls autoPlay muted /> : <img src={opened.preview} alt={opened.name} />}
          </div>
        )}
      </div>
    </>
  );
}
