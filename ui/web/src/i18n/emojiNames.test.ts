// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';

import { emojiName, emojiNameCache, type EmojiEntry } from './emojiNames';

const tables: Record<string, EmojiEntry[]> = {
  en: [
    ['😀', 'grinning face', 'face|grin'],
    ['🍕', 'pizza', ''],
  ],
  fr: [['😀', 'visage rieur', 'rire']],
};

describe('emoji names', () => {
  it('takes the language first, then English, then the given name', async () => {
    const pair = await emojiNameCache(async (code) => tables[code])('fr');
    expect(emojiName(pair, '😀', 'x')).toBe('visage rieur');
    expect(emojiName(pair, '🍕', 'x')).toBe('pizza');
    expect(emojiName(pair, '🦜', 'parrot')).toBe('parrot');
    expect(pair?.english.get('😀')?.keywords).toEqual(['face', 'grin']);
    expect(pair?.english.get('🍕')?.keywords).toEqual([]);
  });

  it('caches a loaded pair and retries after a failure', async () => {
    let failures = 1;
    const loader = vi.fn(async (code: string) => {
      if (code === 'fr' && failures-- > 0) throw new Error('chunk failed');
      return tables[code];
    });
    const load = emojiNameCache(loader);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await load('fr')).toBeNull();
    expect(await load('fr')).not.toBeNull();
    await load('fr');
    expect(loader.mock.calls.map(([c]) => c)).toEqual(['en', 'fr', 'en', 'fr']);
    warn.mockRestore();
  });

  it('loads only English for English', async () => {
    const loader = vi.fn(async (code: string) => tables[code]);
    const pair = await emojiNameCache(loader)('en');
    expect(loader).toHaveBeenCalledTimes(1);
    expect(pair?.local).toBe(pair?.english);
  });

  it('ships names for all 25 languages', async () => {
    const files = Object.keys(import.meta.glob('../../generated/emoji-names/*.json'));
    expect(files).toHaveLength(25);
    const english = (await import('../../generated/emoji-names/en.json')).default as EmojiEntry[];
    expect(english.find(([e]) => e === '😀')?.[1]).toBe('grinning face');
  });
});
