import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import type { Script } from '../bridge/scripted';
import { buttonNamed, callsOf, click, mount, paste, prepareDom, pressKey, settle, type Mounted } from '../auth/screenTesting';
import { PinCreateScreen } from './PinCreateScreen';
import { PinEntryScreen } from './PinEntryScreen';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

const boxes = (host: HTMLElement) => [...host.querySelectorAll<HTMLInputElement>('.code-box')];
const shown = (host: HTMLElement) => boxes(host).map((b) => b.value || '.').join('');
const errorText = (host: HTMLElement) => host.querySelector('[data-testid="auth-error"] p')?.textContent ?? null;
const heading = (host: HTMLElement) => host.querySelector('h1')?.textContent;

/** Types into whichever box has the focus, as the keyboard does. */
function type(keys: string) {
  for (const k of keys) pressKey(document.activeElement!, k);
}

async function typeAndSettle(keys: string) {
  type(keys);
  await settle();
}

describe('the PIN entry screen', () => {
  function open(script: Script, username: string | null = 'robin') {
    const handlers = { onUnlocked: vi.fn(), onForgotPin: vi.fn(), onSwitchAccount: vi.fn() };
    screen = mount(<PinEntryScreen userId="u-robin" username={username} {...handlers} />, script);
    return { host: screen.host, transport: screen.transport, ...handlers };
  }

  it('takes four digits only, masked, and the fourth unlocks by itself once', async () => {
    const { host, transport, onUnlocked } = open({ unlock: { user_id: 'u-robin', attempts_remaining: null } });
    expect(heading(host)).toBe('Enter PIN');
    expect(host.querySelector('.accent')?.textContent).toBe('robin');
    expect(host.textContent).toContain('Unlock Venlox as robin');
    expect(boxes(host).map((b) => b.type)).toEqual(['password', 'password', 'password', 'password']);
    expect(document.activeElement).toBe(boxes(host)[0]);
    type('1x2-3');
    expect(shown(host)).toBe('123.');
    expect(buttonNamed(host, 'Unlock')!.disabled).toBe(true);
    await typeAndSettle('4');
    expect(shown(host)).toBe('1234');
    // A fifth key overwrites the last box; the entry stays full and is not sent again.
    await typeAndSettle('5');
    expect(shown(host)).toBe('1235');
    expect(callsOf(transport, 'unlock')).toEqual([{ userId: 'u-robin', pin: '1234' }]);
    expect(onUnlocked).toHaveBeenCalledTimes(1);
  });

  it('says "on this device" without a username', () => {
    const { host } = open({}, null);
    expect(host.textContent).toContain('Unlock Venlox on this device.');
    expect(host.querySelector('.accent')).toBeNull();
  });

  it.each([
    ['pin incorrect; 9 attempts remaining', 'Wrong PIN. 9 attempts remaining.', 'ghost'],
    ['pin incorrect; 1 attempts remaining', 'Wrong PIN. 1 attempt remaining.', 'ghost'],
    ['pin incorrect; 0 attempts remaining', 'Too many wrong PINs. Recover your account with your Secret Key.', 'primary'],
    ['pin locked out; use Secret Key recovery', 'Too many wrong PINs. Recover your account with your Secret Key.', 'primary'],
    ['PIN not set for user u-robin', 'This device has no PIN yet. Sign in again to set one.', 'primary'],
  ])('after "%s" it shows %j, empties the boxes and shows recovery as %s', async (failure, message, recoveryVariant) => {
    const { host, onUnlocked, onForgotPin } = open({ unlock: { fail: failure } });
    await typeAndSettle('0000');
    expect(errorText(host)).toBe(message);
    expect(shown(host)).toBe('....');
    expect(document.activeElement).toBe(boxes(host)[0]);
    expect(onUnlocked).not.toHaveBeenCalled();
    const recovery = buttonNamed(host, 'Forgot PIN? Recover with Secret Key')!;
    expect(recovery.className).toContain(`btn-${recoveryVariant}`);
    await click(recovery);
    expect(onForgotPin).toHaveBeenCalledTimes(1);
  });

  it('a wrong PIN does not block the next entry, which submits by itself again', async () => {
    const { host, transport, onUnlocked } = open({
      unlock: { sequence: [{ fail: 'pin incorrect; 8 attempts remaining' }, { user_id: 'u-robin', attempts_remaining: null }] },
    });
    await typeAndSettle('1111');
    expect(errorText(host)).toBe('Wrong PIN. 8 attempts remaining.');
    paste(boxes(host)[0], '2468');
    await settle();
    expect(callsOf(transport, 'unlock')).toEqual([
      { userId: 'u-robin', pin: '1111' },
      { userId: 'u-robin', pin: '2468' },
    ]);
    expect(errorText(host)).toBeNull();
    expect(onUnlocked).toHaveBeenCalledTimes(1);
  });

  it('"Use a different account" reports the switch without unlocking', async () => {
    const { host, transport, onSwitchAccount } = open({});
    await click(buttonNamed(host, 'Use a different account'));
    expect(onSwitchAccount).toHaveBeenCalledTimes(1);
    expect(callsOf(transport, 'unlock')).toEqual([]);
  });
});

