import { describe, expect, it, vi } from 'vitest';

import { PreferencesWriter } from './preferencesWriter';

function harness() {
  let now = 10_000;
  const timers: Array<{ fn: () => void; at: number }> = [];
  const writes: Array<{ userId: string; body: Record<string, unknown> }> = [];
  let fail: unknown = null;
  const writer = new PreferencesWriter({
    write: async (userId, json) => {
      writes.push({ userId, body: JSON.parse(json) });
      if (fail) throw fail;
    },
    now: () => now,
    setTimer: (fn, ms) => timers.push({ fn, at: now + ms }),
    clearTimer: () => {},
  });
  const advance = async (ms: number) => {
    now += ms;
    for (const t of timers.splice(0).filter((t) => t.at <= now)) t.fn();
    await Promise.resolve();
    await Promise.resolve();
  };
  return { writer, writes, timers, advance, setFail: (e: unknown) => (fail = e) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('spaced preference writer', () => {
  it('merges changes of one turn into one write over the remembered object', async () => {
    const h = harness();
    h.writer.remember('u1', { unknown_key: 7, skin: 'refined' });
    const a = h.writer.save('u1', { accent_color: '#fff000' });
    const b = h.writer.save('u1', { skin: 'terminal' });
    await Promise.all([a, b]);
    expect(h.writes).toEqual([{ userId: 'u1', body: { unknown_key: 7, skin: 'terminal', accent_color: '#fff000' } }]);
  });

  it('spaces a second save until 500 ms after the last write, carrying every change since', async () => {
    const h = harness();
    await h.writer.save('u1', { font_size: 14 });
    const second = h.writer.save('u1', { font_size: 16 });
    const third = h.writer.save('u1', { close_to_tray: false });
    await settle();
    expect(h.writes).toHaveLength(1);
    expect(h.timers[0].at - 10_000).toBe(500);
    await h.advance(500);
    await Promise.all([second, third]);
    expect(h.writes).toHaveLength(2);
    expect(h.writes[1].body).toEqual({ font_size: 16, close_to_tray: false });
  });

  it('sends a removed key as null until it gets a value again', async () => {
    const h = harness();
    h.writer.remember('u1', { accent_color: '#123456' });
    await h.writer.save('u1', { accent_color: null });
    expect(h.writes[0].body).toEqual({ accent_color: null });
    await h.advance(600);
    await h.writer.save('u1', { accent_color: '#abcdef' });
    expect(h.writes[1].body).toEqual({ accent_color: '#abcdef' });
  });

  it('drops a pending save of another user as superseded', async () => {
    const h = harness();
    await h.writer.save('u1', { font_size: 12 });
    const stale = h.writer.save('u1', { font_size: 13 });
    const fresh = h.writer.save('u2', { font_size: 20 });
    await expect(stale).rejects.toThrow('superseded');
    await h.advance(500);
    await fresh;
    expect(h.writes.map((w) => w.userId)).toEqual(['u1', 'u2']);
  });

  it('rejects every waiter of a failed write and logs it', async () => {
    const h = harness();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    h.setFail('core_error:not_signed_in: x');
    await expect(h.writer.save('u1', { skin: 'modern' })).rejects.toBe('core_error:not_signed_in: x');
    expect(log).toHaveBeenCalledWith('[prefs] save_preferences failed', 'core_error:not_signed_in: x');
    log.mockRestore();
  });
});
