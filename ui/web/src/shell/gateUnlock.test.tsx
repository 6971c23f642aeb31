import { QueryClientProvider } from '@tanstack/react-query';
import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, pressKey, settle, typeInto, type Mounted } from '../auth/screenTesting';
import { createScriptedTransport, type Script, type ScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import { queryClient } from '../queries';
import { appStore } from '../state/appStore';
import AppGate from './AppGate';
import { drawEarlyPinPage } from './earlyPinPage';
import { loadLaterGateScreens } from './gateScreens';
import { askLastAccountEarly } from './lastAccount';
import { loadReadyInterface } from './readyInterface';

// The ready interface and the gate's later screens are chunks of their own, fetched once the
// first screen is drawn and long before a PIN can be typed; here they are fetched before the
// gate opens, as they are by the time a user acts (gateScreens.test.tsx covers their fetch).
beforeAll(async () => {
  prepareDom();
  window.scrollTo = () => {};
  await Promise.all([loadReadyInterface(), loadLaterGateScreens()]);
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

  it('gives digits typed on the early PIN page to no later PIN page when the gate opened on another screen', async () => {
    const early = document.body.appendChild(document.createElement('div'));
    try {
      drawEarlyPinPage(early, 'en', 'robin');
      type('12');
      expect([...early.querySelectorAll<HTMLInputElement>('.code-box')].map((b) => b.value).join('')).toBe('12');
      const { host, transport } = await openGate({ lock: null });
      expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
      await act(async () => transport.emit('auto-lock'));
      await settle();
      expect(phaseShown(host)).toBe('pin-entry');
      expect([...host.querySelectorAll<HTMLInputElement>('.code-box')].map((b) => b.value || '.').join('')).toBe('....');
    } finally {
      early.remove();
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

/** An answer the test gives when it chooses: a start-up check held on its way. */
function held<T = unknown>() {
  let answer!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (answer = resolve));
  return { promise, answer };
}

const LAST_ROBIN = { user_id: 'u-robin', username: 'robin', is_unlocked: false };
/** robin is the index's last account, locked, with the session check held on `session`. */
const lockedRobin = (session: Promise<unknown>): Script => ({
  peek_last_account: LAST_ROBIN,
  get_session: () => session,
  get_unlock_state: { pin_set: true, is_unlocked: false },
  unlock: { user_id: 'u-robin', attempts_remaining: null },
});
/** robin's PIN page is up: the PIN typed now is tried only once the held session check keeps the page. */
async function pinTypedBeforeTheChecksEnd(host: HTMLElement, transport: ScriptedTransport, answerSession: (user: unknown) => void) {
  expect(phaseShown(host)).toBe('pin-entry');
  expect(host.textContent).toContain('Unlock Venlox as robin');
  type('1234');
  await settleFor(5);
  expect(callsOf(transport, 'unlock')).toEqual([]);
  answerSession(USER);
  await settleFor(8);
  expect(callsOf(transport, 'unlock')).toEqual([{ userId: 'u-robin', pin: '1234' }]);
}
const settleFor = async (rounds: number) => {
  for (let i = 0; i < rounds; i += 1) await settle();
};

describe('the PIN page drawn ahead of the start-up checks', () => {
  it('shows the last account from the index before get_session answers; a PIN typed then is tried once the checks keep the page', async () => {
    const session = held();
    const { host, transport } = await openGate(lockedRobin(session.promise));
    await pinTypedBeforeTheChecksEnd(host, transport, session.answer);
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
  });

  const KEYRING_AWAY = "core_error:keyring_unavailable: The system keyring that holds this account's keys is not available.";

  it.each([
    ['the service no longer knows the account', null, { pin_set: true, is_unlocked: false }, 'email-sign-in'],
    ['the device must be enrolled again', { ...USER, enrollment_required: true }, { pin_set: true, is_unlocked: false }, 'enrollment-screen'],
    ['no PIN is set yet', USER, { pin_set: false, is_unlocked: false }, 'pin-create'],
    ['the keychain holding the keys cannot be reached', { fail: KEYRING_AWAY }, { pin_set: true, is_unlocked: false }, 'keyring-unavailable'],
  ])('gives way when %s, and the PIN typed meanwhile is never tried', async (_, found, unlockState, shown) => {
    const session = held();
    const { host, transport } = await openGate({
      peek_last_account: LAST_ROBIN,
      get_session: () =>
        session.promise.then(() => {
          if (found && 'fail' in found) throw found.fail;
          return found;
        }),
      get_unlock_state: unlockState,
      unlock: { user_id: 'u-robin', attempts_remaining: null },
    });
    expect(phaseShown(host)).toBe('pin-entry');
    type('1234');
    await settle();
    session.answer(null);
    await settleFor(8);
    expect(phaseShown(host)).toBe(shown);
    expect(callsOf(transport, 'unlock')).toEqual([]);
  });

  it.each([
    ['another account, and the checks keep the page', 'Use a different account', USER, 'email-sign-in', 1],
    ['another account, and the checks find the account gone', 'Use a different account', null, 'email-sign-in', 0],
    ['recovery, and the checks keep the page', 'Forgot PIN? Recover with Secret Key', USER, 'recovery-screen', 0],
    ['recovery, and the checks find the account gone', 'Forgot PIN? Recover with Secret Key', null, 'email-sign-in', 0],
  ])('a choice of %s made before the checks end waits for them and is not undone by them', async (_, button, found, shown, logouts) => {
    const session = held();
    const { host, transport } = await openGate({
      peek_last_account: LAST_ROBIN,
      get_session: () => session.promise.then(() => found),
      get_unlock_state: { pin_set: true, is_unlocked: false },
    });
    expect(phaseShown(host)).toBe('pin-entry');
    await click(buttonNamed(host, button));
    await settleFor(3);
    expect(callsOf(transport, 'logout')).toEqual([]);
    session.answer(null);
    await settleFor(8);
    expect(phaseShown(host)).toBe(shown);
    expect(callsOf(transport, 'logout')).toHaveLength(logouts);
  });

  it('waits for the checks when the keys are already unlocked in this process, or the index names nobody', async () => {
    for (const last of [{ ...LAST_ROBIN, is_unlocked: true }, null]) {
      const session = held();
      const { host } = await openGate({ peek_last_account: last, get_session: () => session.promise });
      expect(phaseShown(host)).not.toBe('pin-entry');
      expect(host.textContent).toContain('initializing');
      session.answer(USER);
      await settleFor(8);
      expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
      screen?.unmount();
      act(() => appStore.logout());
    }
  });

  it('takes the early page back when the client is blocked, and a re-check after unblocking runs from the start', async () => {
    const { host, transport } = await openGate({
      peek_last_account: LAST_ROBIN,
      peek_client_policy: null,
      check_client_policy: { sequence: [{ blocked: true, reason: 'too old' }, { blocked: false }] },
      get_unlock_state: { pin_set: true, is_unlocked: false },
    });
    expect(phaseShown(host)).not.toBe('pin-entry');
    expect(callsOf(transport, 'get_session')).toEqual([]);
    await click(buttonNamed(host, 'Check again'));
    await settleFor(8);
    expect(callsOf(transport, 'get_session')).toEqual([{}]);
    expect(phaseShown(host)).toBe('pin-entry');
  });
});

describe('the index asked before the first render', () => {
  /** The page's early question answered before the gate mounts; returns the transport it went to. */
  async function answeredEarly(script: Script) {
    const early = createScriptedTransport({ ...START, ...script });
    setTransport(early);
    askLastAccountEarly();
    await settle();
    return early;
  }
  function mountGate(script: Script) {
    screen = mount(
      <QueryClientProvider client={queryClient}>
        <AppGate />
      </QueryClientProvider>,
      { ...START, ...script },
    );
    return screen;
  }

  it('draws the PIN page in the first render and the gate asks the index no second time', async () => {
    const session = held();
    const script = lockedRobin(session.promise);
    const early = await answeredEarly(script);
    const { host, transport } = mountGate(script);
    await pinTypedBeforeTheChecksEnd(host, transport, session.answer);
    expect(callsOf(early, 'peek_last_account')).toHaveLength(1);
    expect(callsOf(transport, 'peek_last_account')).toEqual([]);
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
  });

  it.each([
    ['names an account unlocked in this process', { ...LAST_ROBIN, is_unlocked: true }],
    ['names nobody', null],
  ])('starts on the start-up line when the index %s, and waits for the checks', async (_, last) => {
    const session = held();
    const script: Script = { peek_last_account: last, get_session: () => session.promise };
    await answeredEarly(script);
    const { host } = mountGate(script);
    expect(host.textContent).toContain('initializing');
    await settleFor(5);
    expect(phaseShown(host)).not.toBe('pin-entry');
    session.answer(USER);
    await settleFor(8);
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
  });

  it('takes the first-render PIN page back when the client is blocked', async () => {
    const script: Script = {
      peek_last_account: LAST_ROBIN,
      peek_client_policy: null,
      check_client_policy: { sequence: [{ blocked: true, reason: 'too old' }, { blocked: false }] },
      get_unlock_state: { pin_set: true, is_unlocked: false },
    };
    await answeredEarly(script);
    const { host, transport } = mountGate(script);
    expect(phaseShown(host)).toBe('pin-entry');
    await settleFor(5);
    expect(phaseShown(host)).not.toBe('pin-entry');
    expect(callsOf(transport, 'get_session')).toEqual([]);
    await click(buttonNamed(host, 'Check again'));
    await settleFor(8);
    expect(phaseShown(host)).toBe('pin-entry');
  });
});

describe('the first screen after the PIN', () => {
  const SAVED_GROUP = {
    id: 'g-1',
    name: 'Garden club',
    owner_id: 'u-robin',
    current_user_role: 'member',
    channels: [{ id: 'c-1', group_id: 'g-1', name: 'seedlings', channel_type: 'text' }],
    categories: [],
  };

  it('draws the saved lists and preferences while the service is still being asked, then shows its answer', async () => {
    const listing = held();
    const preferences = held();
    const { host, transport } = await openGate({
      get_unlock_state: { pin_set: true, is_unlocked: false },
      unlock: { user_id: 'u-robin', attempts_remaining: null },
      initialize_identity: () => new Promise(() => {}),
      get_saved_start: { groups: [SAVED_GROUP], dms: [], preferences: JSON.stringify({ skin: 'refined' }) },
      get_preferences: () => preferences.promise,
      list_user_groups_with_channels: () => listing.promise,
    });
    type('1234');
    await settleFor(8);
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
    expect(host.querySelector('nav.sidebar-content')?.textContent).toContain('Garden club');
    expect(callsOf(transport, 'get_saved_start')).toEqual([{ userId: 'u-robin' }]);
    expect(document.documentElement.dataset.skin).toBe('modern');
    // The service says otherwise (renamed on another device, the look changed there): its
    // answer replaces what was drawn from the saved copy.
    listing.answer([{ ...SAVED_GROUP, name: 'Garden society' }]);
    preferences.answer(JSON.stringify({ skin: 'terminal' }));
    await settleFor(8);
    expect(host.querySelector('nav.sidebar-content')?.textContent).toContain('Garden society');
    expect(host.querySelector('nav.sidebar-content')?.textContent).not.toContain('Garden club');
    expect(document.documentElement.dataset.skin).toBe('terminal');
  });

  it('on a first start (nothing saved) waits for the preferences from the service', async () => {
    const preferences = held();
    const { host } = await openGate({
      get_unlock_state: { pin_set: true, is_unlocked: false },
      unlock: { user_id: 'u-robin', attempts_remaining: null },
      get_saved_start: { groups: null, dms: null, preferences: null },
      get_preferences: () => preferences.promise,
    });
    type('1234');
    await settleFor(8);
    expect(host.querySelector('[data-testid="main-layout"]')).toBeNull();
    preferences.answer(JSON.stringify({ skin: 'refined' }));
    await settleFor(8);
    expect(host.querySelector('[data-testid="main-layout"]')).not.toBeNull();
  });
});
