// Localised names of the standard emoji. Each language's names are a module of their own
// ("<code>"), loaded with English on first use; the pair is cached once both loaded, and a
// failed load is tried again on the next request.
import { FALLBACK_LANGUAGE } from './languages';

export type EmojiEntry = [emoji: string, name: string, keywords: string];

export interface EmojiNameTable {
  name: string;
  keywords: string[];
}

export type EmojiNames = Map<string, EmojiNameTable>;

export type NameLoader = (code: string) => Promise<EmojiEntry[]>;

const modules = import.meta.glob<{ default: EmojiEntry[] }>('../../generated/emoji-names/*.json');

const bundledLoader: NameLoader = async (code) => {
  const load = modules[`../../generated/emoji-names/${code}.json`];
  if (!load) throw new Error(`no emoji names for "${code}"`);
  return (await load()).default;
};

export function tableOf(entries: EmojiEntry[]): EmojiNames {
  const table: EmojiNames = new Map();
  for (const [emoji, name, keywords] of entries) table.set(emoji, { name, keywords: keywords ? keywords.split('|') : [] });
  return table;
}

export interface EmojiNamePair {
  local: EmojiNames;
  english: EmojiNames;
}

/** Caches one pair per language; failures are not cached. */
export function emojiNameCache(loader: NameLoader = bundledLoader) {
  const pairs = new Map<string, EmojiNamePair>();
  return async function load(code: string): Promise<EmojiNamePair | null> {
    const cached = pairs.get(code);
    if (cached) return cached;
    try {
      const english = tableOf(await loader(FALLBACK_LANGUAGE));
      const local = code === FALLBACK_LANGUAGE ? english : tableOf(await loader(code));
      const pair = { local, english };
      pairs.set(code, pair);
      return pair;
    } catch (e) {
      console.warn(`[i18n] could not load emoji names for "${code}"`, e);
      return null;
    }
  };
}

export const loadEmojiNames = emojiNameCache();

/** The current language's name, else the English one, else the emoji's own English name. */
export function emojiName(pair: EmojiNamePair | null, emoji: string, ownName: string): string {
  return pair?.local.get(emoji)?.name ?? pair?.english.get(emoji)?.name ?? ownName;
}
