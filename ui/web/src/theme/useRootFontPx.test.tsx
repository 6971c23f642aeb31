import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { mount, prepareDom, type Mounted } from '../auth/screenTesting';
import { setFontSize } from './theme';
import { useRootFontPx } from './useRootFontPx';

beforeAll(prepareDom);

const screens: Mounted[] = [];
afterEach(() => {
  for (const screen of screens.splice(0)) screen.unmount();
  vi.restoreAllMocks();
});

let renders = 0;
function Probe({ id }: { id: string }) {
  renders += 1;
  return <span data-testid={id}>{useRootFontPx()}</span>;
}

describe('the root font size of a view', () => {
  it('is read from the page once, follows each size set without reading again, and re-renders only on a change', () => {
    document.documentElement.style.fontSize = '15px';
    const reads = vi.spyOn(window, 'getComputedStyle');
    const rootReads = () => reads.mock.calls.filter(([element]) => element === document.documentElement).length;
    const first = mount(<Probe id="a" />);
    screens.push(first);
    const shown = (id: string) => document.querySelector(`[data-testid="${id}"]`)?.textContent;
    expect(shown('a')).toBe('15');
    for (let i = 0; i < 4; i += 1) first.rerender(<Probe id="a" />);
    screens.push(mount(<Probe id="b" />));
    expect([shown('a'), shown('b'), rootReads()]).toEqual(['15', '15', 1]);

    renders = 0;
    act(() => setFontSize(20));
    expect([shown('a'), shown('b'), renders]).toEqual(['20', '20', 2]);
    act(() => setFontSize(20));
    expect(renders).toBe(2);
    act(() => setFontSize(12));
    expect([shown('a'), shown('b'), rootReads()]).toEqual(['12', '12', 1]);
    expect(document.documentElement.style.getPropertyValue('--font-size-base')).toBe('12px');
  });
});
