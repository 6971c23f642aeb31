// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { tableOf } from '../../i18n/emojiNames';
import { MAX_RECENTS, RECENTS_KEY, TONE_KEY, presentEmoji, readRecents, readTone, rememberRecent, searchEmoji, shortcodeOf, standardEmoji } from './emojiData';

const memory = (init: Record<string, string> = {}) => {
  const data = new Map(Object.entries(init));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
};

describe('standard emoji', () => {
  it.each([
    ['thumbs up', 'thumbs_up'],
    ['face with tears of joy', 'face_with_tears_of_joy'],
    ['piñata', 'pinata'],
    ['flag: Côte d’Ivoire', 'flag_cote_d_ivoire'],
    ['keycap: *', 'keycap'],
  ])('%j has the shortcode %j', (name, code) => expect(shortcodeOf(name)).toBe(code));

  const english = tableOf([
    ['😄', 'grinning face with smiling eyes', 'smile|happy'],
    ['😊', 'smiling face with smiling eyes', 'blush|smile'],
    ['🙂', 'slightly smiling face', 'face|smile'],
    ['😺', 'grinning cat', 'cat|smile'],
    ['🐱', 'cat face', 'cat|pet'],
    ['🎉', 'party popper', 'party|tada'],
  ]);
  const list = standardEmoji({ local: english, english });

  it.each([
    ['cat face', ['🐱']],
    ['cat', ['🐱', '😺']],
    ['smile', ['😺', '🙂', '😊', '😄']],
    ['smiling', ['😊', '🙂', '😄']],
    ['tada', ['🎉']],
    ['PARTY', ['🎉']],
    ['zzz', []],
  ])('searching %j ranks exact name, name prefix, keyword, keyword prefix, substring', (q, found) =>
    expect(searchEmoji(list, q).map((e) => e.emoji)).toEqual(found),
  );

  it('names come from the language, shortcodes from English', () => {
    const local = tableOf([['🎉', 'cotillón', 'fiesta']]);
    const [party] = standardEmoji({ local, english: tableOf([['🎉', 'party popper', 'party']]) });
    expect(party).toEqual({ emoji: '🎉', name: 'cotillón', keywords: ['fiesta'], shortcode: 'party_popper' });
  });
});

describe('presentation', () => {
  it.each([
    ['👍', 0, '👍'],
    ['👍', 3, '👍🏽'],
    ['✋', 5, '✋🏿'],
    ['❤', 0, '❤\uFE0F'],
    ['❤', 2, '❤\uFE0F'],
    ['🎉', 4, '🎉'],
    ['👍', 9, '👍'],
  ])('%s with tone %i is %s', (emoji, tone, shown) => expect(presentEmoji(emoji, tone)).toBe(shown));
});

describe('picker memory', () => {
  it.each([
    ['3', 3],
    ['0', 0],
    ['6', 0],
    ['-1', 0],
    ['two', 0],
    [null, 0],
  ])('stored tone %j reads as %i', (stored, tone) => expect(readTone(memory(stored === null ? {} : { [TONE_KEY]: stored }))).toBe(tone));

  it('recent emoji: newest first, once each, at most 40, bad entries ignored', () => {
    const store = memory({ [RECENTS_KEY]: JSON.stringify(['s:🎉', 42, 'x:bad', 'c:' + 'a'.repeat(64)]) });
    expect(readRecents(store)).toEqual(['s:🎉', 'c:' + 'a'.repeat(64)]);
    expect(rememberRecent('s:👍', store)).toEqual(['s:👍', 's:🎉', 'c:' + 'a'.repeat(64)]);
    expect(rememberRecent('s:🎉', store).slice(0, 2)).toEqual(['s:🎉', 's:👍']);
    for (let i = 0; i < 50; i++) rememberRecent(`s:${String.fromCodePoint(0x1f600 + i)}`, store);
    expect(readRecents(store)).toHaveLength(MAX_RECENTS);
    expect(readRecents(store)[0]).toBe('s:' + String.fromCodePoint(0x1f600 + 49));
    expect(readRecents(memory({ [RECENTS_KEY]: '{not json' }))).toEqual([]);
  });
});
