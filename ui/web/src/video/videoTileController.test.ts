import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { encodeFrame } from './frameFixture';
import { parseFrame, type VideoFrame } from './frameParser';
import { mountVideoTile, type TileDeps } from './videoTileController';
import { fakeWebGl } from './videoTesting';

const FRAME = parseFrame(encodeFrame({ trackKey: 't', width: 4, height: 2 }))!;

function setup(preview = false) {
  const gl = fakeWebGl();
  const container = document.body.appendChild(document.createElement('div'));
  const canvas = container.appendChild(gl.canvas());
  let deliver: (f: VideoFrame) => void = () => {};
  const logs: string[] = [];
  const deps: TileDeps = {
    subscribeFrames: (_, listener) => ((deliver = listener), () => (deliver = () => {})),
    registerWants: () => ({ report: () => {}, unregister: () => {} }),
    log: (...args) => void logs.push(args.join(' ')),
  };
  const tile = mountVideoTile(container, canvas, { trackKey: 't', width: 4, height: 2, preview, mirror: false }, deps);
  const push = () => deliver(FRAME);
  const drawn = () => Number(container.dataset.framesDrawn);
  return { gl, container, canvas, tile, push, drawn, logs };
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] }));
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('a video tile on WebGL', () => {
  it('a context the page takes back marks the tile unavailable and stops its drawing', () => {
    const t = setup();
    expect(t.container.dataset.webgl).toBe('ok');
    t.push();
    vi.advanceTimersByTime(20);
    expect(t.gl.draws()).toBe(1);
    t.canvas.dispatchEvent(new Event('webglcontextlost'));
    expect(t.container.dataset.webgl).toBe('unavailable');
    expect(t.logs.some((l) => l.includes('context was lost'))).toBe(true);
    t.push();
    vi.advanceTimersByTime(20);
    expect(t.gl.draws()).toBe(1);
    t.tile.dispose();
  });

  it('a disposed tile frees its objects, gives up its context and no longer listens for its loss', () => {
    const t = setup();
    t.tile.dispose();
    expect(t.gl.live()).toEqual([]);
    expect(t.gl.lost()).toBe(true);
    t.canvas.dispatchEvent(new Event('webglcontextlost'));
    expect(t.logs).toEqual([]);
  });

});
