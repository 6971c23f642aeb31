// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';

import { CommitTakeIn } from './commitTakeIn';

/** A take-in that stays in flight until the test lets it finish. */
function gatedTakeIn() {
  const started: string[] = [];
  const gates: Array<() => void> = [];
  const takeIn = (conversationId: string, userId: string) => {
    started.push(`${userId}:${conversationId}`);
    return new Promise<void>((resolve) => gates.push(resolve));
  };
  const release = async () => {
    gates.shift()?.();
    // Lets the loop see the finished take-in and start the next one, if any.
    for (let i = 0; i < 5; ++i) await Promise.resolve();
  };
  return { started, takeIn, release };
}

afterEach(() => vi.restoreAllMocks());

describe('commit take-in', () => {
  it('gives a burst one take-in in flight and one after it, per conversation', async () => {
    const gated = gatedTakeIn();
    const takeIn = new CommitTakeIn(gated.takeIn);
    const burst = [1, 2, 3, 4].map(() => takeIn.request('g1', 'u1'));
    const other = takeIn.request('g2', 'u1');
    expect(gated.started).toEqual(['u1:g1', 'u1:g2']);
    await gated.release();
    await gated.release();
    expect(gated.started).toEqual(['u1:g1', 'u1:g2', 'u1:g1']);
    await gated.release();
    await Promise.all([...burst, other]);
    expect(gated.started).toEqual(['u1:g1', 'u1:g2', 'u1:g1']);

    const later = takeIn.request('g1', 'u1');
    expect(gated.started).toHaveLength(4);
    await gated.release();
    await later;
  });

  it('a failed take-in is logged and the next notice still takes in', async () => {
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let calls = 0;
    const takeIn = new CommitTakeIn(async () => {
      calls += 1;
      if (calls === 1) throw 'ds down';
    });
    await takeIn.request('g1', 'u1');
    expect(warned).toHaveBeenCalledWith('[realtime] roster_changed: process_pending_commits failed:', 'ds down');
    await takeIn.request('g1', 'u1');
    expect(calls).toBe(2);
  });
});
