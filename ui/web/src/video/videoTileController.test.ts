import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { encodeFrame } from './frameFixture';
import { parseFrame, type VideoFrame } from './frameParser';
import { mountVideoTile, PREVIEW_INTERVAL_MS, type TileDeps } from './videoTileController';
import { fake2dCanvas } from './videoTesting';

// The fake timers run animation frames every 16 ms.
const ANIMATION_FRAME_MS = 16;
const FRAME = parseFrame(encodeFrame({ trackKey: 't', width: 4, height: 2 }))!;

function setup(preview = false) {
  const canvas2d = fake2dCanvas();
  const container = document.body.appendChild(document.createElement('div'));
  const canvas = container.appendChild(canvas2d.canvas);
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
  return { canvas2d, container, canvas, tile, push, drawn, logs };
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] }));
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('a video tile on a 2D canvas', () => {
  it('a context the page takes back marks the tile unavailable and stops its drawing', () => {
    const t = setup();
    expect(t.container.dataset.drawing).toBe('ok');
    t.push();
    vi.advanceTimersByTime(20);
    expect(t.canvas2d.puts()).toBe(1);
    t.canvas.dispatchEvent(new Event('contextlost'));
    expect(t.container.dataset.drawing).toBe('unavailable');
    expect(t.logs.some((l) => l.includes('context was lost'))).toBe(true);
    t.push();
    vi.advanceTimersByTime(20);
    expect(t.canvas2d.puts()).toBe(1);
    t.tile.dispose();
  });

  it('a disposed tile empties its canvas, draws no frame that was waiting and no longer listens for its loss', () => {
    const t = setup();
    t.push();
    t.tile.dispose();
    vi.advanceTimersByTime(20);
    expect(t.canvas2d.puts()).toBe(0);
    expect([t.canvas.width, t.canvas.height]).toEqual([0, 0]);
    t.canvas.dispatchEvent(new Event('contextlost'));
    expect(t.logs).toEqual([]);
  });

  // Frames arrive at every animation frame for a second; the test reads the tile every millisecond.
  const drawGaps = (preview: boolean) => {
    const t = setup(preview);
    const times: number[] = [];
    for (let ms = 0; ms < 1000; ms++) {
      if (ms % ANIMATION_FRAME_MS === 0) t.push();
      vi.advanceTimersByTime(1);
      if (t.drawn() > times.length) times.push(ms + 1);
    }
    t.tile.dispose();
    return times.slice(1).map((at, i) => at - times[i]);
  };

  it('a preview draws at most 15 frames a second, at the first animation frame once the interval is over', () => {
    const gaps = drawGaps(true);
    expect(gaps.length).toBeGreaterThan(5);
    for (const gap of gaps) {
      expect(gap).toBeGreaterThanOrEqual(PREVIEW_INTERVAL_MS);
      expect(gap).toBeLessThanOrEqual(PREVIEW_INTERVAL_MS + ANIMATION_FRAME_MS);
    }
  });

  it('a shown tile draws at every animation frame', () => {
    const gaps = drawGaps(false);
    expect(gaps.length).toBeGreaterThan(50);
    expect(new Set(gaps)).toEqual(new Set([ANIMATION_FRAME_MS]));
  });
});
