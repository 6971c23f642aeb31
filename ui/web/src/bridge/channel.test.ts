import { afterEach, expect, it } from 'vitest';

import { Channel } from './channel';
import { createScriptedTransport } from './scripted';
import { setTransport } from './transport';

afterEach(() => setTransport(null));

it('delivers messages in index order whatever order they arrive in', () => {
  const seen: unknown[] = [];
  const channel = new Channel<string>((m) => seen.push(m));
  channel.receive({ index: 0, message: 'a' });
  channel.receive({ index: 2, message: 'c' });
  expect(seen).toEqual(['a']);
  channel.receive({ index: 1, message: 'b' });
  channel.receive({ index: 3, end: true });
  expect(seen).toEqual(['a', 'b', 'c']);
  expect(JSON.stringify({ onEvent: channel })).toMatch(/^\{"onEvent":"__CHANNEL__:bridge-channel-\d+-\d+"\}$/);
});

it('a closed channel lets go of its callback, as an ended one does; an open one keeps it', () => {
  const scripted = createScriptedTransport({});
  const unregistered: Array<number | string> = [];
  setTransport({ ...scripted, native: true, unregisterCallback: (id) => (unregistered.push(id), scripted.unregisterCallback(id)) });
  const closed = new Channel(() => {});
  const ended = new Channel(() => {});
  new Channel(() => {});
  closed.close();
  ended.receive({ index: 0, end: true });
  expect(unregistered).toEqual([closed.id, ended.id]);
});

it('hands raw-bytes messages on as byte arrays, in order with the others', () => {
  const seen: unknown[] = [];
  const channel = new Channel<unknown>((m) => seen.push(m));
  channel.receive({ index: 1, bytes_b64: 'AP9oaQ==' });
  channel.receive({ index: 0, bytes_b64: '' });
  channel.receive({ index: 2, message: { type: 'x' } });
  expect(seen).toHaveLength(3);
  expect(seen[0]).toBeInstanceOf(Uint8Array);
  expect(Array.from(seen[0] as Uint8Array)).toEqual([]);
  expect(Array.from(seen[1] as Uint8Array)).toEqual([0, 255, 104, 105]);
  expect(seen[2]).toEqual({ type: 'x' });
});
