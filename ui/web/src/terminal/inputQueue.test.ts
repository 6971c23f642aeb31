// @vitest-environment node
import { expect, it } from 'vitest';

import { InputQueue } from './inputQueue';

// A shell whose writes settle only when the test says, in any order it likes.
function harness() {
  const writes: Array<{ text: string; settle: (ok: boolean) => void }> = [];
  const failures: unknown[] = [];
  const decoder = new TextDecoder();
  const queue = new InputQueue(
    (bytes) =>
      new Promise((resolve, reject) => {
        writes.push({ text: decoder.decode(bytes), settle: (ok) => (ok ? resolve(null) : reject(new Error('gone'))) });
      }),
    (e) => failures.push(e),
  );
  const type = (text: string) => queue.push(new TextEncoder().encode(text));
  const settled = () => new Promise((done) => setTimeout(done, 0));
  return { queue, writes, failures, type, settled };
}

it('keys typed while a write is in flight go in one later write, in the order typed', async () => {
  const { queue, writes, type, settled } = harness();
  queue.opened();
  type('e');
  type('c');
  type('h');
  type('o');
  expect(writes.map((w) => w.text)).toEqual(['e']);
  writes[0].settle(true);
  await settled();
  expect(writes.map((w) => w.text)).toEqual(['e', 'cho']);
  type(' shells');
  writes[1].settle(true);
  await settled();
  expect(writes.map((w) => w.text).join('')).toBe('echo shells');
});

it('keys typed before the shell opens wait for it instead of being lost', async () => {
  const { queue, writes, type } = harness();
  type('echo ');
  type('hello');
  expect(writes).toHaveLength(0);
  queue.opened();
  expect(writes.map((w) => w.text)).toEqual(['echo hello']);
});

it('a failed write is reported and the next keys still go; after closing nothing is sent', async () => {
  const { queue, writes, failures, type, settled } = harness();
  queue.opened();
  type('a');
  type('b');
  writes[0].settle(false);
  await settled();
  expect(failures).toHaveLength(1);
  expect(writes.map((w) => w.text)).toEqual(['a', 'b']);
  writes[1].settle(true);
  await settled();
  type('c');
  queue.closed();
  type('d');
  writes[2].settle(true);
  await settled();
  expect(writes.map((w) => w.text)).toEqual(['a', 'b', 'c']);
});
