import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { callsOf, click, prepareDom } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { capturedCombo, withOverride } from '../../layout/shortcutCapture';
import KeyboardShortcutsPage from './KeyboardShortcutsPage';

beforeAll(prepareDom);

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('capturing a combination', () => {
  it('orders modifiers as mod, alt, shift, ignores lone modifiers and cancels on a bare Escape', () => {
    const cases: Array<[ReturnType<typeof key>, string | null]> = [
      [key('L', { ctrlKey: true, shiftKey: true }), 'mod+shift+l'],
      [key('k', { metaKey: true, altKey: true }), 'mod+alt+k'],
      [key(' ', { shiftKey: true, altKey: true }), 'alt+shift+space'],
      [key('F5'), 'f5'],
      [key('Escape', { ctrlKey: true }), 'mod+escape'],
      [key('Escape'), 'cancel'],
      [key('Control', { ctrlKey: true }), null],
      [key('Shift', { shiftKey: true }), null],
    ];
    for (const [event, combo] of cases) expect(capturedCombo(event), event.key).toBe(combo);
  });

  it('drops the override when the combination is the default', () => {
    expect(withOverride({ 'app.lock': 'mod+shift+l' }, 'app.lock', 'mod+l')).toEqual({});
    expect(withOverride(null, 'app.lock', 'mod+shift+l')).toEqual({ 'app.lock': 'mod+shift+l' });
  });
});

describe('the key bindings page', () => {
  const lockButton = () => page!.host.querySelector<HTMLButtonElement>('[data-shortcut="app.lock"]')!;
  const resetButton = () => page!.host.querySelector('[aria-label="Reset Lock app to default"]');
  const press = (k: string, mods = {}) =>
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...mods }));
    });
  const savedTexts = () => callsOf(page!.transport, 'save_preferences').map((a) => JSON.parse((a as { preferencesJson: string }).preferencesJson));

  it('rebinds the lock, resets it, and leaves it alone when Escape ends the capture', async () => {
    signIn('u1');
    page = await mountPage(KeyboardShortcutsPage as never, '/shortcuts', '/shortcuts', {
      get_preferences: JSON.stringify({ skin: 'modern' }),
      save_preferences: null,
    });
    expect(lockButton().textContent).toBe('Ctrl+L');
    expect(resetButton()).toBeNull();

    await click(lockButton());
    expect(lockButton().textContent).toBe('Press keys…');
    press('Shift', { shiftKey: true });
    expect(lockButton().textContent).toBe('Press keys…');
    press('L', { ctrlKey: true, shiftKey: true });
    await settleAll();
    expect(lockButton().textContent).toBe('Ctrl+Shift+L');
    expect(resetButton()).not.toBeNull();
    // Let the rebinding's write go out before the reset (changes within 500 ms share one write).
    await new Promise((r) => setTimeout(r, 600));
    await settleAll();

    await click(lockButton());
    press('Escape');
    await settleAll();
    expect(lockButton().textContent).toBe('Ctrl+Shift+L');

    await click(resetButton());
    await settleAll();
    expect(lockButton().textContent).toBe('Ctrl+L');
    expect(resetButton()).toBeNull();

    await new Promise((r) => setTimeout(r, 600));
    await settleAll();
    const saved = savedTexts();
    expect(saved[0]).toEqual({ skin: 'modern', shortcut_overrides: { 'app.lock': 'mod+shift+l' } });
    expect(saved.at(-1)).toEqual({ skin: 'modern', shortcut_overrides: {} });
  });
});
