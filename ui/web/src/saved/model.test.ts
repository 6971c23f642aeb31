// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { relativeAge, savedText, savedTime } from './model';

const NOW = Date.parse('2026-06-01T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe('the relative age of a saved message', () => {
  it.each([
    [0, '0s'],
    [59 * S, '59s'],
    [60 * S, '1m'],
    [59 * M, '59m'],
    [60 * M, '1h'],
    [23 * H, '23h'],
    [24 * H, '1d'],
    [6 * D, '6d'],
    [7 * D, '1w'],
    [34 * D, '4w'],
    [35 * D, '1mo'],
    [359 * D, '11mo'],
    [361 * D, '1y'],
    [800 * D, '2y'],
  ])('%d ms ago is %s', (ms, text) => {
    const age = relativeAge(ago(ms), NOW);
    expect(age && `${age.count}${age.unit}`).toBe(text);
  });

  it('reads the database time as UTC and numbers as seconds or milliseconds', () => {
    expect(savedTime('2026-06-01 11:59:00')).toBe(NOW - M);
    expect(savedTime((NOW - H) / 1000)).toBe(NOW - H);
    expect(savedTime(NOW - H)).toBe(NOW - H);
    expect(relativeAge('2026-06-01 10:00:00', NOW)).toEqual({ count: 2, unit: 'h' });
  });

  it('gives nothing for an unreadable time', () => {
    expect(relativeAge('', NOW)).toBeNull();
    expect(relativeAge('yesterday-ish', NOW)).toBeNull();
  });
});

describe('the text of a saved message', () => {
  it.each([
    ['plain words', 'plain words'],
    ['{"_txt":"hello","_att":[]}', 'hello'],
    ['{"_att":[]}', ''],
    ['{not json', '{not json'],
    [null, ''],
  ])('%s', (content, text) => expect(savedText(content)).toBe(text));
});
