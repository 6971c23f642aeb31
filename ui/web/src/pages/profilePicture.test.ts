// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';

import {
  isValidHandle,
  jpegName,
  MAX_PICTURE_BYTES,
  pictureTypeFromName,
  preparePicture,
  scaledSize,
  type PictureCanvas,
} from './profilePicture';

const file = (size: number, name: string, type = '') => {
  const blob = new Blob([new Uint8Array(size)], { type });
  const read = blob.arrayBuffer.bind(blob);
  const arrayBuffer = vi.fn(() => read());
  return Object.assign(blob, { name, arrayBuffer });
};

const fakeCanvas = (width: number, height: number) => {
  const drawn: Array<{ width: number; height: number; quality: number }> = [];
  const canvas: PictureCanvas = {
    decode: vi.fn(async () => ({ width, height, source: {} as CanvasImageSource })),
    encodeJpeg: vi.fn(async (_s, w, h, quality) => {
      drawn.push({ width: w, height: h, quality });
      return new Blob([new Uint8Array([0xff, 0xd8, 0xff])]);
    }),
  };
  return { canvas, drawn };
};

describe('the handle rule', () => {
  it('takes 3 to 32 lower-case letters, digits, "_", "." and "-"', () => {
    const cases: Array<[string, boolean]> = [
      ['abc', true], ['a_b.c-1', true], ['z'.repeat(32), true],
      ['Ab', false], ['ab', false], ['Abc', false], ['a b', false], ['z'.repeat(33), false], ['é11', false], ['', false],
    ];
    for (const [handle, ok] of cases) expect(isValidHandle(handle), handle).toBe(ok);
  });
});

describe('picture preparation', () => {
  it('types dropped files by their extension in any case and ignores other files', () => {
    const cases: Array<[string, string | null]> = [
      ['/home/a/Photo.JPG', 'image/jpeg'], ['x.jpeg', 'image/jpeg'], ['x.png', 'image/png'], ['x.GIF', 'image/gif'],
      ['x.webp', 'image/webp'], ['x.avif', 'image/avif'], ['x.svg', 'image/svg+xml'],
      ['notes.txt', null], ['picture', null], ['archive.png.zip', null],
    ];
    for (const [name, type] of cases) expect(pictureTypeFromName(name), name).toBe(type);
  });

  it('scales the larger side down to 1024 and never up', () => {
    const cases: Array<[number, number, number, number]> = [
      [2048, 1024, 1024, 512], [1024, 4096, 256, 1024], [800, 600, 800, 600], [1024, 1024, 1024, 1024], [5000, 1, 1024, 1],
    ];
    for (const [w, h, sw, sh] of cases) expect(scaledSize(w, h)).toEqual({ width: sw, height: sh });
    expect(jpegName('me.png')).toBe('me.jpg');
    expect(jpegName('noextension')).toBe('noextension.jpg');
  });

  it('refuses a file over 5 MB before reading or decoding any of it', async () => {
    const big = file(MAX_PICTURE_BYTES + 1, 'big.png', 'image/png');
    const { canvas } = fakeCanvas(10, 10);
    expect(await preparePicture(big, canvas)).toBe('tooLarge');
    expect(big.arrayBuffer).not.toHaveBeenCalled();
    expect(canvas.decode).not.toHaveBeenCalled();
  });

  it('refuses a picture whose decoded pixel count passes the cap before drawing it', async () => {
    const { canvas, drawn } = fakeCanvas(20_000, 20_000);
    expect(await preparePicture(file(1000, 'bomb.png', 'image/png'), canvas)).toBe('tooManyPixels');
    expect(drawn).toEqual([]);
  });

  it('turns a 2048 × 1024 PNG into a 1024 × 512 JPEG and keeps a GIF as it is', async () => {
    const { canvas, drawn } = fakeCanvas(2048, 1024);
    const prepared = await preparePicture(file(MAX_PICTURE_BYTES, 'wide.png', 'image/png'), canvas);
    expect(drawn).toEqual([{ width: 1024, height: 512, quality: 0.85 }]);
    expect(prepared).toMatchObject({ name: 'wide.jpg', type: 'image/jpeg' });

    const gif = file(300, 'move.gif', 'image/gif');
    const kept = await preparePicture(gif, canvas);
    expect(kept).toMatchObject({ name: 'move.gif', type: 'image/gif' });
    expect((kept as { bytes: Uint8Array }).bytes.length).toBe(300);
    expect(canvas.decode).toHaveBeenCalledTimes(1);

    expect(await preparePicture(file(10, 'notes.txt', 'text/plain'), canvas)).toBe('notPicture');
  });
});

describe('group aliases', () => {
  it('refuses empty, over-long, control, bidirectional and angle-bracket names', async () => {
    const { isValidAliasName } = await import('./profilePicture');
    const cases: Array<[string, boolean]> = [
      ['Ada in the lab', true], ['🙂'.repeat(100), true], ['a'.repeat(100), true],
      ['a'.repeat(101), false], ['', false], ['evil\u202etxt', false], ['mark\u200f', false], ['iso\u2067', false],
      ['<b>', false], ['tab\there', false], ['del\u007f', false],
    ];
    for (const [name, ok] of cases) expect(isValidAliasName(name), JSON.stringify(name)).toBe(ok);
  });

  it('sends only what changed, and an empty name for all groups only when there was one', async () => {
    const { aliasChange } = await import('./profilePicture');
    const base: Parameters<typeof aliasChange>[0] = { name: '', currentName: null, allGroups: false, newPictureKey: null, useMainPicture: false, hadPicture: false };
    const cases: Array<[Partial<Parameters<typeof aliasChange>[0]>, object]> = [
      [{}, {}],
      [{ name: ' Ada ', currentName: 'Ada' }, {}],
      [{ name: 'Ada L', currentName: 'Ada' }, { displayName: 'Ada L' }],
      [{ name: '', currentName: 'Ada', allGroups: true }, { displayName: '' }],
      [{ name: '', currentName: null, allGroups: true }, {}],
      [{ name: 'Ada', currentName: 'Ada', allGroups: true }, { displayName: 'Ada' }],
      [{ newPictureKey: 'avatars/u1/a.jpg' }, { avatarUrl: 'avatars/u1/a.jpg' }],
      [{ useMainPicture: true, hadPicture: false }, {}],
      [{ useMainPicture: true, hadPicture: true }, { avatarUrl: '' }],
      [{ useMainPicture: true, allGroups: true }, { avatarUrl: '' }],
    ];
    for (const [given, sent] of cases) expect(aliasChange({ ...base, ...given }), JSON.stringify(given)).toEqual(sent);
  });
});
