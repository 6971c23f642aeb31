import { beforeAll, describe, expect, it } from 'vitest';

import { click, prepareDom, pressKey, typeInto } from '../auth/screenTesting';
import type { Script } from '../bridge/scripted';
import { mountPage, settleAll, unmountPagesAfterEach } from '../groups/pageTesting';
import { TerminalSwitch } from '../pages/lazy/SecurityPage';
import { QuickSwitcher } from './QuickSwitcher';

beforeAll(prepareDom);
unmountPagesAfterEach();

const Switcher = () => <QuickSwitcher onClose={() => {}} />;
const items = (host: HTMLElement) =>
  [...host.querySelectorAll('[role="option"]')].map((o) => `${o.querySelector('.switcher-name')?.textContent} ${o.querySelector('.switcher-trail')?.textContent}`);
const input = (host: HTMLElement) => host.querySelector<HTMLInputElement>('.switcher-input-row input')!;
const open = (script: Script) => mountPage(Switcher, '/', '/', script);

describe('the terminal in the quick switcher', () => {
  it('is listed, after the pages, only while the terminal is switched on', async () => {
    for (const [answer, listed] of [
      [true, true],
      [false, false],
      [{ fail: 'boom' }, false],
    ] as const) {
      const page = await open({ get_terminal_enabled: answer });
      expect(items(page.host).at(-1) === 'Terminal /terminal').toBe(listed);
      expect(items(page.host).includes('Terminal /terminal')).toBe(listed);
      page.unmount();
    }
  });

  it('is found by its keywords and opened with Enter', async () => {
    const page = await open({ get_terminal_enabled: true });
    typeInto(input(page.host), 'shell');
    await settleAll();
    expect(items(page.host)).toEqual(['Terminal /terminal', 'Search messages for "shell" /search']);
    pressKey(input(page.host), 'Enter');
    await settleAll();
    expect(page.path()).toBe('/terminal');
  });

  it('follows the switch on the Security page without asking the program again', async () => {
    const Both = () => (
      <>
        <TerminalSwitch />
        <Switcher />
      </>
    );
    const page = await mountPage(Both, '/', '/', { get_terminal_enabled: false, set_terminal_enabled: null });
    expect(items(page.host)).not.toContain('Terminal /terminal');
    await click(page.host.querySelector('[data-testid="terminal-switch"] input'));
    await settleAll();
    expect(items(page.host)).toContain('Terminal /terminal');
    expect(page.transport.calls.filter((c) => c.cmd === 'get_terminal_enabled')).toHaveLength(1);
  });
});