describe('the PIN creation screen', () => {
  function open(script: Script, options: { oldPin?: string; onCancel?: () => void } = {}) {
    const onCreated = vi.fn();
    screen = mount(
      <PinCreateScreen headline="Set a PIN" subline="4 digits. You'll use it to unlock Venlox on this device." onCreated={onCreated} {...options} />,
      script,
    );
    return { host: screen.host, transport: screen.transport, onCreated };
  }

  it('moves to the confirmation by itself, and a matching confirmation saves the PIN', async () => {
    const { host, transport, onCreated } = open({ set_pin: null });
    expect(heading(host)).toBe('Set a PIN');
    expect(buttonNamed(host, 'Continue')!.disabled).toBe(true);
    type('4a71');
    expect(shown(host)).toBe('471.');
    await typeAndSettle('9');
    expect(heading(host)).toBe('Confirm PIN');
    expect(host.textContent).toContain('Enter the PIN again to confirm.');
    expect(shown(host)).toBe('....');
    expect(document.activeElement).toBe(boxes(host)[0]);
    expect(buttonNamed(host, 'Save PIN')!.disabled).toBe(true);
    await typeAndSettle('4719');
    expect(callsOf(transport, 'set_pin')).toEqual([{ newPin: '4719', oldPin: null }]);
    expect(onCreated).toHaveBeenCalledTimes(1);
  });

  it('a different confirmation says so, starts again with empty boxes and saves nothing', async () => {
    const { host, transport, onCreated } = open({ set_pin: null });
    await typeAndSettle('1234');
    await typeAndSettle('1243');
    expect(errorText(host)).toBe("PINs don't match — try again");
    expect(heading(host)).toBe('Set a PIN');
    expect(shown(host)).toBe('....');
    expect(callsOf(transport, 'set_pin')).toEqual([]);
    // Starting again works as the first time did.
    await typeAndSettle('5555');
    await typeAndSettle('5555');
    expect(callsOf(transport, 'set_pin')).toEqual([{ newPin: '5555', oldPin: null }]);
    expect(onCreated).toHaveBeenCalledTimes(1);
  });

  it('passes the old PIN it was given; a refusal shows its text and starts again', async () => {
    const { host, transport, onCreated } = open({ set_pin: { fail: 'pin incorrect; 7 attempts remaining' } }, { oldPin: '0000' });
    await typeAndSettle('2222');
    await typeAndSettle('2222');
    expect(callsOf(transport, 'set_pin')).toEqual([{ newPin: '2222', oldPin: '0000' }]);
    expect(errorText(host)).toBe('Wrong PIN. 7 attempts remaining.');
    expect([heading(host), shown(host)]).toEqual(['Set a PIN', '....']);
    expect(onCreated).not.toHaveBeenCalled();
  });

  it('offers Cancel only when given a cancel action', async () => {
    const bare = open({});
    expect(buttonNamed(bare.host, 'Cancel')).toBeNull();
    screen?.unmount();
    const onCancel = vi.fn();
    const withCancel = open({}, { onCancel });
    await click(buttonNamed(withCancel.host, 'Cancel'));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
