import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { KeyboardMenu } from './KeyboardMenu';
import { PageFrame } from './PageFrame';

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = '';
});

const ITEMS = [{ id: 'groups', label: 'Groups' }];

function drawMenu() {
  const host = document.body.appendChild(document.createElement('div'));
  act(() => {
    root = createRoot(host);
    root.render(<KeyboardMenu items={ITEMS} />);
  });
}

describe('KeyboardMenu', () => {
  it('takes the focus when drawn, unless the user is typing into a dialog or a field', () => {
    const cases: Array<{ name: string; markup: string; focus: string | null; menuFocused: boolean }> = [
      { name: 'nothing focused', markup: '', focus: null, menuFocused: true },
      { name: 'a button outside a dialog', markup: '<button id="b">x</button>', focus: '#b', menuFocused: true },
      { name: "a dialog's field", markup: '<div role="dialog"><input id="f" /></div>', focus: '#f', menuFocused: false },
      { name: "a dialog's button", markup: '<div role="dialog"><button id="b">x</button></div>', focus: '#b', menuFocused: false },
      { name: 'a text area', markup: '<textarea id="t"></textarea>', focus: '#t', menuFocused: false },
    ];
    for (const c of cases) {
      document.body.innerHTML = c.markup;
      if (c.focus) document.querySelector<HTMLElement>(c.focus)!.focus();
      const before = document.activeElement;
      drawMenu();
      const menu = document.querySelector('.kb-menu');
      expect(document.activeElement === menu, c.name).toBe(c.menuFocused);
      if (!c.menuFocused) expect(document.activeElement, c.name).toBe(before);
      act(() => root?.unmount());
      root = null;
    }
  });

  it('is not given the focus by its page once a dialog opened meanwhile holds it', () => {
    vi.useFakeTimers();
    try {
      const host = document.body.appendChild(document.createElement('div'));
      act(() => {
        root = createRoot(host);
        root.render(
          <PageFrame title="Home">
            <KeyboardMenu items={ITEMS} />
          </PageFrame>,
        );
      });
      const menu = document.querySelector<HTMLElement>('.kb-menu')!;
      expect(document.activeElement).toBe(menu);
      // The quick switcher opens before the page's own focus step comes round.
      const dialog = document.body.appendChild(document.createElement('div'));
      dialog.setAttribute('role', 'dialog');
      const field = dialog.appendChild(document.createElement('input'));
      field.focus();
      act(() => vi.advanceTimersByTime(100));
      expect(document.activeElement).toBe(field);
      // Without a dialog, the page's step focuses its first control as before.
      dialog.remove();
      act(() => root?.unmount());
      act(() => {
        root = createRoot(host);
        root.render(
          <PageFrame title="Other">
            <button type="button">first</button>
          </PageFrame>,
        );
      });
      act(() => vi.advanceTimersByTime(100));
      expect(document.activeElement?.textContent).toBe('first');
    } finally {
      vi.useRealTimers();
    }
  });
});
