import { QueryClientProvider } from '@tanstack/react-query';
import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, pressKey, settle, typeInto, type Mounted } from '../auth/screenTesting';
import type { Script, ScriptedTransport } from '../bridge/scripted';
import { queryClient } from '../queries';
import { appStore } from '../state/appStore';
import AppGate from './AppGate';

beforeAll(() => {
  prepareDom();
  window.scrollTo = () => {};
});

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  act(() => appStore.logout());
  queryClient.clear();
});

const USER = { id: 'u-robin', email: 'robin@example.org', username: 'robin' };
const START: Script = {
  peek_client_policy: { blocked: false, source: 'network' },
  check_client_policy: { blocked: false },
  detect_managed_install: null,
  check_for_update: null,
  get_session: USER,
  is_current_device_registered: true,
  get_unlock_state: { pin_set: true, is_unlocked: true },
  initialize_identity: null,
  get_preferences: JSON.stringify({ skin: 'refined' }),
  finalize_device_enrollment: null,
  list_known_accounts: { accounts: [] },
  logout: null,
  set_revoke_media_on_exit: null,
  tray_set_close_to_tray: null,
  'plugin:window|inner_size': { width: 1180, height: 760 },
};

async function openGate(script: Script) {
  screen = mount(
    <QueryClientProvider client={queryClient}>
      <AppGate />
    </QueryClientProvider>,
    { ...START, ...script },
  );
  for (let i = 0; i < 5; i += 1) await settle();
  return { host: screen.host, transport: screen.transport };
}

const phaseShown = (host: HTMLElement) => host.querySelector('[data-testid]')?.getAttribute('data-testid');

function type(keys: string) {
  for (const k of keys) pressKey(document.activeElement!, k);
}

/** A first PIN entered twice on the PIN screen, and the gate given time to open the app. */
async function createPin(pin: string) {
  type(pin);
  await settle();
  type(pin);
  for (let i = 0; i < 5; i += 1) await settle();
}

