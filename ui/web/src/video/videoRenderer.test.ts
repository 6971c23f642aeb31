import { describe, expect, it } from 'vitest';

import { encodeFrame, type FrameSpec } from './frameFixture';
import { parseFrame } from './frameParser';
import { canvasSize, I420Renderer, i420ToRgba, nearestSource } from './videoRenderer';
import { fake2dCanvas } from './videoTesting';

describe('the canvas size', () => {
  it.each([
    ['a frame smaller than twice the tile keeps its size', [1280, 720, 800, 450], [1280, 720]],
    ['a 1080p frame in a 320×180 tile is held to 640×360', [1920, 1080, 320, 180], [640, 360]],
    ['the narrower side of the tile decides, keeping the aspect', [1920, 1080, 100, 1000], [200, 113]],
    ['never below 2 pixels a side', [1920, 1080, 1, 1], [2, 2]],
    ['a tile of no known size does not cap it', [1920, 1080, 0, 0], [1920, 1080]],
  ])('%s', (_, [fw, fh, tw, th], [w, h]) => {
    expect(canvasSize(fw, fh, tw, th)).toEqual({ width: w, height: h });
  });
});

// BT.601 in full range, the conversion the tile applies, rounded and clamped to 0..255.
const byte = (c: number) => Math.min(255, Math.max(0, Math.round(c)));
const rgbOf = (y: number, u: number, v: number) => [
  byte(y + 1.402 * (v - 128)),
  byte(y - 0.344136 * (u - 128) - 0.714136 * (v - 128)),
  byte(y + 1.772 * (u - 128)),
  255,
];

// Every luma, U and V value differs from its neighbours', so a pixel taken from the wrong place
// shows in its colour.
const lumaAt = (x: number, row: number) => (20 + x * 23 + row * 61) & 255;
const uAt = (x: number, row: number) => (30 + x * 70 + row * 90) & 255;
const vAt = (x: number, row: number) => (220 - x * 60 - row * 80) & 255;

/** What the tile should show at output pixel (x, row): the frame's pixel (fromX, fromRow). */
const expectedAt = (fromX: number, fromRow: number) => rgbOf(lumaAt(fromX, fromRow), uAt(fromX >> 1, fromRow >> 1), vAt(fromX >> 1, fromRow >> 1));

function converted(spec: Omit<FrameSpec, 'trackKey'>, width: number, height: number, mirror = false) {
  const frame = parseFrame(encodeFrame({ trackKey: 't', y: lumaAt, u: uAt, v: vAt, ...spec }))!;
  const out = new Uint8ClampedArray(width * height * 4);
  i420ToRgba(frame, out, width, height, mirror);
  const pixels: number[][] = [];
  for (let at = 0; at < out.length; at += 4) pixels.push(Array.from(out.subarray(at, at + 4)));
  return pixels;
}

/** The colours expected for an output of width×height, output pixel (x, row) taken from `from(x, row)`. */
function expected(width: number, height: number, from: (x: number, row: number) => [number, number]) {
  const pixels: number[][] = [];
  for (let row = 0; row < height; row++) for (let x = 0; x < width; x++) pixels.push(expectedAt(...from(x, row)));
  return pixels;
}

const near = (got: number[][], want: number[][]) => {
  expect(got.length).toBe(want.length);
  // The conversion's tables are single precision: a value on a half may round either way.
  got.forEach((p, i) => p.forEach((c, k) => expect(Math.abs(c - want[i][k]), `pixel ${i} channel ${k}: ${p} for ${want[i]}`).toBeLessThanOrEqual(1)));
};

