// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { formatDayLabel, relativeAge } from './format';
import { chooseStartupLanguage, directionOf, LANGUAGES, resolveLanguage } from './languages';

describe('languages', () => {
  it('has 25 languages, five of them right to left', () => {
    expect(LANGUAGES).toHaveLength(25);
    expect(LANGUAGES.filter((l) => l.dir === 'rtl').map((l) => l.code)).toEqual(['ar', 'ur', 'pa-Arab', 'ps', 'fa']);
    expect(directionOf('xx')).toBe('ltr');
  });

  it.each([
    ['pa-PK', 'pa-Arab'],
    ['pa', 'pa-Guru'],
    ['pa-IN', 'pa-Guru'],
    ['pa_arab', 'pa-Arab'],
    ['pt_BR', 'pt'],
    ['zh-Hant-TW', 'zh'],
    ['AR', 'ar'],
    ['de-DE', null],
    ['  ', null],
  ])('resolveLanguage(%j)', (tag, code) => expect(resolveLanguage(tag)).toBe(code));

  it('starts with the device choice, else the first system language that resolves, else English', () => {
    expect(chooseStartupLanguage('fa', ['en-US'])).toBe('fa');
    expect(chooseStartupLanguage('xx', ['de-DE', 'ja-JP'])).toBe('ja');
    expect(chooseStartupLanguage(null, ['de-DE'])).toBe('en');
  });
});

describe('formatting', () => {
  const now = Date.UTC(2025, 5, 15, 12, 0, 0);
  it.each([
    [now - 30_000, { count: 30, unit: 's' }],
    [now - 25 * 3600_000, { count: 1, unit: 'd' }],
    [now - 10 * 86_400_000, { count: 1, unit: 'w' }],
    [now - 40 * 86_400_000, { count: 1, unit: 'mo' }],
    [now - 800 * 86_400_000, { count: 2, unit: 'y' }],
    [(now + 5000) / 1000, { count: 0, unit: 's' }],
  ])('relativeAge(%d)', (time, age) => expect(relativeAge(time, now)).toEqual(age));

  it('gives no age for an invalid time', () => {
    expect(relativeAge(Number.NaN, now)).toBeNull();
  });

  it('labels days by calendar day', () => {
    const today = new Date(2025, 5, 15, 9, 0);
    const words = { today: 'Today', yesterday: 'Yesterday' };
    expect(formatDayLabel('en', new Date(2025, 5, 15, 0, 5), today, words)).toBe('Today');
    expect(formatDayLabel('en', new Date(2025, 5, 14, 23, 59), today, words)).toBe('Yesterday');
    expect(formatDayLabel('en', new Date(2025, 5, 12), today, words)).toBe('Thu, Jun 12');
    expect(formatDayLabel('en', new Date(2025, 0, 2), today, words)).toBe('Jan 2');
    expect(formatDayLabel('en', new Date(2023, 0, 2), today, words)).toBe('Jan 2, 2023');
  });
});
