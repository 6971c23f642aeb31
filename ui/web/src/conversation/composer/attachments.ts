// The files a message carries while it is written: picked or dropped paths and pasted bytes
// staged with the program, the rules for adding them (at most ten, the same path or the same
// name and size once), and the list `send_message` takes.
import type { Attachment } from '../message';

export type AttachmentSource = { kind: 'path'; path: string } | { kind: 'staged'; id: string };
export type AttachmentKind = 'image' | 'video' | 'audio' | 'file';

export interface ComposerAttachment {
  /** Local: the time in milliseconds and a random number. */
  id: string;
  /** Absent while pasted bytes are still being staged. */
  source?: AttachmentSource;
  name: string;
  size: number;
  mimeType: string;
  type: AttachmentKind;
  /** A local object address for images and videos. */
  preview?: string;
  /** A video's still, as a JPEG data URL. */
  posterFrame?: string;
  blurhash?: string;
  sensitive: boolean;
  loading: boolean;
}

export const MAX_ATTACHMENTS = 10;
/** The largest picked file whose bytes are read into the page to draw its preview (24 MiB). */
export const PREVIEW_READ_LIMIT = 25_165_824;

const EXTENSION_TYPES: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', avif: 'image/avif',
  bmp: 'image/bmp', svg: 'image/svg+xml', heic: 'image/heic',
  mp4: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime', m4v: 'video/x-m4v', ogv: 'video/ogg', mkv: 'video/x-matroska',
  mp3: 'audio/mpeg', m4a: 'audio/mp4', ogg: 'audio/ogg', opus: 'audio/opus', wav: 'audio/wav', flac: 'audio/flac',
  pdf: 'application/pdf', txt: 'text/plain', md: 'text/markdown', csv: 'text/csv', json: 'application/json',
  zip: 'application/zip', gz: 'application/gzip', tar: 'application/x-tar',
  doc: 'application/msword', docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
};

/** The last segment of a path (either separator). */
export const baseName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

/** The file's own type when it has one, else the type its name's extension names. */
export function mimeTypeOf(name: string, own?: string): string {
  if (own) return own;
  const ext = name.includes('.') ? name.split('.').pop()!.toLowerCase() : '';
  return EXTENSION_TYPES[ext] ?? 'application/octet-stream';
}

export function kindOf(mimeType: string): AttachmentKind {
  if (mimeType.startsWith('image/')) return 'image';
  if (mimeType.startsWith('video/')) return 'video';
  if (mimeType.startsWith('audio/')) return 'audio';
  return 'file';
}

export function localId(now = Date.now(), random: () => number = Math.random): string {
  return `${now}-${Math.floor(random() * 1e9)}`;
}

/** How many more files fit. */
export const roomLeft = (list: readonly ComposerAttachment[]) => Math.max(0, MAX_ATTACHMENTS - list.length);

/** Paths not attached yet, in order, as many as fit. */
export function newPaths(list: readonly ComposerAttachment[], paths: readonly string[]): string[] {
  const taken = new Set(list.flatMap((a) => (a.source?.kind === 'path' ? [a.source.path] : [])));
  const out: string[] = [];
  for (const p of paths) {
    if (out.length >= roomLeft(list)) break;
    if (taken.has(p) || out.includes(p)) continue;
    out.push(p);
  }
  return out;
}

/** A pasted file with the name and size of an attached one is the same file again. */
export const isAttachedAlready = (list: readonly ComposerAttachment[], name: string, size: number) =>
  list.some((a) => a.name === name && a.size === size);

/** Whether the tray holds the file again: the same path, or bytes of the same name and size. */
export function isAttachedAgain(list: readonly ComposerAttachment[], file: ComposerAttachment): boolean {
  const source = file.source;
  if (source?.kind === 'path') return list.some((a) => a.source?.kind === 'path' && a.source.path === source.path);
  return isAttachedAlready(list, file.name, file.size);
}

/** The `attachments` argument of `send_message`. */
export function sentAttachments(list: readonly ComposerAttachment[]): Record<string, unknown>[] {
  return list.map((a) => {
    if (!a.source) throw new Error(`attachment ${a.name} has no bytes to send yet`);
    const entry: Record<string, unknown> = a.source.kind === 'path' ? { path: a.source.path } : { stagedId: a.source.id };
    entry.filename = a.name;
    entry.contentType = a.mimeType;
    entry.blurhash = a.blurhash ?? null;
    if (a.sensitive) entry.sensitive = true;
    if (a.type === 'video' && a.posterFrame) entry.poster = a.posterFrame.replace(/^data:[^,]*,/, '');
    return entry;
  });
}

/** The optimistic row's placeholders: no key yet, so each reads as still uploading. */
export function placeholderAttachments(list: readonly ComposerAttachment[]): Attachment[] {
  return list.map((a, i) => ({
    id: `uploading-${i}`,
    version: 1,
    filename: a.name,
    content_type: a.mimeType,
    file_size: a.size,
    blurhash: a.blurhash,
    sensitive: a.sensitive,
    local_preview: a.type === 'image' ? a.preview : a.posterFrame,
  }));
}

/** Whether the row's attachment has not reached the store yet. */
export const isUploading = (a: Attachment) => a.id.startsWith('uploading-');

/** The send command's refusal while the conversation's file key has not reached this device. */
export const isFileKeyWait = (error: unknown) => String(error).includes("file key has not reached this device yet");

/**
 * Whether a pasted text is only the address of something this computer serves itself: the
 * program's media server, or a picture the page holds in memory, as "Copy Image" of a picture
 * in the window puts them on the clipboard. It means nothing to anyone else, and the media
 * server's address carries this session's access token, so it is never sent as text.
 */
export function isLocalAddress(text: string): boolean {
  return /^\s*(https?:\/\/(127(\.\d{1,3}){3}|localhost|\[::1\])(:\d+)?(\/\S*)?|blob:\S+)\s*$/i.test(text);
}
