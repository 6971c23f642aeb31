// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { encodeFrame } from './frameFixture';
import type { VideoFrame } from './frameParser';
import { fakeFrameSocket } from './videoTesting';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup(addresses: Array<string | null | Error>) {
  const logs: unknown[][] = [];
  let asked = 0;
  const { socket, sockets } = fakeFrameSocket(
    async () => {
      const a = addresses[Math.min(asked++, addresses.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    },
    (...args) => logs.push(args),
  );
  return { socket, sockets, logs, asked: () => asked };
}

const URL = 'ws://127.0.0.1:4000/ws/screenshare/t0k';

describe('the frame socket', () => {
  it('asks for the address again after 500 ms while there is none, then opens in binary mode', async () => {
    const { socket, sockets, asked } = setup([null, null, URL]);
    socket.open();
    await vi.advanceTimersByTimeAsync(499);
    expect(asked()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toBe(2);
    await vi.advanceTimersByTimeAsync(500);
    expect(sockets.map((s) => [s.url, s.binaryType])).toEqual([[URL, 'arraybuffer']]);
  });

  it('a failed address question is logged and asked again', async () => {
    const { socket, sockets, logs } = setup([new Error('no media server'), URL]);
    socket.open();
    await vi.advanceTimersByTimeAsync(500);
    expect(sockets).toHaveLength(1);
    expect(String(logs[0][0])).toContain('screenshare_ws_url failed');
  });

  it('reconnects 1 s after a close, with one pending reconnect at a time', async () => {
    const { socket, sockets } = setup([URL]);
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    const first = sockets[0];
    first.onclose?.({});
    first.onclose?.({});
    await vi.advanceTimersByTimeAsync(999);
    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets).toHaveLength(2);
  });

  it('an error closes the socket, which then reconnects', async () => {
    const { socket, sockets } = setup([URL]);
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].onerror?.({});
    expect(sockets[0].closed).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(2);
  });

  it('routes frames to the listeners of their key and drops text and malformed messages', async () => {
    const { socket, sockets } = setup([URL]);
    const mine: VideoFrame[] = [];
    const other: VideoFrame[] = [];
    socket.subscribeFrames('a', (f) => mine.push(f));
    const off = socket.subscribeFrames('b', (f) => other.push(f));
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    const s = sockets[0];
    s.message(encodeFrame({ trackKey: 'a', width: 2, height: 2 }));
    s.message('{"text": true}');
    s.message(new ArrayBuffer(31));
    off();
    s.message(encodeFrame({ trackKey: 'b', width: 2, height: 2 }));
    expect(mine.map((f) => f.trackKey)).toEqual(['a']);
    expect(other).toEqual([]);
    expect(socket.stats.stats('a')?.dimensions).toEqual({ width: 2, height: 2 });
    expect(socket.stats.stats('b')?.lastFrameBytes).toBe(32 + 1 + 4 + 2);
  });

  it('a failing listener does not stop the others', async () => {
    const { socket, sockets, logs } = setup([URL]);
    const heard: string[] = [];
    socket.subscribeFrames('a', () => {
      throw new Error('boom');
    });
    socket.subscribeFrames('a', (f) => heard.push(f.trackKey));
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].message(encodeFrame({ trackKey: 'a', width: 2, height: 2 }));
    expect(heard).toEqual(['a']);
    expect(logs).toHaveLength(1);
  });

  it('closing cancels a pending retry, ignores a late address and forgets the stats', async () => {
    const { socket, sockets } = setup([null, URL]);
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    socket.close();
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets).toHaveLength(0);

    let answer: (u: string) => void = () => {};
    const { socket: late, sockets: lateSockets } = fakeFrameSocket(() => new Promise((r) => (answer = r)));
    late.open();
    late.close();
    answer(URL);
    await vi.advanceTimersByTimeAsync(2000);
    expect(lateSockets).toHaveLength(0);
  });

  it('closing an open socket does not reconnect it, and a new open starts again', async () => {
    const { socket, sockets } = setup([URL]);
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    sockets[0].message(encodeFrame({ trackKey: 'a', width: 2, height: 2 }));
    socket.close();
    expect(sockets[0].closed).toBe(true);
    expect(socket.stats.stats('a')).toBeNull();
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets).toHaveLength(1);
    socket.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets).toHaveLength(2);
  });
});
