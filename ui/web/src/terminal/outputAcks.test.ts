// @vitest-environment node
import { expect, it } from 'vitest';

import { ACK_AT_ONCE, OutputAcks } from './outputAcks';

function harness() {
  const sent: number[] = [];
  const frames: Array<() => void> = [];
  const acks = new OutputAcks((n) => sent.push(n), (run) => frames.push(run));
  const frame = () => frames.splice(0).forEach((run) => run());
  return { acks, sent, frames, frame };
}

it('a burst of 100,000 bytes is acknowledged once 65,536 are written and the rest at the next frame', () => {
  const { acks, sent, frame } = harness();
  for (let i = 0; i < 10; i += 1) acks.written(10_000);
  expect(sent).toEqual([70_000]);
  frame();
  expect(sent).toEqual([70_000, 30_000]);
  expect(sent.reduce((a, b) => a + b, 0)).toBe(100_000);
});

it('small writes gather into one acknowledgement a frame, and nothing is sent for nothing', () => {
  const { acks, sent, frames, frame } = harness();
  acks.written(0);
  expect(frames).toHaveLength(0);
  acks.written(5);
  acks.written(7);
  expect(frames).toHaveLength(1);
  expect(sent).toEqual([]);
  frame();
  expect(sent).toEqual([12]);
  frame();
  expect(sent).toEqual([12]);
  // Exactly the threshold goes at once; the frame already asked for then finds nothing.
  acks.written(1);
  acks.written(ACK_AT_ONCE - 1);
  expect(sent).toEqual([12, ACK_AT_ONCE]);
  frame();
  expect(sent).toEqual([12, ACK_AT_ONCE]);
});