describe('converting a frame to the canvas pixels', () => {
  it.each([
    ['at its own size, each pixel with its quarter-size chroma', { width: 4, height: 4 }, [4, 4], false, (x: number, row: number) => [x, row]],
    ['with padded strides, whose padding is never read', { width: 4, height: 4, yStride: 7, uStride: 5, vStride: 3 }, [4, 4], false, (x: number, row: number) => [x, row]],
    ['mirrored for the own camera', { width: 4, height: 2 }, [4, 2], true, (x: number, row: number) => [3 - x, row]],
    ['an odd size, its last column and row sharing the chroma before them', { width: 3, height: 3 }, [3, 3], false, (x: number, row: number) => [x, row]],
    ['halved, each output pixel from the frame pixel nearest its centre', { width: 8, height: 4 }, [4, 2], false, (x: number, row: number) => [2 * x + 1, 2 * row + 1]],
    ['scaled down by three in width only', { width: 6, height: 2 }, [2, 2], false, (x: number, row: number) => [3 * x + 1, row]],
  ] as const)('%s', (_, spec, [width, height], mirror, from) => {
    near(converted(spec, width, height, mirror), expected(width, height, from as (x: number, row: number) => [number, number]));
  });

  it('clamps to black and white where BT.601 leaves the range', () => {
    const frame = (y: number, u: number, v: number) => parseFrame(encodeFrame({ trackKey: 't', width: 2, height: 2, y: () => y, u: () => u, v: () => v }))!;
    const out = new Uint8ClampedArray(16);
    i420ToRgba(frame(250, 255, 255), out, 2, 2, false);
    expect(Array.from(out.subarray(0, 4))).toEqual([255, byte(250 - 0.344136 * 127 - 0.714136 * 127), 255, 255]);
    i420ToRgba(frame(5, 0, 0), out, 2, 2, false);
    expect(Array.from(out.subarray(0, 4))).toEqual([0, byte(5 + 0.344136 * 128 + 0.714136 * 128), 0, 255]);
  });

  it.each([
    ['the same size', 4, 4, false, [0, 1, 2, 3]],
    ['twice as many', 2, 4, false, [0, 0, 1, 1]],
    ['half as many', 8, 4, false, [1, 3, 5, 7]],
    ['mirrored', 8, 4, true, [7, 5, 3, 1]],
    ['never past the last', 3, 7, false, [0, 0, 1, 1, 1, 2, 2]],
  ])('the nearest source pixels: %s', (_, source, count, mirror, at) => {
    expect(Array.from(nearestSource(count, source, mirror))).toEqual(at);
  });
});

describe('the renderer on its canvas', () => {
  const frame = parseFrame(encodeFrame({ trackKey: 't', width: 4, height: 2, y: lumaAt, u: uAt, v: vAt }))!;

  it('puts each frame at the canvas size, making a pixel buffer only when that size changes', () => {
    const c = fake2dCanvas();
    c.canvas.width = 4;
    c.canvas.height = 2;
    const renderer = I420Renderer.create(c.canvas) as I420Renderer;
    renderer.draw(frame, false);
    renderer.draw(frame, false);
    expect(c.puts()).toBe(2);
    expect(c.made()).toEqual([{ width: 4, height: 2 }]);
    near(
      Array.from({ length: 8 }, (_, i) => Array.from(c.last()!.data.subarray(i * 4, i * 4 + 4))),
      expected(4, 2, (x, row) => [x, row]),
    );
    c.canvas.width = 2;
    c.canvas.height = 2;
    renderer.draw(frame, true);
    expect(c.made()).toEqual([
      { width: 4, height: 2 },
      { width: 2, height: 2 },
    ]);
    near(
      Array.from({ length: 4 }, (_, i) => Array.from(c.last()!.data.subarray(i * 4, i * 4 + 4))),
      expected(2, 2, (x, row) => [x === 0 ? 3 : 1, row]),
    );
  });

  it('a disposed renderer empties its canvas, giving its backing store back at once', () => {
    const c = fake2dCanvas();
    c.canvas.width = 640;
    c.canvas.height = 360;
    (I420Renderer.create(c.canvas) as I420Renderer).dispose();
    expect([c.canvas.width, c.canvas.height]).toEqual([0, 0]);
  });

  it('a page without a 2D canvas has no renderer, and says why', () => {
    expect(I420Renderer.create(fake2dCanvas({ available: false }).canvas)).toBe('a 2D canvas is not available');
  });
});
