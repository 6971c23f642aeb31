import { describe, expect, it } from 'vitest';

import { avatarLetter, avatarMime, presenceDotSize } from './avatarImage';
import { stepTab } from './arrowKeys';
import { moveCursor } from './keyboardListCursor';
import { actsOnPress } from './press';

describe('keyboard list cursor', () => {
  it.each([
    [{ row: 2, column: 1 }, 'ArrowDown', false, { row: 0, column: 0 }],
    [{ row: 0, column: 2 }, 'ArrowUp', false, { row: 2, column: 0 }],
    [{ row: 1, column: 0 }, 'ArrowRight', false, { row: 1, column: 1 }],
    [{ row: 1, column: 2 }, 'ArrowRight', false, { row: 1, column: 2 }],
    [{ row: 1, column: 0 }, 'ArrowLeft', false, { row: 1, column: 0 }],
    [{ row: 1, column: 0 }, 'ArrowLeft', true, { row: 1, column: 1 }],
    [{ row: 1, column: 1 }, 'ArrowRight', true, { row: 1, column: 0 }],
  ] as const)('from %o on %s (rtl %s) goes to %o', (from, key, rtl, to) => {
    expect(moveCursor(from, key, 3, 2, rtl)).toEqual(to);
  });
});

describe('arrow keys in tabs that go round', () => {
  const TABS = ['a', 'b', 'c'] as const;
  it.each([
    ['right from the last goes to the first', 'c', 'ArrowRight', false, 'a'],
    ['left from the first goes to the last', 'a', 'ArrowLeft', false, 'c'],
    ['right in the middle moves forward', 'b', 'ArrowRight', false, 'c'],
    ['right-to-left: left from the last goes to the first', 'c', 'ArrowLeft', true, 'a'],
    ['right-to-left: right from the first goes to the last', 'a', 'ArrowRight', true, 'c'],
    ['right-to-left: right in the middle moves back', 'b', 'ArrowRight', true, 'a'],
  ] as const)('%s', (_name, from, key, rtl, want) => {
    expect(stepTab(TABS, from, key, rtl, true)).toBe(want);
  });

  it('with two tabs, either arrow reaches the other one in both directions', () => {
    for (const rtl of [false, true])
      for (const key of ['ArrowLeft', 'ArrowRight'] as const) {
        expect(stepTab(['qr', 'text'], 'qr', key, rtl, true)).toBe('text');
        expect(stepTab(['qr', 'text'], 'text', key, rtl, true)).toBe('qr');
      }
  });
});

describe('avatar picture', () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0, 0, 0, 0, 0, 0, 0]);
  const webp = new Uint8Array([0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x45, 0x42, 0x50]);
  it.each([
    ['avatars/u1.JPG', png, 'image/jpeg'],
    ['avatars/u1.txt', webp, 'image/webp'],
    ['avatars/u1', new Uint8Array([0xff, 0xd8, 0xff, 0xe0]), 'image/jpeg'],
    ['avatars/u1', new Uint8Array([0x47, 0x49, 0x46, 0x38]), 'image/gif'],
    ['avatars/u1', new Uint8Array([1, 2, 3]), 'image/png'],
  ])('%s is typed %s', (key, bytes, type) => {
    expect(avatarMime(key, bytes)).toBe(type);
  });

  it('sizes the presence dot at 24 % of the avatar, never below 5 px', () => {
    expect([16, 20, 32, 96].map(presenceDotSize)).toEqual([5, 5, 8, 23]);
  });

  it('upper-cases the first letter in the language', () => {
    expect(avatarLetter('ilkin', 'tr')).toBe('İ');
    expect(avatarLetter('  ada', 'en')).toBe('A');
    expect(avatarLetter('', 'en')).toBeNull();
  });
});

describe('press activation', () => {
  const row = document.createElement('div');
  const nested = document.createElement('button');
  row.append(nested);
  const base = { button: 0, pointerType: 'mouse', ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, target: row, currentTarget: row };
  it.each([
    ['a plain primary press', {}, true],
    ['a secondary button', { button: 2 }, false],
    ['a press with Ctrl', { ctrlKey: true }, false],
    ['a touch press', { pointerType: 'touch' }, false],
    ['a press on a nested button', { target: nested }, false],
  ])('%s acts on press: %s', (_what, change, acts) => {
    expect(actsOnPress({ ...base, ...change })).toBe(acts);
  });
});
