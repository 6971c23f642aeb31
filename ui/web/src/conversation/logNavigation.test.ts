// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';

import { AT_COMPOSER, logNavigation, navKeyOf, nextPosition, type NavKey, type NavLog, type NavPosition } from './logNavigation';

const msg = (id: string): NavPosition => ({ kind: 'message', id });
const act = (id: string, action: number): NavPosition => ({ kind: 'action', id, action });
// a, b, c oldest first; b offers three actions, c none (a row that failed to send).
const LOG: NavLog = { ids: ['a', 'b', 'c'], actionCount: (id) => ({ a: 2, b: 3, c: 0 })[id] ?? 0, rtl: false };

describe('nextPosition', () => {
  const cases: Array<[string, NavPosition, NavKey, NavPosition, Partial<NavLog>?]> = [
    ['up from the composer selects the newest message', AT_COMPOSER, 'up', msg('c')],
    ['down in the composer stays there', AT_COMPOSER, 'down', AT_COMPOSER],
    ['up from the composer of an empty log stays there', AT_COMPOSER, 'up', AT_COMPOSER, { ids: [] }],
    ['up moves to the older message', msg('b'), 'up', msg('a')],
    ['up at the oldest message stays', msg('a'), 'up', msg('a')],
    ['down moves to the newer message', msg('a'), 'down', msg('b')],
    ['down from the newest returns to the composer', msg('c'), 'down', AT_COMPOSER],
    ['up from an action moves to the older message', act('b', 2), 'up', msg('a')],
    ['down from an action moves to the newer message', act('a', 1), 'down', msg('b')],
    ['right enters the first action', msg('b'), 'right', act('b', 0)],
    ['right moves to the next action', act('b', 0), 'right', act('b', 1)],
    ['right stops at the last action', act('b', 2), 'right', act('b', 2)],
    ['left moves to the previous action', act('b', 2), 'left', act('b', 1)],
    ['left from the first action returns to the message', act('b', 0), 'left', msg('b')],
    ['left on a message stays', msg('b'), 'left', msg('b')],
    ['right on a message without actions stays', msg('c'), 'right', msg('c')],
    ['right-to-left: left enters the actions', msg('b'), 'left', act('b', 0), { rtl: true }],
    ['right-to-left: right leaves them', act('b', 0), 'right', msg('b'), { rtl: true }],
    ['leave from a message returns to the composer', msg('a'), 'leave', AT_COMPOSER],
    ['leave from an action returns to the composer', act('b', 1), 'leave', AT_COMPOSER],
    ['a message that left the log returns to the composer', msg('gone'), 'up', AT_COMPOSER],
  ];
  it.each(cases)('%s', (_name, from, key, want, log) => {
    expect(nextPosition(from, key, { ...LOG, ...log })).toEqual(want);
  });
});

describe('navKeyOf', () => {
  it.each([
    ['ArrowUp', 'up'], ['ArrowDown', 'down'], ['ArrowLeft', 'left'], ['ArrowRight', 'right'], ['Escape', 'leave'], ['Tab', 'leave'], ['Enter', null], ['a', null],
  ])('%s', (key, want) => expect(navKeyOf(key)).toBe(want));
});

describe('logNavigation', () => {
  it('moves only while a log is registered, and a log that unregisters resets the selection', () => {
    expect(logNavigation.press('up')).toBe(false);
    const show = vi.fn();
    const release = logNavigation.register({ log: () => LOG, show });
    expect(logNavigation.press('up')).toBe(true);
    expect(logNavigation.selectedId).toBe('c');
    expect(show).toHaveBeenLastCalledWith(msg('c'));
    logNavigation.press('up');
    logNavigation.press('right');
    expect(logNavigation.position).toEqual(act('b', 0));
    release();
    expect(logNavigation.selectedId).toBeNull();
    expect(logNavigation.press('up')).toBe(false);
  });

  it('a newer log takes over; the older one releasing later changes nothing', () => {
    const first = logNavigation.register({ log: () => LOG, show: () => {} });
    const second = vi.fn();
    const release = logNavigation.register({ log: () => ({ ...LOG, ids: ['x'] }), show: second });
    logNavigation.press('up');
    first();
    expect(logNavigation.selectedId).toBe('x');
    logNavigation.cancel();
    expect(logNavigation.position).toEqual(AT_COMPOSER);
    release();
  });
});
