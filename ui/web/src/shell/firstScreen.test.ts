import { afterEach, describe, expect, it, vi } from 'vitest';

import { createScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import { askLastAccountEarly, lastAccountSettled, settledLastAccount, takeLastAccount } from './lastAccount';
import { loadReadyInterfaceAfterPaint, readyInterfaceFetched } from './readyInterface';

// The ready interface's chunk, counted as it is read.
const chunk = vi.hoisted(() => ({ reads: 0 }));
vi.mock('../router/routes', () => {
  chunk.reads += 1;
  return { createAppRouter: () => null, RouterProvider: () => null, preloadCallPages: () => {} };
});

function held<T = unknown>() {
  let answer!: (value: T) => void;
  let fail!: (why: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => ((answer = resolve), (fail = reject)));
  return { promise, answer, fail };
}
/** A few turns of the event loop: what is already due has run by then. */
const turns = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((r) => setTimeout(r, 0));
};
/** Whether `promise` has settled by now. */
async function settledYet(promise: Promise<unknown>): Promise<boolean> {
  let done = false;
  void promise.then(() => (done = true));
  await turns();
  return done;
}

const ROBIN = { user_id: 'u-robin', username: 'robin', is_unlocked: false };

describe('the first render waits for the index', () => {
  afterEach(() => void takeLastAccount().catch(() => {}));

  it.each([
    { what: 'the answer comes first: the first render finds it', end: 'answer', seen: ROBIN },
    { what: 'the question fails: the first render goes on without it', end: 'fail', seen: undefined },
    { what: 'the limit comes first: the first render goes on without it', end: 'limit', seen: undefined },
  ])('$what', async ({ end, seen }) => {
    const answer = held();
    const limit = held();
    setTransport(createScriptedTransport({ peek_last_account: () => answer.promise }));
    askLastAccountEarly();
    const waited = lastAccountSettled(limit.promise);
    expect(await settledYet(waited)).toBe(false);
    if (end === 'answer') answer.answer(ROBIN);
    if (end === 'fail') answer.fail('the index cannot be read');
    if (end === 'limit') limit.answer(undefined);
    expect(await settledYet(waited)).toBe(true);
    expect(settledLastAccount()).toEqual(seen);
  });

  it('waits for nothing once the gate has taken the question', async () => {
    setTransport(createScriptedTransport({ peek_last_account: () => new Promise(() => {}) }));
    askLastAccountEarly();
    void takeLastAccount();
    expect(await settledYet(lastAccountSettled(new Promise(() => {})))).toBe(true);
  });
});

describe('the ready interface after the first screen', () => {
  it('is read two frames after the screen is set, and what waits for it starts then', async () => {
    const frames: FrameRequestCallback[] = [];
    const stub = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback));
    try {
      const fetched = readyInterfaceFetched();
      loadReadyInterfaceAfterPaint();
      for (const frame of [1, 2]) {
        expect(await settledYet(fetched)).toBe(false);
        expect(chunk.reads).toBe(0);
        expect(frames).toHaveLength(frame);
        frames[frame - 1](performance.now());
      }
      expect(await settledYet(fetched)).toBe(true);
      expect(chunk.reads).toBe(1);
    } finally {
      stub.mockRestore();
    }
  });
});
