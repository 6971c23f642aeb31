import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from '../../auth/screenTesting';
import { AutoLockChoice } from './SecurityPage';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  localStorage.clear();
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
