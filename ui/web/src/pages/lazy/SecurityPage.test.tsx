import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { deferred, mountPage, settleAll, signIn, unmountPagesAfterEach } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import SecurityPage, { AutoLockChoice, KeyStoreLine, TerminalSwitch } from './SecurityPage';

beforeAll(prepareDom);
unmountPagesAfterEach();

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  localStorage.clear();
});


describe('the security page', () => {
  const sections = (host: HTMLElement) => [...host.querySelectorAll('[data-section]')].map((s) => s.getAttribute('data-section'));
  it.each([
    ['signed in: every section in order', true, ['accountKey', 'build', 'pin', 'autoLock', 'linkDevice', 'history', 'devices', 'events', 'media', 'terminal', 'data', 'danger']],
    ['without an account: only the sections of this device', false, ['build', 'pin', 'autoLock', 'media', 'terminal', 'data']],
  ])('%s, none of them a placeholder', async (_, signedIn, shown) => {
    if (signedIn) signIn('u1');
    else appStore.logout();
    const page = await mountPage(() => <SecurityPage title="Security" />, '/security', '/security', { get_terminal_enabled: false });
    expect(sections(page.host)).toEqual(shown);
    expect(page.host.textContent).not.toContain("isn't available");
  });
});

const pressed = (host: HTMLElement) =>
  [...host.querySelectorAll('.auto-lock-choices button[aria-pressed="true"]')].map((b) => b.textContent);

describe('the auto-lock choice', () => {
  it('offers off to one hour, shows the stored choice, and stores and applies a new one', async () => {
    localStorage.setItem('venlox-auto-lock:u1', '15');
    screen = mount(<AutoLockChoice userId="u1" />, { set_auto_lock_timeout: null });
    await settle();
    const labels = [...screen.host.querySelectorAll('.auto-lock-choices button')].map((b) => b.textContent);
    expect(labels).toEqual(['Off', '1 min', '5 min', '15 min', '1 hour']);
    expect(pressed(screen.host)).toEqual(['15 min']);
    expect(screen.host.textContent).toContain('Applies to this device only.');

    await click(buttonNamed(screen.host, '1 hour'));
    await click(buttonNamed(screen.host, 'Off'));
    expect(pressed(screen.host)).toEqual(['Off']);
    expect(localStorage.getItem('venlox-auto-lock:u1')).toBe('off');
    expect(callsOf(screen.transport, 'set_auto_lock_timeout')).toEqual([{ minutes: 60 }, { minutes: null }]);
  });
});

describe('the terminal switch', () => {
  const switchOf = (host: HTMLElement) => host.querySelector<HTMLInputElement>('[data-testid="terminal-switch"] input')!;
  const reachOf = (host: HTMLElement) => host.querySelector('[data-testid="terminal-reach"]');
  const openSwitch = (script: Script) => mountPage(TerminalSwitch, '/security', '/security', script);

  it('shows what the program reads, anything but true as off, and offers the terminal only when on', async () => {
    for (const [answer, on] of [
      [true, true],
      [false, false],
      ['true', false],
      [{ fail: 'boom' }, false],
    ] as const) {
      const page = await openSwitch({ get_terminal_enabled: answer });
      expect(switchOf(page.host).checked).toBe(on);
      expect(page.host.textContent).toContain('Enable the in-app terminal');
      expect(page.host.textContent).toContain('the same power as opening Terminal yourself');
      expect(buttonNamed(page.host, 'Open terminal') !== null).toBe(on);
      page.unmount();
    }
  });

  it('once on, opens the terminal from the button and names the shortcut beside it', async () => {
    const page = await openSwitch({ get_terminal_enabled: true });
    expect(reachOf(page.host)?.textContent).toBe('Open terminalCtrl+` opens and closes it from anywhere in Venlox.');
    await click(buttonNamed(page.host, 'Open terminal'));
    await settleAll();
    expect(page.path()).toBe('/terminal');
  });

  it('takes no click until the program has said whether the terminal is on', async () => {
    let answer: (on: boolean) => void = () => {};
    const page = await openSwitch({ get_terminal_enabled: () => new Promise<boolean>((resolve) => (answer = resolve)) });
    expect(switchOf(page.host).disabled).toBe(true);
    expect(reachOf(page.host)).toBeNull();
    answer(true);
    await settleAll();
    expect(switchOf(page.host).disabled).toBe(false);
    expect(switchOf(page.host).checked).toBe(true);
  });

  it('sets the switch at once and puts it back when the program refuses', async () => {
    // The first write is held unanswered, so what the switch shows is its own change, not the answer.
    const firstWrite = deferred<null>();
    const writes = [() => firstWrite.promise, () => Promise.reject('write device-settings.json: Permission denied (os error 13)')];
    const page = await openSwitch({ get_terminal_enabled: false, set_terminal_enabled: () => writes.shift()!() });
    await click(switchOf(page.host));
    // The query cache tells the switch of its new value on a timer of its own.
    await settle();
    expect(switchOf(page.host).checked).toBe(true);
    expect(reachOf(page.host)).not.toBeNull();
    firstWrite.resolve(null);
    await settleAll();
    await click(switchOf(page.host));
    await settleAll();
    expect(switchOf(page.host).checked).toBe(true);
    expect(reachOf(page.host)).not.toBeNull();
    expect(callsOf(page.transport, 'set_terminal_enabled')).toEqual([{ enabled: true }, { enabled: false }]);
  });
});

describe('the key store line beside the PIN', () => {
  const cases: Array<[string, unknown, string, string | undefined]> = [
    ['the keyring', { store: 'keyring', fallback: null }, "This device's keys are in the desktop keyring (Secret Service).", 'keyring'],
    [
      'the key file, with what it means',
      { store: 'file', fallback: { refusal: 'Cannot create an item in a locked collection' } },
      "This device's keys are in the key file in Venlox's data folder, sealed only under this computer's machine id: here the PIN is all that protects them.",
      'file',
    ],
    [
      'a failed ask with its reason',
      { fail: 'core_error:keyring_unavailable: The keyring is not available' },
      "Could not tell where this device's keys are kept: The system keyring that holds this account's keys is not available. Unlock it, or sign in to the desktop session that starts it, then try again. Nothing has been changed on this device.",
      undefined,
    ],
    ['an answer naming no store', { store: 'vault' }, 'Could not tell where this device\'s keys are kept: unexpected answer: {"store":"vault"}', undefined],
  ];
  for (const [what, answer, line, store] of cases) {
    it(`names ${what}`, async () => {
      const page = await mountPage(KeyStoreLine, '/security', '/security', { get_keystore_backend: answer });
      const shown = page.host.querySelector<HTMLElement>('[data-testid="key-store-line"]');
      expect(shown?.textContent).toBe(line);
      expect(shown?.dataset.store).toBe(store);
      expect(callsOf(page.transport, 'get_keystore_backend')).toEqual([{}]);
    });
  }
});
