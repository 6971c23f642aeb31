// Opening a stored attachment for the page: the loopback address of its cache entry, or (for
// media too large for the cache) its bytes as a blob address; saving its plaintext to a file
// the user picks. Each content hash is opened once per run and shared by every tile that
// shows it.
import { dialogSave, invoke } from '../../bridge/bridge';
import type { Attachment, KeyScope } from '../message';

/** What a failure to open or save means for the row. */
export type MediaFailure = 'removed' | 'failed';

export const failureOf = (error: unknown): MediaFailure =>
  String(error instanceof Error ? error.message : error).includes('attachment_removed') ? 'removed' : 'failed';

/** An attachment the page may ask for: a stored object with a reference it can open. */
export interface OpenableAttachment extends Attachment {
  object_key: string;
  content_hash: string;
  sha256: string;
  key_scope: KeyScope;
}

export const isOpenable = (a: Attachment): a is OpenableAttachment =>
  !a.needs_update && !!a.object_key && !!a.content_hash && !!a.sha256 && !!a.key_scope;

const refArgs = (a: OpenableAttachment) => ({ r2Key: a.object_key, contentHash: a.content_hash, sha256: a.sha256, keyScope: a.key_scope });

const bytesOf = (reply: unknown): Uint8Array<ArrayBuffer> =>
  reply instanceof Uint8Array ? new Uint8Array(reply) : new Uint8Array(Array.isArray(reply) ? (reply as number[]) : []);

const opened = new Map<string, Promise<string>>();

/** The address the page loads the attachment from; a failed opening is forgotten, so a later tile tries again. */
export function openMedia(a: OpenableAttachment): Promise<string> {
  const known = opened.get(a.content_hash);
  if (known) return known;
  const opening = (async () => {
    const address = await invoke<string>('get_media_url', { ...refArgs(a), contentType: a.content_type ?? 'application/octet-stream' });
    if (address !== '') return address;
    const bytes = bytesOf(await invoke<unknown>('download_media', refArgs(a)));
    return URL.createObjectURL(new Blob([bytes], { type: a.content_type ?? 'application/octet-stream' }));
  })();
  opened.set(a.content_hash, opening);
  opening.catch(() => opened.delete(a.content_hash));
  return opening;
}

// A blob address holds the whole plaintext in the page's memory (media too large for the
// cache, up to hundreds of MiB), so it is let go once no tile or viewer shows it; a loopback
// address costs nothing and stays for the run.
const holders = new Map<string, number>();

const revokeIfBlob = (opening: Promise<string> | undefined) =>
  void opening?.then(
    (address) => address.startsWith('blob:') && URL.revokeObjectURL(address),
    () => undefined,
  );

/** Forgets an opened address that stopped working (it ends with the unlock that made it). */
export function forgetOpenedMedia(contentHash: string) {
  const known = opened.get(contentHash);
  opened.delete(contentHash);
  revokeIfBlob(known);
}

/** A view shows the opened address of this hash; pair with releaseOpenedMedia. */
export function holdOpenedMedia(contentHash: string) {
  holders.set(contentHash, (holders.get(contentHash) ?? 0) + 1);
}

/** A view stopped showing it; the last one lets a blob address go. */
export function releaseOpenedMedia(contentHash: string) {
  const left = (holders.get(contentHash) ?? 1) - 1;
  if (left > 0) return void holders.set(contentHash, left);
  holders.delete(contentHash);
  const known = opened.get(contentHash);
  void known?.then(
    (address) => {
      // Still the same opening and still nobody showing it: a blob address goes.
      if (!address.startsWith('blob:') || holders.has(contentHash) || opened.get(contentHash) !== known) return;
      opened.delete(contentHash);
      URL.revokeObjectURL(address);
    },
    () => undefined,
  );
}

/** The longest name proposed, in UTF-8 bytes (the program bounds it the same way). */
const longestSaveName = 240;

// Characters that change how the rest of a name shows rather than being part of it:
// controls (terminal escapes too), line and paragraph separators, and every character drawn
// as nothing (soft hyphen, fillers, joiners, bidirectional marks, embeddings, overrides and
// isolates, variation selectors, tags).
const hiddenInAName =
  // eslint-disable-next-line no-control-regex
  /[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u2028-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufff8\u{1bca0}-\u{1bca3}\u{1d173}-\u{1d17a}\u{e0000}-\u{e0fff}]/gu;

/** A name as it is shown: without the characters that would change how the rest reads. */
export const withoutHiddenCharacters = (name: string) => name.replace(hiddenInAName, '');

// The space characters other than U+0020 (no-break, en, em, thin, ideographic...).
const wideSpace = /[\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]/g;

/** Each space character as one plain space, runs of them as one, none just before the extension. */
const withPlainSpaces = (name: string) =>
  name.replace(wideSpace, ' ').replace(/ {2,}/g, ' ').replace(/ +(?=\.[^.]*$)/, '');

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/** A long name keeps a short extension and loses the end of its stem, whole characters only. */
function bounded(name: string): string {
  if (utf8Length(name) <= longestSaveName) return name;
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 && utf8Length(name.slice(dot)) <= 16 ? name.slice(dot) : '';
  let stem = '';
  for (const c of name.slice(0, name.length - extension.length)) {
    if (utf8Length(stem + c) + utf8Length(extension) > longestSaveName) break;
    stem += c;
  }
  return stem.replace(/[.\s]+$/, '') + extension;
}

/**
 * The name a save dialog proposes for an attachment: its own name as one file name (its last
 * path part, no control, bidirectional, separator or invisible characters, one plain space for
 * any run of spaces and none before the extension, no leading or trailing dots and spaces,
 * bounded in length), else "attachment" with the extension its type implies.
 */
export function saveName(filename: string | null | undefined, contentType?: string | null): string {
  const last = (filename ?? '').split(/[\\/]/).pop() ?? '';
  const clean = bounded(withPlainSpaces(withoutHiddenCharacters(last)).replace(/^[.\s]+/, '').replace(/[.\s]+$/, ''));
  if (clean) return clean;
  const extension = /^(image|video|audio)\/([a-z0-9]+)/i.exec(contentType ?? '')?.[2]?.toLowerCase().replace('jpeg', 'jpg');
  return extension ? `attachment.${extension}` : 'attachment';
}

/** Asks where to save, then writes the plaintext there; the path saved to, or null when the user cancelled. */
export async function saveAttachment(a: OpenableAttachment): Promise<string | null> {
  const target = await dialogSave({ defaultPath: saveName(a.filename, a.content_type) });
  if (!target) return null;
  const reply = await invoke<string>('save_media_to_path', { ...refArgs(a), targetPath: target });
  if (typeof reply === 'string' && reply.startsWith('failed')) console.warn('[attachment] saved without a download marker:', reply);
  return target;
}

/** Attachments the page reveals for this run after the user lifted their sensitive cover. */
const revealed = new Set<string>();
export const isRevealed = (a: Attachment) => revealed.has(a.content_hash ?? a.id);
export const reveal = (a: Attachment) => void revealed.add(a.content_hash ?? a.id);
