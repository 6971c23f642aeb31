import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installPageTooltips, TOOLTIP_DELAY_MS } from './pageTooltips';

const over = (el: Element) => el.dispatchEvent(new MouseEvent('pointerover', { bubbles: true }));
const out = (el: Element, to: Element | null) => el.dispatchEvent(new MouseEvent('pointerout', { bubbles: true, relatedTarget: to }));
const tipText = () => {
  const tip = document.querySelector<HTMLElement>('[data-testid="page-tooltip"]');
  return tip && !tip.hidden ? tip.textContent : null;
};
// Lets the mutation records of a change reach the observer.
const flush = () => Promise.resolve();

describe("the page's tooltips", () => {
  let stop: () => void;
  let button: HTMLButtonElement;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    document.body.innerHTML = '<div id="page"><button title="Deafen"><span>icon</span></button><p id="elsewhere">text</p></div>';
    button = document.querySelector('button')!;
    stop = installPageTooltips(document);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("shows the control's title after the pointer rests on it, with the window's own held aside", () => {
    over(button.querySelector('span')!);
    expect(button.hasAttribute('title')).toBe(false);
    expect(tipText()).toBeNull();
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(tipText()).toBe('Deafen');
    out(button, document.getElementById('elsewhere'));
    expect(tipText()).toBeNull();
    expect(button.getAttribute('title')).toBe('Deafen');
  });

  it('goes once the control changes its title, and shows nothing stale after', async () => {
    over(button);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(tipText()).toBe('Deafen');
    button.setAttribute('title', 'Undeafen');
    await flush();
    expect(tipText()).toBeNull();
    expect(button.hasAttribute('title')).toBe(false);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 4);
    expect(tipText()).toBeNull();
    out(button, document.body);
    expect(button.getAttribute('title')).toBe('Undeafen');
  });

  it('goes when the control leaves the page, when it is pressed and when a key is pressed', async () => {
    const cases: Array<[string, () => void]> = [
      ['removed', () => button.remove()],
      ['pressed', () => button.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))],
      ['key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))],
    ];
    for (const [what, act] of cases) {
      document.getElementById('page')!.prepend(button);
      over(button);
      vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
      expect(tipText(), what).toBe('Deafen');
      act();
      await flush();
      expect(tipText(), what).toBeNull();
      out(button, document.body);
    }
  });

  it('never shows a tip whose control went before the delay ran out', async () => {
    over(button);
    button.remove();
    await flush();
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(tipText()).toBeNull();
  });
});
