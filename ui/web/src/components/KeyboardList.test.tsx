import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { KeyboardList, type KeyboardListProps } from './KeyboardList';

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  Element.prototype.scrollIntoView = () => {};
});

let root: Root | null = null;
let host: HTMLDivElement;

function render(props: Partial<KeyboardListProps<string>>) {
  host ??= document.body.appendChild(document.createElement('div'));
  const all: KeyboardListProps<string> = {
    items: ['alpha', 'beta', 'gamma'],
    itemKey: (s) => s,
    renderRow: (s) => <span>{s}</span>,
    ...props,
  };
  act(() => {
    root ??= createRoot(host);
    root.render(<KeyboardList {...all} />);
  });
}

const press = (key: string) =>
  act(() => {
    (document.activeElement ?? host).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  });
const cursorRow = () => host.querySelector('.kb-list-row.is-active')?.textContent;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

describe('KeyboardList', () => {
  it('shows only the loading label while loading, and only the empty label without items', () => {
    render({ loading: true });
    expect(host.textContent).toBe('Loading…');
    render({ items: [] });
    expect(host.textContent).toBe('No items.');
  });

  it('starts on the first row, wraps with the arrows and runs Enter on the row', () => {
    const onEnter = vi.fn();
    render({ onEnter });
    expect(cursorRow()).toBe('>alpha');
    press('ArrowUp');
    expect(cursorRow()).toBe('>gamma');
    press('ArrowDown');
    press('ArrowDown');
    expect(cursorRow()).toBe('>beta');
    press('Enter');
    expect(onEnter).toHaveBeenCalledWith('beta', 1);
  });

  it('goes back to the first row when the number of items changes', () => {
    render({});
    press('ArrowDown');
    expect(cursorRow()).toBe('>beta');
    render({ items: ['alpha', 'beta', 'gamma', 'delta'] });
    expect(cursorRow()).toBe('>alpha');
  });

  it('moves into a row\'s controls with the arrow keys and focuses them', () => {
    render({
      controls: (item) => [
        { id: 'pin', render: ({ ref, tabIndex }) => <button ref={ref} tabIndex={tabIndex}>{`pin ${item}`}</button> },
      ],
    });
    press('ArrowRight');
    expect(document.activeElement?.textContent).toBe('pin alpha');
    press('ArrowLeft');
    expect(document.activeElement?.className).toBe('kb-list');
  });
});
