// Left and right arrow keys in either writing direction: the arrow that points along the
// text moves forward, so in a right-to-left layout the left arrow does.

export type TabArrow = 'ArrowLeft' | 'ArrowRight';

export const isTabArrow = (key: string): key is TabArrow => key === 'ArrowLeft' || key === 'ArrowRight';

/** Whether the element (else the document) is laid out right to left. */
export function readsRightToLeft(element: Element | null): boolean {
  return getComputedStyle(element ?? document.documentElement).direction === 'rtl';
}

/** The tab an arrow key leads to. At either end it stops, or with `wrap` goes round to the
 *  other end; an unknown current tab counts as the first. */
export function stepTab<T extends string>(tabs: readonly T[], current: T, key: TabArrow, rtl: boolean, wrap = false): T {
  if (tabs.length === 0) return current;
  const at = Math.max(0, tabs.indexOf(current));
  const step = (key === 'ArrowRight') !== rtl ? 1 : -1;
  const next = wrap ? (at + step + tabs.length) % tabs.length : Math.min(tabs.length - 1, Math.max(0, at + step));
  return tabs[next];
}
