// The rules a profile's handle and picture are held to before anything is sent: the
// handle's characters and length, and a picture's size, type and decoded dimensions. A
// picture is checked by its size before a byte of it is read, and by its pixel count
// before it is drawn, so a huge file or a decompression bomb never reaches the canvas.
import { invoke } from '../bridge/bridge';
import { PICTURE_TYPE_BY_EXTENSION } from '../components/avatarImage';

export const HANDLE_RULE = /^[a-z0-9_.-]{3,32}$/;
export const isValidHandle = (handle: string) => HANDLE_RULE.test(handle);

export const MAX_PICTURE_BYTES = 5 * 1024 * 1024;
// About 40 megapixels: far above any camera picture, far below what exhausts memory.
export const MAX_DECODED_PIXELS = 40_000_000;
export const MAX_PICTURE_SIDE = 1024;
export const JPEG_QUALITY = 0.85;

// The picture files a drop may bring; a bitmap is not among them.
const DROPPABLE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'svg']);

/** The picture type a dropped file's name promises, or null for anything but a picture. */
export function pictureTypeFromName(name: string): string | null {
  const base = name.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  if (dot < 0) return null;
  const extension = base.slice(dot + 1).toLowerCase();
  return DROPPABLE.has(extension) ? PICTURE_TYPE_BY_EXTENSION[extension] : null;
}

export type PictureProblem = 'tooLarge' | 'tooManyPixels' | 'notPicture' | 'unreadable';

/** A file bigger than the limit is refused before it is read. */
export const pictureSizeProblem = (bytes: number): PictureProblem | null => (bytes > MAX_PICTURE_BYTES ? 'tooLarge' : null);

/** A decoded picture with more pixels than the cap is refused before it is drawn. */
export const picturePixelProblem = (width: number, height: number): PictureProblem | null =>
  !(width > 0 && height > 0) ? 'unreadable' : width * height > MAX_DECODED_PIXELS ? 'tooManyPixels' : null;

/** Scaled down so that the larger side is at most `max`; never scaled up. */
export function scaledSize(width: number, height: number, max = MAX_PICTURE_SIDE): { width: number; height: number } {
  const larger = Math.max(width, height);
  if (larger <= max) return { width, height };
  const factor = max / larger;
  return { width: Math.max(1, Math.round(width * factor)), height: Math.max(1, Math.round(height * factor)) };
}

/** The stored name of a re-encoded picture: the extension replaced by ".jpg". */
export function jpegName(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot > 0 ? name.slice(0, dot) : name) + '.jpg';
}

export interface PreparedPicture {
  name: string;
  type: string;
  bytes: Uint8Array;
}

/** Stores a prepared picture as one of the user's public avatar files; answers its key. */
export async function uploadAvatar(userId: string, picture: PreparedPicture): Promise<string> {
  const stored = await invoke<{ key: string }>('upload_public_file', {
    prefix: `avatars/${userId}`,
    data: Array.from(picture.bytes),
    contentType: picture.type || 'image/png',
  });
  return stored.key;
}

/** How a picture is decoded and drawn; the page passes the document's, tests their own. */
export interface PictureCanvas {
  decode(blob: Blob): Promise<{ width: number; height: number; source: CanvasImageSource }>;
  encodeJpeg(source: CanvasImageSource, width: number, height: number, quality: number): Promise<Blob>;
}

export const documentCanvas: PictureCanvas = {
  async decode(blob) {
    const bitmap = await createImageBitmap(blob);
    return { width: bitmap.width, height: bitmap.height, source: bitmap };
  },
  async encodeJpeg(source, width, height, quality) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('no drawing surface');
    context.drawImage(source, 0, 0, width, height);
    return new Promise<Blob>((resolve, reject) =>
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('could not encode'))), 'image/jpeg', quality),
    );
  },
};

/**
 * The picture as it is uploaded: a GIF as it is, any other picture drawn at most 1024 px on
 * its larger side as a JPEG. The size is checked first; the pixel count before drawing.
 */
export async function preparePicture(file: Blob & { name: string }, canvas: PictureCanvas = documentCanvas): Promise<PreparedPicture | PictureProblem> {
  const tooBig = pictureSizeProblem(file.size);
  if (tooBig) return tooBig;
  const type = file.type || pictureTypeFromName(file.name) || '';
  if (!type.startsWith('image/')) return 'notPicture';
  if (type === 'image/gif') return { name: file.name, type, bytes: new Uint8Array(await file.arrayBuffer()) };
  let decoded: Awaited<ReturnType<PictureCanvas['decode']>>;
  try {
    decoded = await canvas.decode(file);
  } catch {
    return 'unreadable';
  }
  const tooMany = picturePixelProblem(decoded.width, decoded.height);
  if (tooMany) return tooMany;
  const size = scaledSize(decoded.width, decoded.height);
  const jpeg = await canvas.encodeJpeg(decoded.source, size.width, size.height, JPEG_QUALITY);
  return { name: jpegName(file.name), type: 'image/jpeg', bytes: new Uint8Array(await jpeg.arrayBuffer()) };
}

// Characters an alias may not hold: controls, directional marks, embeddings, overrides,
// isolates, and the angle brackets.
const ALIAS_FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069<>]/u;

/** Not empty, at most 100 code points, none of the forbidden characters. */
export function isValidAliasName(name: string): boolean {
  const length = Array.from(name).length;
  return length > 0 && length <= 100 && !ALIAS_FORBIDDEN.test(name);
}

export interface AliasChange {
  displayName?: string;
  avatarUrl?: string;
}

/**
 * What a save sends: the trimmed name when it changed (for all groups also a non-empty one),
 * and the new picture's key, or an empty picture when the main one is to be used again.
 */
export function aliasChange(options: {
  name: string;
  currentName: string | null;
  allGroups: boolean;
  newPictureKey: string | null;
  useMainPicture: boolean;
  hadPicture: boolean;
}): AliasChange {
  const change: AliasChange = {};
  const name = options.name.trim();
  const current = options.currentName ?? '';
  if (name !== current || (options.allGroups && name !== '')) change.displayName = name;
  if (options.newPictureKey) change.avatarUrl = options.newPictureKey;
  else if (options.useMainPicture && (options.allGroups || options.hadPicture)) change.avatarUrl = '';
  return change;
}
