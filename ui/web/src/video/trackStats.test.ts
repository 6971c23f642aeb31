// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { frameRate, TrackStatsBook, type TrackStats } from './trackStats';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

const book = () =>
  new TrackStatsBook({ now: () => Date.now(), setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (h) => clearTimeout(h as number) });

describe('frame rate', () => {
  it.each([
    [[], 0],
    [[5], 0],
    [[0, 100, 200], 10],
    [[0, 33, 66, 100], 30],
    [[0, 16, 33, 50], 60],
    [[7, 7], 0],
  ])('%j gives %d fps', (arrivals, fps) => {
    expect(frameRate(arrivals)).toBe(fps);
  });
});

describe('track stats', () => {
  it('forgetting an ended track drops its record, unless it is listened to: then it starts again from nothing', () => {
    const b = book();
    const heard: TrackStats[] = [];
    b.frame('gone', 4, 2, 10);
    b.subscribe('kept', (s) => heard.push(s));
    b.frame('kept', 4, 2, 10);
    b.forget('gone');
    b.forget('kept');
    expect(b.stats('gone')).toBeNull();
    expect(b.stats('kept')).toEqual({ fps: 0, dimensions: null, lastFrameBytes: 0 });
    b.frame('kept', 8, 4, 10);
    expect(heard.at(-1)).toEqual({ fps: 0, dimensions: { width: 8, height: 4 }, lastFrameBytes: 10 });
  });

  it('tells a new listener the current stats at once, and nothing before any frame', () => {
    const b = book();
    const heard: TrackStats[] = [];
    b.subscribe('k', (s) => heard.push(s));
    expect(heard).toEqual([{ fps: 0, dimensions: null, lastFrameBytes: 0 }]);
    b.frame('k', 640, 360, 345_632);
    const later: TrackStats[] = [];
    b.subscribe('k', (s) => later.push(s));
    expect(later).toEqual([{ fps: 0, dimensions: { width: 640, height: 360 }, lastFrameBytes: 345_632 }]);
  });

  it('tells a change at most once per 500 ms, a change inside the window when it ends', () => {
    const b = book();
    const heard: TrackStats[] = [];
    b.subscribe('k', (s) => heard.push(s));
    heard.length = 0;
    b.frame('k', 640, 360, 100); // first size: told at once
    expect(heard.map((s) => s.fps)).toEqual([0]);
    for (let t = 33; t <= 330; t += 33) {
      vi.advanceTimersByTime(33);
      b.frame('k', 640, 360, 100);
    }
    expect(heard).toHaveLength(1);
    vi.advanceTimersByTime(500 - 330 - 1);
    expect(heard).toHaveLength(1);
    vi.advanceTimersByTime(1);
    // Sent when the window ends, with the values of that moment.
    expect(heard).toHaveLength(2);
    expect(heard[1]).toEqual({ fps: 30, dimensions: { width: 640, height: 360 }, lastFrameBytes: 100 });
  });

  it('tells nothing when neither rate nor size changed, only the byte count', () => {
    const b = book();
    const heard: TrackStats[] = [];
    b.frame('k', 640, 360, 100);
    b.subscribe('k', (s) => heard.push(s));
    vi.advanceTimersByTime(2000);
    b.frame('k', 640, 360, 999); // the older arrival is out of the window: still 0 fps
    vi.advanceTimersByTime(1000);
    expect(heard).toHaveLength(1);
  });

  it('counts only the arrivals of the last second', () => {
    const b = book();
    for (const step of [0, 100, 1100]) {
      vi.advanceTimersByTime(step);
      b.frame('k', 4, 4, 1);
    }
    expect(b.stats('k')?.fps).toBe(0);
    vi.advanceTimersByTime(100);
    b.frame('k', 4, 4, 1);
    expect(b.stats('k')?.fps).toBe(10);
  });

  it('tells a size change', () => {
    const b = book();
    const heard: TrackStats[] = [];
    b.subscribe('k', (s) => heard.push(s));
    b.frame('k', 640, 360, 1);
    vi.advanceTimersByTime(600);
    b.frame('k', 1280, 720, 1);
    expect(heard.map((s) => s.dimensions)).toEqual([null, { width: 640, height: 360 }, { width: 1280, height: 720 }]);
  });

  it('clearing forgets the records and a pending change, but keeps the listeners', () => {
    const b = book();
    const heard: TrackStats[] = [];
    b.subscribe('k', (s) => heard.push(s));
    b.frame('k', 640, 360, 1);
    vi.advanceTimersByTime(100);
    b.frame('k', 1280, 720, 1);
    b.clear();
    vi.advanceTimersByTime(1000);
    expect(heard).toHaveLength(2);
    expect(b.stats('k')).toEqual({ fps: 0, dimensions: null, lastFrameBytes: 0 });
    b.frame('k', 320, 180, 1);
    expect(heard.at(-1)?.dimensions).toEqual({ width: 320, height: 180 });
  });
});
