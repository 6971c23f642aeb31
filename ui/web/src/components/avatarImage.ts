// How an avatar picture is typed and sized.

export const PICTURE_TYPE_BY_EXTENSION: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  avif: 'image/avif',
  bmp: 'image/bmp',
  svg: 'image/svg+xml',
};

function sniff(bytes: Uint8Array): string | null {
  const starts = (...sig: number[]) => sig.every((b, i) => bytes[i] === b);
  if (starts(0x89, 0x50, 0x4e, 0x47)) return 'image/png';
  if (starts(0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  if (starts(0x52, 0x49, 0x46, 0x46) && bytes[8] === 0x57 && bytes[9] === 0x45 && bytes[10] === 0x42 && bytes[11] === 0x50)
    return 'image/webp';
  return null;
}

/** The picture's type: from the key's extension (image types only), else its first bytes, else PNG. */
export function avatarMime(key: string, bytes: Uint8Array): string {
  const name = key.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  const fromExtension = dot >= 0 ? PICTURE_TYPE_BY_EXTENSION[name.slice(dot + 1).toLowerCase()] : undefined;
  return fromExtension ?? sniff(bytes) ?? 'image/png';
}

/** The presence dot: max(5, 24 % of the avatar size, rounded) pixels. */
export const presenceDotSize = (size: number) => Math.max(5, Math.round(size * 0.24));

/** The letter shown without a picture: the first character, upper-cased in the language. */
export function avatarLetter(letter: string | null | undefined, lang: string): string | null {
  const first = letter ? Array.from(letter.trim())[0] : undefined;
  if (!first) return null;
  try {
    return first.toLocaleUpperCase(lang);
  } catch {
    return first.toUpperCase();
  }
}
