import { describe, expect, it } from 'vitest';

import { LayoutStore, maxPanelWidth, RIGHT_PANEL_WIDTH_KEY, SIDEBAR_WIDTH_KEY } from '../state/layoutStore';
import { NavHistory } from '../state/navHistory';
import { releasedWidth } from './PanelHandle';

describe('panel sizing', () => {
  it.each([
    [49.9, 600, 'close'],
    [Number.NaN, 600, 'close'],
    [50, 600, 50],
    [320.6, 600, 321],
    [900, 600, 600],
  ])('a drag released at %f with maximum %i gives %s', (requested, max, result) => {
    expect(releasedWidth(requested, max)).toBe(result);
  });

  it('keeps 50 px of page beside the other panel, and never goes below 50', () => {
    expect(maxPanelWidth(1000, 300)).toBe(650);
    expect(maxPanelWidth(300, 280)).toBe(50);
  });

  it('shrinks stored widths when the window shrinks so both panels and 50 px of page fit', () => {
    localStorage.clear();
    const store = new LayoutStore();
    store.setSidebarWidth(600);
    store.setRightPanelWidth(500);
    store.setMeasured('right', 500);
    store.clampToWindow(900);
    expect(store.sidebarWidth).toBe(350);
    expect(store.rightPanelWidth).toBe(500);
    store.clampToWindow(700);
    expect([store.sidebarWidth, store.rightPanelWidth]).toEqual([150, 500]);
    expect(localStorage.getItem(SIDEBAR_WIDTH_KEY)).toBe('150');
    expect(localStorage.getItem(RIGHT_PANEL_WIDTH_KEY)).toBe('500');
  });

  it('reads a stored width below 50 or not a number as never set', () => {
    localStorage.setItem(SIDEBAR_WIDTH_KEY, '49');
    localStorage.setItem(RIGHT_PANEL_WIDTH_KEY, 'wide');
    const store = new LayoutStore();
    expect([store.sidebarWidth, store.rightPanelWidth]).toEqual([null, null]);
  });
});

describe('back and forward history', () => {
  it('cuts the forward part on a push, keeps it on back and forward', () => {
    const h = new NavHistory();
    h.record('push', '/groups');
    h.record('push', '/dms');
    h.record('back', '/groups');
    expect([h.index, h.maxIndex, h.canGoBack, h.canGoForward]).toEqual([1, 2, true, true]);
    h.record('forward', '/dms');
    expect([h.index, h.canGoForward]).toEqual([2, false]);
    h.record('back', '/groups');
    h.record('push', '/vault');
    expect([h.index, h.maxIndex, h.paths]).toEqual([2, 2, ['/', '/groups', '/vault']]);
  });

  it('prefers the entry\'s own index and treats a pop as a back that drops the forward part', () => {
    const h = new NavHistory();
    const moves: number[] = [];
    h.go = (d) => moves.push(d);
    h.record('push', '/a', 5);
    expect(h.index).toBe(5);
    h.record('push', '/b');
    h.pop();
    h.record('back', '/a');
    expect([h.index, h.maxIndex, moves]).toEqual([5, 5, [-1]]);
    h.record('replace', '/c', -3);
    expect(h.index).toBe(5);
  });
});
