import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { mount, prepareDom, settle, type Mounted } from '../auth/screenTesting';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  vi.unstubAllGlobals();
});

// Each case takes the loader afresh: what one case fetched is not there for the next.
async function freshLoader() {
  vi.resetModules();
  return import('./gateScreens');
}

async function probeOf(neededNow: boolean) {
  const { useLaterGateScreens } = await freshLoader();
  function Probe() {
    const later = useLaterGateScreens(neededNow);
    return <p>{later ? `screens: ${typeof later.EmailSignInScreen}` : 'waiting'}</p>;
  }
  return <Probe />;
}

// The later screens are a large part of the interface's modules, transformed afresh for each
// case: beside a busy build that has taken well over 15 s. A case's own limit leaves the wait
// its whole deadline.
const DEADLINE = { timeout: 60000, interval: 20 };
const CASE_LIMIT = 90000;

describe('the gate\'s later screens', () => {
  it('are fetched at once when the gate needs one, and the gate draws again with them', async () => {
    // No frame ever runs: what is needed now does not wait for a paint.
    vi.stubGlobal('requestAnimationFrame', () => 0);
    screen = mount(await probeOf(true));
    expect(screen.host.textContent).toBe('waiting');
    await vi.waitFor(async () => {
      await settle();
      expect(screen!.host.textContent).toBe('screens: function');
    }, DEADLINE);
  }, CASE_LIMIT);

  it('are fetched only after the first screen is painted when none is needed yet', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    screen = mount(await probeOf(false));
    for (let i = 0; i < 5; i += 1) await settle();
    // No frame has run: the screens are not asked for, so they cannot have come.
    expect(screen.host.textContent).toBe('waiting');
    expect(frames).toHaveLength(1);
    await act(async () => frames.shift()!(0));
    expect(frames).toHaveLength(1);
    await act(async () => frames.shift()!(0));
    await vi.waitFor(async () => {
      await settle();
      expect(screen!.host.textContent).toBe('screens: function');
    }, DEADLINE);
  }, CASE_LIMIT);
});
