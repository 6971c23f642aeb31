// The rules of the custom emoji page: which files it takes, the shortcode a file name
// suggests, what makes a shortcode unusable, and the group's stored total.
export const EMOJI_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'webp'] as const;
export const MAX_EMOJI_SOURCE_BYTES = 8 * 1024 * 1024;
export const SHORTCODE_RULE = /^[a-z0-9_]{2,32}$/;

/** The file's name without its folders. */
export const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;

/** Whether the name ends in one of the picture extensions the page takes. */
export function hasEmojiExtension(path: string): boolean {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot >= 0 && (EMOJI_EXTENSIONS as readonly string[]).includes(name.slice(dot + 1).toLowerCase());
}

/**
 * The shortcode a file name suggests: without its extension, lower-cased, every run of other
 * characters one "_", no "_" at either end, at most 32 characters.
 */
export function shortcodeFromFileName(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  const stem = (dot > 0 ? name.slice(0, dot) : name).toLowerCase();
  const trim = (s: string) => s.replace(/^_+|_+$/g, '');
  return trim(trim(stem.replace(/[^a-z0-9_]+/g, '_').replace(/_+/g, '_')).slice(0, 32));
}

export type ShortcodeProblem = 'empty' | 'rule' | 'taken' | null;

/** Why the shortcode cannot be added yet; `empty` only counts once a file is chosen. */
export function shortcodeProblem(shortcode: string, fileChosen: boolean, taken: readonly string[]): ShortcodeProblem {
  if (shortcode === '') return fileChosen ? 'empty' : null;
  if (!SHORTCODE_RULE.test(shortcode)) return 'rule';
  if (taken.includes(shortcode)) return 'taken';
  return null;
}

/** The sizes of the group's emoji added up. */
export const storedBytes = (list: ReadonlyArray<{ size_bytes: number }>) => list.reduce((sum, e) => sum + e.size_bytes, 0);

/**
 * An emoji's or a source file's size: whole bytes below 1,024, else kilobytes below 1 MiB and
 * megabytes above, both with one decimal.
 */
export function emojiSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
