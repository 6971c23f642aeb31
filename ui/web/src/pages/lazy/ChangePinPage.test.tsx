import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, pressKey, settle, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { ChangePinForm } from './ChangePinPage';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

function open(script: Script) {
  const onLeave = vi.fn();
  screen = mount(<ChangePinForm title="Change PIN" onLeave={onLeave} />, script);
  return { host: screen.host, transport: screen.transport, onLeave };
}

const FIELDS = ['current', 'new', 'confirm'] as const;
const boxesOf = (host: HTMLElement, field: (typeof FIELDS)[number]) => [
  ...host.querySelectorAll<HTMLInputElement>(`[data-field="${field}"] .code-box`),
];
const shown = (host: HTMLElement) => FIELDS.map((f) => boxesOf(host, f).map((b) => b.value || '.').join('')).join(' ');
const focusedField = () => (document.activeElement?.closest('[data-field]') as HTMLElement | null)?.dataset.field;
const errorText = (host: HTMLElement) => host.querySelector('[data-testid="auth-error"] p')?.textContent ?? null;

function type(keys: string) {
  for (const k of keys) pressKey(document.activeElement!, k);
}

describe('the change-PIN page', () => {
  it('moves from the current PIN to the new one and its confirmation, and sends the change with the current PIN', async () => {
    let answer: (value: unknown) => void = () => {};
    const { host, transport, onLeave } = open({ set_pin: () => new Promise((r) => (answer = r)) });
    await settle();
    expect(host.textContent).toContain('Enter your current 4-digit PIN to continue.');
    expect(focusedField()).toBe('current');
    type('1357');
    await settle();
    expect(focusedField()).toBe('new');
    // Going back to fix the current PIN does not move on again by itself.
    act(() => boxesOf(host, 'current')[3].focus());
    type('8');
    await settle();
    expect(focusedField()).toBe('current');
    act(() => boxesOf(host, 'new')[0].focus());
    type('2468');
    await settle();
    expect(focusedField()).toBe('confirm');
    type('2468');
    await settle();
    expect(callsOf(transport, 'set_pin')).toEqual([{ newPin: '2468', oldPin: '1358' }]);
    expect(FIELDS.flatMap((f) => boxesOf(host, f)).every((b) => b.disabled)).toBe(true);
    await act(async () => answer(null));
    await settle();
    expect(host.querySelector('[data-testid="pin-updated"]')?.textContent).toContain('PIN updated.');
    expect(buttonNamed(host, 'Cancel')).toBeNull();
    await click(buttonNamed(host, 'Done'));
    expect(onLeave).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['different new PINs', '1111 2222 2223', [], "New PINs don't match — try again"],
    ['a wrong current PIN', '0000 2222 2222', [{ newPin: '2222', oldPin: '0000' }], 'Wrong PIN. 8 attempts remaining.'],
  ])('%s show their message and start again from an empty current PIN', async (_, entries, sent, message) => {
    const { host, transport } = open({ set_pin: { fail: 'pin incorrect; 8 attempts remaining' } });
    await settle();
    for (const pin of entries.split(' ')) {
      type(pin);
      await settle();
    }
    expect(callsOf(transport, 'set_pin')).toEqual(sent);
    expect(errorText(host)).toBe(message);
    expect(shown(host)).toBe('.... .... ....');
    expect(focusedField()).toBe('current');
    expect(document.activeElement).toBe(boxesOf(host, 'current')[0]);
    // Typing clears the message, and the steps move on by themselves once more.
    type('9');
    expect(errorText(host)).toBeNull();
    type('999');
    await settle();
    expect(focusedField()).toBe('new');
  });

  it('the footer Cancel leaves without changing anything', async () => {
    const { host, transport, onLeave } = open({});
    await click(host.querySelector('.page-footer button'));
    expect(onLeave).toHaveBeenCalledTimes(1);
    expect(callsOf(transport, 'set_pin')).toEqual([]);
  });
});
