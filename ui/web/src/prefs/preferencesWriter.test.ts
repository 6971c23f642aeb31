// @vitest-environment node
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
    setTimer: (fn, ms) => {
      const timer = { fn, at: now + ms };
      timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => {
      const i = timers.indexOf(handle as (typeof timers)[number]);
      if (i >= 0) timers.splice(i, 1);
    },
  });
  const advance = async (ms: number) => {
    now += ms;
    const due = timers.filter((t) => t.at <= now);
    timers.splice(0, timers.length, ...timers.filter((t) => t.at > now));
    for (const t of due) t.fn();
    await Promise.resolve();
    await Promise.resolve();
  };
  return { writer, writes, timers, advance, setFail: (e: unknown) => (fail = e) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('spaced preference writer', () => {
  it('writes changes made within 500 ms once, over the remembered object', async () => {
    const h = harness();
    h.writer.remember('u1', { unknown_key: 7, skin: 'refined' });
    const accent = h.writer.save('u1', { accent_color: '#fff000' });
    await h.advance(300);
    const background = h.writer.save('u1', { background_color: '#101010' });
    await h.advance(199);
    expect(h.writes).toHaveLength(0);
    await h.advance(1);
    await Promise.all([accent, background]);
    expect(h.writes).toEqual([
      { userId: 'u1', body: { unknown_key: 7, skin: 'refined', accent_color: '#fff000', background_color: '#101010' } },
    ]);
  });

  it('keeps writes 500 ms apart, the later one carrying every change since', async () => {
    const h = harness();
    const first = h.writer.save('u1', { font_size: 14 });
    await h.advance(500);
    await first;
    const second = h.writer.save('u1', { font_size: 16 });
    const third = h.writer.save('u1', { close_to_tray: false });
    await settle();
    expect(h.writes).toHaveLength(1);
    expect(h.timers).toHaveLength(1);
    expect(h.timers[0].at - 10_500).toBe(500);
    await h.advance(500);
    await Promise.all([second, third]);
    expect(h.writes).toHaveLength(2);
    expect(h.writes[1].body).toEqual({ font_size: 16, close_to_tray: false });
  });

  it('sends a removed key as null until it gets a value again', async () => {
    const h = harness();
    h.writer.remember('u1', { accent_color: '#123456' });
    const removed = h.writer.save('u1', { accent_color: null });
    await h.advance(500);
    await removed;
    expect(h.writes[0].body).toEqual({ accent_color: null });
    const restored = h.writer.save('u1', { accent_color: '#abcdef' });
    await h.advance(500);
    await restored;
    expect(h.writes[1].body).toEqual({ accent_color: '#abcdef' });
  });

  it('writes a pending save at once when flushed, and not again when its time comes', async () => {
    const h = harness();
    const pending = h.writer.save('u1', { font_size: 18 });
    h.writer.flush();
    await pending;
    expect(h.writes).toEqual([{ userId: 'u1', body: { font_size: 18 } }]);
    await h.advance(500);
    expect(h.writes).toHaveLength(1);
  });

  it('drops a pending save of another user as superseded', async () => {
    const h = harness();
    const stale = h.writer.save('u1', { font_size: 13 });
    const fresh = h.writer.save('u2', { font_size: 20 });
    await expect(stale).rejects.toThrow('superseded');
    await h.advance(500);
    await fresh;
    expect(h.writes.map((w) => w.userId)).toEqual(['u2']);
    expect(h.writes[0].body).toEqual({ font_size: 20 });
  });

  it('rejects every waiter of a failed write and logs it', async () => {
    const h = harness();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    h.setFail('core_error:not_signed_in: x');
    const failed = h.writer.save('u1', { skin: 'modern' });
    const assertion = expect(failed).rejects.toBe('core_error:not_signed_in: x');
    await h.advance(500);
    await assertion;
    expect(log).toHaveBeenCalledWith('[prefs] save_preferences failed', 'core_error:not_signed_in: x');
    log.mockRestore();
  });

  it('lays a save not yet written over a read that answers the older object, and writes it', async () => {
    const h = harness();
    h.writer.remember('u1', { overlay_mode: 'off', font_size: 14 });
    const strict = h.writer.save('u1', { overlay_mode: 'strict' });
    const read = await h.writer.read('u1', async () => ({ overlay_mode: 'off', font_size: 14 }));
    expect(read).toEqual({ overlay_mode: 'strict', font_size: 14 });
    // A second change after that read must not write the older mode back.
    const font = h.writer.save('u1', { font_size: 16 });
    await h.advance(500);
    await Promise.all([strict, font]);
    expect(h.writes).toEqual([{ userId: 'u1', body: { overlay_mode: 'strict', font_size: 16 } }]);
  });

  it('keeps a save under way over a read that answers before the write does', async () => {
    let land: () => void = () => {};
    const writes: string[] = [];
    const writer = new PreferencesWriter({
      write: (_userId, json) => {
        writes.push(json);
        return new Promise<void>((resolve) => (land = resolve));
      },
      setTimer: (fn) => (fn(), 1),
      clearTimer: () => {},
    });
    writer.remember('u1', { overlay_mode: 'off' });
    const saved = writer.save('u1', { overlay_mode: 'strict' });
    await settle();
    expect(writes).toHaveLength(1);
    expect(await writer.read('u1', async () => ({ overlay_mode: 'off' }))).toEqual({ overlay_mode: 'strict' });
    land();
    await saved;
    // Written and answered: the program's own answer counts again.
    expect(await writer.read('u1', async () => ({ overlay_mode: 'prefer' }))).toEqual({ overlay_mode: 'prefer' });
  });

  it('asks again when a write lands while a read is under way', async () => {
    const h = harness();
    h.writer.remember('u1', { overlay_mode: 'off' });
    const saved = h.writer.save('u1', { overlay_mode: 'strict' });
    const answers = [{ overlay_mode: 'off' }, { overlay_mode: 'strict' }];
    let reads = 0;
    const read = h.writer.read('u1', async () => {
      const answer = answers[reads++];
      // The write lands after the program answered this read, before the answer arrives.
      if (reads === 1) await h.advance(500);
      return answer;
    });
    await saved;
    expect(await read).toEqual({ overlay_mode: 'strict' });
    expect(reads).toBe(2);
  });

  it('shows what the program holds after a failed write', async () => {
    const h = harness();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    h.setFail('core_error:io: disk full');
    h.writer.remember('u1', { overlay_mode: 'off' });
    const failed = h.writer.save('u1', { overlay_mode: 'strict' });
    const assertion = expect(failed).rejects.toBe('core_error:io: disk full');
    await h.advance(500);
    await assertion;
    expect(await h.writer.read('u1', async () => ({ overlay_mode: 'off' }))).toEqual({ overlay_mode: 'off' });
    log.mockRestore();
  });
});
