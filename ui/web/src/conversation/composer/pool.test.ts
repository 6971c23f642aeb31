// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';

import { DraftStore } from './drafts';
import { MessageIdPool } from './idPool';
import { TypingPublisher, typingRoom, type Clock, type TypingRoom } from './typing';

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('message id pool', () => {
  it('keeps at most three requests outstanding or ready, and taking one refills', async () => {
    let n = 0;
    const fetchId = vi.fn(async () => `id-${++n}`);
    const pool = new MessageIdPool(fetchId);
    pool.topUp();
    pool.topUp();
    expect(fetchId).toHaveBeenCalledTimes(3);
    await flush();
    expect(pool.readyCount).toBe(3);
    pool.topUp();
    expect(fetchId).toHaveBeenCalledTimes(3);
    expect(pool.take()).toBe('id-1');
    expect(fetchId).toHaveBeenCalledTimes(4);
    await flush();
    expect([pool.take(), pool.take(), pool.take()]).toEqual(['id-2', 'id-3', 'id-4']);
  });

  it('answers null while nothing is ready, and a failed request frees its place', async () => {
    const answers = [Promise.reject(new Error('offline')), Promise.resolve('a'), Promise.resolve('b'), Promise.resolve('c')];
    answers[0].catch(() => {});
    let i = 0;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const pool = new MessageIdPool(() => answers[i++]);
    expect(pool.take()).toBeNull();
    expect(i).toBe(3);
    await flush();
    expect(pool.readyCount).toBe(2);
    expect(warn).toHaveBeenCalledWith('[ids] new_message_id failed:', expect.any(Error));
    pool.topUp();
    expect(i).toBe(4);
    warn.mockRestore();
  });
});

describe('drafts', () => {
  it('keeps one text per key for the same user and forgets them for another', () => {
    const d = new DraftStore();
    d.set('u1', 'channel:c1', 'hello');
    d.set('u1', 'conv:d1', 'yo');
    expect([d.get('u1', 'channel:c1'), d.get('u1', 'conv:d1'), d.get('u1', 'thread:t')]).toEqual(['hello', 'yo', '']);
    d.set('u1', 'conv:d1', '');
    expect(d.get('u1', 'conv:d1')).toBe('');
    expect(d.get('u2', 'channel:c1')).toBe('');
    expect(d.get('u1', 'channel:c1')).toBe('');
  });
});

describe('typing publication', () => {
  let now = 0;
  let timers: Array<{ at: number; fn: () => void; id: number }> = [];
  let nextId = 1;
  const clock: Clock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers.filter((t) => t.at <= now)) {
      timers = timers.filter((x) => x !== t);
      t.fn();
    }
  };
  afterEach(() => {
    now = 0;
    timers = [];
  });
  const room: TypingRoom = { roomId: 'g1', channelId: 'c1', conversationId: null };
  const other: TypingRoom = { roomId: 'd1', channelId: null, conversationId: 'd1' };

  it('publishes typing at most once per 3 s and stopped once after 3 s of quiet', () => {
    const said: Array<[string, boolean]> = [];
    const p = new TypingPublisher(async (r, t) => said.push([r.roomId, t]), clock);
    p.changed(room, 'h');
    advance(1000);
    p.changed(room, 'he');
    advance(1000);
    p.changed(room, 'hel');
    expect(said).toEqual([['g1', true]]);
    advance(1000);
    p.changed(room, 'hell');
    expect(said).toEqual([['g1', true], ['g1', true]]);
    advance(2999);
    expect(said).toHaveLength(2);
    advance(1);
    expect(said).toEqual([['g1', true], ['g1', true], ['g1', false]]);
    advance(10_000);
    expect(said).toHaveLength(3);
  });

  it.each([
    ['a blank text', (p: TypingPublisher) => p.changed(room, '   ')],
    ['another conversation', (p: TypingPublisher) => p.changed(other, '')],
    ['closing the view', (p: TypingPublisher) => p.stop()],
  ])('%s publishes stopped once', (_, act) => {
    const said: Array<[string, boolean]> = [];
    const p = new TypingPublisher(async (r, t) => said.push([r.roomId, t]), clock);
    p.changed(room, 'hi');
    act(p);
    p.stop();
    advance(5000);
    expect(said).toEqual([['g1', true], ['g1', false]]);
  });

  it('moving to another channel of the same group stops the first and starts the second at once', () => {
    const said: Array<[string | null, boolean]> = [];
    const p = new TypingPublisher(async (r, t) => said.push([r.channelId, t]), clock);
    p.changed(room, 'hi');
    advance(500);
    p.changed({ ...room, channelId: 'c2' }, 'yo');
    expect(said).toEqual([['c1', true], ['c1', false], ['c2', true]]);
  });

  it('logs a failed publication and goes on', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const p = new TypingPublisher(async () => {
      throw new Error('publish_typing: not available in this build yet');
    }, clock);
    p.changed(room, 'x');
    await flush();
    expect(warn).toHaveBeenCalledWith('[typing] publish_typing failed:', expect.any(Error));
    warn.mockRestore();
  });

  it.each([
    [{ kind: 'channel', groupId: 'g', channelId: 'c', conversationId: 'c' }, { roomId: 'g', channelId: 'c', conversationId: null }],
    [{ kind: 'dm', conversationId: 'd' }, { roomId: 'd', channelId: null, conversationId: 'd' }],
    [{ kind: 'thread', conversationId: 'c', threadId: 't' }, null],
  ])('room of %o', (target, r) => expect(typingRoom(target)).toEqual(r));
});
