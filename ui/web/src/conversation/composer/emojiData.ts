// The standard emoji as the composer and the picker use them: shortcodes made from the English
// names, the search ranking, skin tones, and the picker's memory (recent emoji and the tone)
// in local storage.
import { loadEmojiNames, type EmojiNamePair } from '../../i18n/emojiNames';
import type { EmojiCandidate } from './rules';

export const RECENTS_KEY = 'venlox.emoji.recents';
export const TONE_KEY = 'venlox.emoji.tone';
export const MAX_RECENTS = 40;

/** "thumbs up" -> "thumbs_up"; accents dropped, anything else not a letter or digit joins. */
export function shortcodeOf(name: string): string {
  return fold(name)
    .replace(/[^a-z0-9+-]+/g, '_')
    .replace(/^_+|_+$/g, '');
}

/** Case-folded and without accents, for matching typed text against names. */
export const fold = (s: string) => s.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase();

export interface StandardEmoji {
  emoji: string;
  name: string;
  keywords: string[];
  shortcode: string;
}

/** The standard emoji in the language's names (English where it has none). */
export function standardEmoji(pair: EmojiNamePair): StandardEmoji[] {
  const out: StandardEmoji[] = [];
  for (const [emoji, english] of pair.english) {
    const local = pair.local.get(emoji) ?? english;
    out.push({ emoji, name: local.name, keywords: local.keywords, shortcode: shortcodeOf(english.name) });
  }
  return out;
}

let loaded: Promise<StandardEmoji[]> | null = null;

/** Loaded on first use; a failed load is tried again next time. */
export function loadStandardEmoji(language: string): Promise<StandardEmoji[]> {
  if (!loaded)
    loaded = loadEmojiNames(language).then((pair) => {
      if (!pair) {
        loaded = null;
        return [];
      }
      return standardEmoji(pair);
    });
  return loaded;
}

export const asCandidates = (list: StandardEmoji[]): EmojiCandidate[] => list.map((e) => ({ shortcode: e.shortcode, emoji: e.emoji, custom: false }));

/** Ranked: exact name, name prefix, exact keyword, keyword prefix, substring; then shorter. */
export function searchEmoji(list: StandardEmoji[], query: string): StandardEmoji[] {
  const q = fold(query.trim());
  if (!q) return [];
  const tier = (e: StandardEmoji) => {
    const name = fold(e.name);
    const words = e.keywords.map(fold);
    if (name === q) return 0;
    if (name.startsWith(q)) return 1;
    if (words.includes(q)) return 2;
    if (words.some((w) => w.startsWith(q))) return 3;
    if (name.includes(q) || words.some((w) => w.includes(q)) || e.shortcode.includes(q)) return 4;
    return -1;
  };
  return list
    .map((e) => ({ e, t: tier(e) }))
    .filter((x) => x.t >= 0)
    .sort((a, b) => a.t - b.t || a.e.name.length - b.e.name.length)
    .map((x) => x.e);
}

const TONES = ['', '\u{1F3FB}', '\u{1F3FC}', '\u{1F3FD}', '\u{1F3FE}', '\u{1F3FF}'];
const MODIFIABLE = /^\p{Emoji_Modifier_Base}/u;

/**
 * The emoji as inserted: the tone goes after a first code point that takes one; a single code
 * point below U+1F000 gets the emoji presentation selector.
 */
export function presentEmoji(emoji: string, tone: number): string {
  const points = [...emoji];
  if (tone > 0 && tone < TONES.length && MODIFIABLE.test(emoji)) {
    const rest = points.slice(1).filter((p, i) => !(i === 0 && p === '\uFE0F'));
    return points[0] + TONES[tone] + rest.join('');
  }
  if (points.length === 1 && points[0].codePointAt(0)! < 0x1f000) return emoji + '\uFE0F';
  return emoji;
}

/** The stored tone, 0 to 5; anything else reads as 0. */
export function readTone(storage: Pick<Storage, 'getItem'> = localStorage): number {
  const raw = storage.getItem(TONE_KEY);
  const n = raw !== null && /^[0-5]$/.test(raw) ? Number(raw) : 0;
  return n;
}

export function readRecents(storage: Pick<Storage, 'getItem'> = localStorage): string[] {
  try {
    const list = JSON.parse(storage.getItem(RECENTS_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string' && /^[sc]:./u.test(x)).slice(0, MAX_RECENTS) : [];
  } catch {
    return [];
  }
}

/** Puts a standard ("s:") or custom ("c:") emoji first, once, keeping at most 40. */
export function rememberRecent(entry: string, storage: Pick<Storage, 'getItem' | 'setItem'> = localStorage): string[] {
  const next = [entry, ...readRecents(storage).filter((e) => e !== entry)].slice(0, MAX_RECENTS);
  try {
    storage.setItem(RECENTS_KEY, JSON.stringify(next));
  } catch (e) {
    console.warn('[emoji] could not store recent emoji', e);
  }
  return next;
}
