// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { combineWants, WantsCollector, wantsText, type Wants } from './videoWants';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(fail: () => boolean = () => false) {
  const sent: Array<[string, Wants | null]> = [];
  const logs: unknown[][] = [];
  const collector = new WantsCollector({
    send: async (key, wants) => {
      sent.push([key, wants]);
      if (fail()) throw new Error('no such track');
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as number),
    log: (...args) => logs.push(args),
  });
  return { collector, sent, logs };
}

const at = (width: number, height: number, fps = 60): Wants => ({ width, height, fps });

describe('video wants', () => {
  it.each([
    [[at(640, 360), at(1280, 720)], '1280x720@60'],
    [[at(1280, 360, 15), at(640, 720, 60)], '1280x720@60'],
    [[at(640, 360, 15), null], '640x360@15'],
    [[null, null], 'hidden'],
    [[], 'hidden'],
  ])('%j combine to %s', (reports, text) => {
    expect(wantsText(combineWants(reports))).toBe(text);
  });

  it('two tiles of one track at 640×360 and 1280×720 send 1280×720 once, after 50 ms', async () => {
    const { collector, sent } = setup();
    collector.register('k').report(at(640, 360));
    collector.register('k').report(at(1280, 720));
    await vi.advanceTimersByTimeAsync(49);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([['k', at(1280, 720)]]);
  });

  it('hiding both tiles sends null once', async () => {
    const { collector, sent } = setup();
    const a = collector.register('k');
    const b = collector.register('k');
    a.report(at(640, 360));
    b.report(at(1280, 720));
    await vi.advanceTimersByTimeAsync(50);
    b.report(null);
    await vi.advanceTimersByTimeAsync(50);
    a.report(null);
    await vi.advanceTimersByTimeAsync(50);
    a.report(null);
    b.report(null);
    await vi.advanceTimersByTimeAsync(50);
    expect(sent).toEqual([
      ['k', at(1280, 720)],
      ['k', at(640, 360)],
      ['k', null],
    ]);
  });

  it('the same text twice is sent once', async () => {
    const { collector, sent } = setup();
    const a = collector.register('k');
    a.report(at(640, 360));
    await vi.advanceTimersByTimeAsync(50);
    a.report({ width: 640, height: 360, fps: 60 });
    await vi.advanceTimersByTimeAsync(50);
    // A change and its undoing inside one collection window send nothing.
    a.report(at(1280, 720));
    a.report(at(640, 360));
    await vi.advanceTimersByTimeAsync(50);
    expect(sent).toHaveLength(1);
  });

  it('tracks are combined on their own; the last tile leaving sends null', async () => {
    const { collector, sent } = setup();
    const a = collector.register('a');
    const b = collector.register('b');
    a.report(at(320, 180, 15));
    b.report(at(1920, 1080));
    await vi.advanceTimersByTimeAsync(50);
    a.unregister();
    a.report(at(4000, 4000));
    await vi.advanceTimersByTimeAsync(50);
    expect(sent).toEqual([
      ['a', at(320, 180, 15)],
      ['b', at(1920, 1080)],
      ['a', null],
    ]);
  });

  it('a failed send is logged and sent again at the next report', async () => {
    let failing = true;
    const { collector, sent, logs } = setup(() => failing);
    const a = collector.register('k');
    a.report(at(640, 360));
    await vi.advanceTimersByTimeAsync(50);
    expect(logs).toHaveLength(1);
    failing = false;
    a.report(at(640, 360));
    await vi.advanceTimersByTimeAsync(50);
    expect(sent).toHaveLength(2);
  });

  it('a reset drops a pending send and what was sent', async () => {
    const { collector, sent } = setup();
    const a = collector.register('k');
    a.report(at(640, 360));
    collector.reset();
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toEqual([]);
    collector.register('k').report(at(640, 360));
    await vi.advanceTimersByTimeAsync(50);
    expect(sent).toEqual([['k', at(640, 360)]]);
  });
});
