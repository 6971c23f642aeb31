import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from '../../auth/screenTesting';
import { mountPage, signIn, unmountPagesAfterEach } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import SecurityPage, { AutoLockChoice, TerminalSwitch } from './SecurityPage';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  localStorage.clear();
});

unmountPagesAfterEach();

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

  it('shows what the program reads, anything but true as off', async () => {
    for (const [answer, on] of [
      [true, true],
      [false, false],
      ['true', false],
      [{ fail: 'boom' }, false],
    ] as const) {
      screen = mount(<TerminalSwitch />, { get_terminal_enabled: answer });
      await settle();
      expect(switchOf(screen.host).checked).toBe(on);
      expect(screen.host.textContent).toContain('Enable the in-app terminal');
      expect(screen.host.textContent).toContain('the same power as opening Terminal yourself');
      screen.unmount();
      screen = null;
    }
  });

  it('takes no click until the program has said whether the terminal is on', async () => {
    let answer: (on: boolean) => void = () => {};
    screen = mount(<TerminalSwitch />, {
      get_terminal_enabled: () => new Promise<boolean>((resolve) => (answer = resolve)),
    });
    await settle();
    expect(switchOf(screen.host).disabled).toBe(true);
    answer(true);
    await settle();
    expect(switchOf(screen.host).disabled).toBe(false);
    expect(switchOf(screen.host).checked).toBe(true);
  });

  it('sets the switch at once and puts it back when the program refuses', async () => {
    screen = mount(<TerminalSwitch />, {
      get_terminal_enabled: false,
      set_terminal_enabled: { sequence: [null, { fail: 'write device-settings.json: Permission denied (os error 13)' }] },
    });
    await settle();
    await click(switchOf(screen.host));
    expect(switchOf(screen.host).checked).toBe(true);
    await click(switchOf(screen.host));
    await settle();
    expect(switchOf(screen.host).checked).toBe(true);
    expect(callsOf(screen.transport, 'set_terminal_enabled')).toEqual([{ enabled: true }, { enabled: false }]);
  });
});
