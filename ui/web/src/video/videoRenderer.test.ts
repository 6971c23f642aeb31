import { describe, expect, it } from 'vitest';

import { canvasSize, I420Renderer, tightPlane } from './videoRenderer';
import { fakeWebGl } from './videoTesting';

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

describe('plane repacking', () => {
  it('a plane whose stride is its width is used as it is', () => {
    const plane = new Uint8Array([1, 2, 3, 4, 5, 6]);
    const out = tightPlane(plane, 3, 3, 2, null);
    expect(out.buffer).toBe(plane.buffer);
    expect(Array.from(out)).toEqual([1, 2, 3, 4, 5, 6]);
  });

  it('padded rows are copied without their padding, into the scratch buffer when it is large enough', () => {
    const plane = new Uint8Array([1, 2, 3, 0xee, 0xee, 4, 5, 6, 0xee, 0xee]);
    const fresh = tightPlane(plane, 5, 3, 2, null);
    expect(Array.from(fresh)).toEqual([1, 2, 3, 4, 5, 6]);
    const scratch = new Uint8Array(16);
    const reused = tightPlane(plane, 5, 3, 2, scratch);
    expect(reused.buffer).toBe(scratch.buffer);
    expect(Array.from(reused)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(tightPlane(plane, 5, 3, 2, new Uint8Array(4)).length).toBe(6);
  });
});

describe('the renderer frees what it made', () => {
  it('a disposed renderer leaves no object behind and gives up its context', () => {
    const gl = fakeWebGl();
    const renderer = I420Renderer.create(gl.canvas());
    expect(renderer).toBeInstanceOf(I420Renderer);
    expect(gl.live()).toEqual(['buffer', 'program', 'texture', 'texture', 'texture']);
    (renderer as I420Renderer).dispose();
    expect(gl.live()).toEqual([]);
    expect(gl.lost()).toBe(true);
  });

  it.each([
    ['a shader that does not compile', { compiles: false }, 'the shader did not compile'],
    ['a program that does not link', { links: false }, 'the program did not link'],
  ])('%s: the reason, and nothing left on the context', (_, options, reason) => {
    const gl = fakeWebGl(options);
    expect(I420Renderer.create(gl.canvas())).toBe(reason);
    expect(gl.live()).toEqual([]);
  });

  it('a lost context is no renderer, like missing WebGL', () => {
    const gl = fakeWebGl();
    gl.loseContext();
    expect(I420Renderer.create(gl.canvas())).toBe('the WebGL context was lost');
    expect(gl.live()).toEqual([]);
  });
});