describe('the gate around the PIN', () => {
  it('at start with a locked PIN asks for it, and the right PIN opens the app', async () => {
    const { host, transport } = await openGate({
      get_unlock_state: { pin_set: true, is_unlocked: false },
      unlock: { sequence: [{ fail: 'pin incorrect; 9 attempts remaining' }, { user_id: 'u-robin', attempts_remaining: null }] },
    });
    expect(phaseShown(host)).toBe('pin-entry');
    expect(host.textContent).toContain('Unlock Venlox as robin');
    type('0000');
    await settle();
    expect(host.textContent).toContain('Wrong PIN. 9 attempts remaining.');
    type('1234');
    for (let i = 0; i < 5; i += 1) await settle();
    expect(callsOf(transport, 'unlock')).toEqual([
      { userId: 'u-robin', pin: '0000' },
      { userId: 'u-robin', pin: '1234' },
    ]);
    expect(callsOf(transport, 'initialize_identity')).toEqual([{ userId: 'u-robin' }]);
    expect(appStore.currentUser?.id).toBe('u-robin');
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
  });

  it.each([
    ['the auto-lock event', (transport: ScriptedTransport) => transport.emit('auto-lock')],
    ['the lock shortcut', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', code: 'KeyL', ctrlKey: true, bubbles: true, cancelable: true }))],
  ])('%s locks the keys and returns to the PIN screen, even when locking fails', async (_, lockNow) => {
    for (const lock of [null, { fail: 'lock: keystore busy' }]) {
      const { host, transport } = await openGate({ lock });
      expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
      await act(async () => lockNow(transport));
      await settle();
      expect(callsOf(transport, 'lock')).toEqual([{}]);
      expect(host.querySelector('[data-testid="main-layout"]')).toBeNull();
      expect(phaseShown(host)).toBe('pin-entry');
      expect(host.textContent).toContain('Unlock Venlox as robin');
      screen?.unmount();
      act(() => appStore.logout());
    }
  });

  it('without a PIN after sign-in it asks for a first one, which opens the app', async () => {
    const { host, transport } = await openGate({ get_unlock_state: { pin_set: false, is_unlocked: true }, set_pin: null });
    expect(phaseShown(host)).toBe('pin-create');
    await createPin('2580');
    expect(callsOf(transport, 'set_pin')).toEqual([{ newPin: '2580', oldPin: null }]);
    expect(callsOf(transport, 'finalize_device_enrollment')).toEqual([{ userId: 'u-robin' }]);
    expect(appStore.currentUser?.id).toBe('u-robin');
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
  });

  it('a first sign-in stopped before its PIN shows its Secret Key again at start, then asks for the PIN', async () => {
    const key = 'A3-ABCDE-FGHJK-MNPQR-STVWX-YZ012-34567';
    const { host, transport } = await openGate({
      get_session: { ...USER, new_secret_key: key },
      get_unlock_state: { pin_set: false, is_unlocked: false },
      set_pin: null,
    });
    expect(phaseShown(host)).toBe('secret-key-screen');
    await click(buttonNamed(host, 'I understand, show me the key'));
    expect(host.querySelector('[data-testid="secret-key"]')?.textContent).toBe(key);
    await click(buttonNamed(host, "I've saved it — continue"));
    typeInto(host.querySelector<HTMLInputElement>('input')!, key);
    await click(buttonNamed(host, 'Confirm'));
    expect(phaseShown(host)).toBe('pin-create');
    await createPin('2580');
    expect(callsOf(transport, 'set_pin')).toEqual([{ newPin: '2580', oldPin: null }]);
  });

  it('"Forgot PIN" leads to recovery, which goes back, signs out, or restores with the Secret Key and asks for a new PIN', async () => {
    const { host, transport } = await openGate({
      get_unlock_state: { pin_set: true, is_unlocked: false },
      recover_with_secret_key: null,
    });
    await click(buttonNamed(host, 'Forgot PIN? Recover with Secret Key'));
    expect(phaseShown(host)).toBe('recovery-screen');
    expect(host.querySelector('[data-testid="recovery-secret-key"]')).not.toBeNull();
    await click(buttonNamed(host, 'Back'));
    expect(phaseShown(host)).toBe('pin-entry');
    await click(buttonNamed(host, 'Forgot PIN? Recover with Secret Key'));
    typeInto(host.querySelector<HTMLInputElement>('[data-testid="recovery-secret-key"]')!, '  a3-abcde-fghjk \n');
    await click(buttonNamed(host, 'Restore with Secret Key'));
    for (let i = 0; i < 3; i += 1) await settle();
    expect(callsOf(transport, 'recover_with_secret_key')).toEqual([{ userId: 'u-robin', secretKey: 'a3-abcde-fghjk' }]);
    expect(phaseShown(host)).toBe('pin-create');
  });

  it('recovery can be left to sign in as someone else', async () => {
    const { host, transport } = await openGate({ get_unlock_state: { pin_set: true, is_unlocked: false } });
    await click(buttonNamed(host, 'Forgot PIN? Recover with Secret Key'));
    await click(buttonNamed(host, 'Cancel and sign in as someone else'));
    await settle();
    expect(callsOf(transport, 'logout')).toEqual([{ deleteData: false }]);
    expect(phaseShown(host)).toBe('email-sign-in');
  });

  it.each(['get_session', 'get_unlock_state'])(
    'a keychain that holds the keys and cannot be reached (%s fails) is shown with a retry, never a new sign-in or PIN',
    async (failing) => {
      const away = {
        fail: "core_error:keyring_unavailable: The system keyring that holds this account's keys is not available.",
      };
      const answer = failing === 'get_session' ? USER : { pin_set: true, is_unlocked: false };
      const { host, transport } = await openGate({
        get_unlock_state: { pin_set: true, is_unlocked: false },
        [failing]: { sequence: [away, away, answer] },
      });
      expect(phaseShown(host)).toBe('keyring-unavailable');
      expect(host.querySelector('[role="alert"]')?.textContent).toBe(
        "The system keyring that holds this account's keys is not available. Unlock it, or sign in to the desktop session that starts it, then try again. Nothing has been changed on this device.",
      );
      expect(host.textContent).toContain("Your keys can't be reached");
      expect(host.textContent).not.toContain('core_error');

      // Still away: the same page again.
      await click(buttonNamed(host, 'Try again'));
      for (let i = 0; i < 5; i += 1) await settle();
      expect(phaseShown(host)).toBe('keyring-unavailable');

      // Back: the locked account asks for its PIN, as on any start.
      await click(buttonNamed(host, 'Try again'));
      for (let i = 0; i < 5; i += 1) await settle();
      expect(phaseShown(host)).toBe('pin-entry');
      expect(callsOf(transport, failing)).toHaveLength(3);
      for (const never of ['set_pin', 'logout', 'request_otp', 'verify_otp']) expect(callsOf(transport, never)).toEqual([]);
    },
  );
});
