// Test helpers for the sign-in screens: render into the document under the translations,
// drive inputs the way a user does, and let pending command calls settle.
import i18next from 'i18next';
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';

import { createScriptedTransport, type Script, type ScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';

export interface Mounted {
  host: HTMLElement;
  transport: ScriptedTransport;
  rerender(node: ReactNode): void;
  unmount(): void;
}

export function prepareDom(): void {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  // The backdrop draws on a canvas, which the test document does not have.
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
}

export function mount(node: ReactNode, script: Script = {}): Mounted {
  const transport = createScriptedTransport(script);
  setTransport(transport);
  const host = document.body.appendChild(document.createElement('div'));
  let root: Root | null = createRoot(host);
  const render = (n: ReactNode) => act(() => root!.render(<I18nextProvider i18n={i18next}>{n}</I18nextProvider>));
  render(node);
  return {
    host,
    transport,
    rerender: render,
    unmount() {
      act(() => root?.unmount());
      root = null;
      host.remove();
      setTransport(null);
    },
  };
}

/** Lets answered command calls and the renders they cause finish. */
export const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

export function typeInto(input: HTMLInputElement, value: string): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export function pressKey(target: Element, key: string): void {
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });
}

export function paste(target: Element, text: string): void {
  const event = new Event('paste', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } });
  act(() => {
    target.dispatchEvent(event);
  });
}

export async function click(target: Element | null | undefined): Promise<void> {
  if (!target) throw new Error('nothing to click');
  await act(async () => (target as HTMLElement).click());
}

/** The text a reader hears from an element: its text without the parts hidden from them. */
export const heardText = (node: Node): string =>
  node.nodeType === Node.TEXT_NODE
    ? (node.textContent ?? '')
    : node instanceof Element && node.getAttribute('aria-hidden') === 'true'
      ? ''
      : [...node.childNodes].map(heardText).join('');

export const buttonNamed = (host: ParentNode, name: string) =>
  [...host.querySelectorAll('button')].find((b) => heardText(b).trim() === name) ?? null;

export const callsOf = (transport: ScriptedTransport, cmd: string) => transport.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
