import { afterEach, describe, expect, it, vi } from 'vitest';

import { bindShortcut, comboLabel, comboMatches, parseCombo } from './shortcuts';

const press = (key: string, mods: Partial<KeyboardEventInit> = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true, ...mods }));

describe('key combinations', () => {
  const k = (key: string, m: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...m,
  });
  it.each([
    ['mod+k', k('k', { ctrlKey: true }), true],
    ['mod+k', k('K', { metaKey: true }), true],
    ['mod+k', k('k', { ctrlKey: true, shiftKey: true }), false],
    ['escape', k('Escape'), true],
    ['escape', k('Escape', { ctrlKey: true }), false],
    ['mod+shift+space', k(' ', { ctrlKey: true, shiftKey: true }), true],
    ['ctrl+x', k('x', { metaKey: true }), false],
    ['alt+x', k('x', { altKey: true }), true],
  ])('%s', (combo, event, matches) => expect(comboMatches(parseCombo(combo), event)).toBe(matches));

  it('labels combinations per platform', () => {
    expect(comboLabel('mod+shift+b', false)).toBe('Ctrl+Shift+B');
    expect(comboLabel('mod+shift+b', true)).toBe('⌘ ⇧ B');
    expect(comboLabel('escape', false)).toBe('Esc');
    expect(comboLabel('alt+arrowup', false)).toBe('Alt+↑');
  });
});

describe('bindings', () => {
  const offs: Array<() => void> = [];
  afterEach(() => offs.splice(0).forEach((off) => off()));

  it('lets the higher priority win: the switcher takes Ctrl+K while it is open', () => {
    const toggle = vi.fn();
    const prev = vi.fn();
    offs.push(bindShortcut('app.toggleSearch', toggle));
    offs.push(bindShortcut('search.prev', prev, { priority: 10 }));
    press('k', { ctrlKey: true });
    expect(prev).toHaveBeenCalledTimes(1);
    expect(toggle).not.toHaveBeenCalled();
  });

  it('lets a later binding of an id replace the earlier one only while it is enabled and bound', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const back = vi.fn();
    const closeBar = vi.fn();
    offs.push(bindShortcut('nav.back', back, { preventDefault: false }));
    const offBar = bindShortcut('nav.back', closeBar, { preventDefault: false });
    expect(warn).toHaveBeenCalledWith(
      '[keyboard] "nav.back" is already registered; overwriting. Each global command should have a single owner.',
    );
    press('Escape');
    expect(closeBar).toHaveBeenCalledTimes(1);
    expect(back).not.toHaveBeenCalled();
    offBar();
    press('Escape');
    expect(back).toHaveBeenCalledTimes(1);
    const offIdle = bindShortcut('nav.back', closeBar, { enabled: false, preventDefault: false });
    press('Escape');
    expect(back).toHaveBeenCalledTimes(2);
    expect(closeBar).toHaveBeenCalledTimes(1);
    offIdle();
    warn.mockRestore();
  });

  it('runs a held binding once per press and releases it when the window loses focus', () => {
    const down = vi.fn();
    const up = vi.fn();
    offs.push(bindShortcut('voice.pushToTalk', down, { onRelease: up }));
    press(' ', { ctrlKey: true, shiftKey: true });
    press(' ', { ctrlKey: true, shiftKey: true, repeat: true });
    expect(down).toHaveBeenCalledTimes(1);
    window.dispatchEvent(new Event('blur'));
    expect(up).toHaveBeenCalledTimes(1);
  });
});
