// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { stepTab } from '../components/arrowKeys';
import { ALL_TAB, breakdownRows, breakdownTabs, type NamedPerson } from './ReactionBreakdown';

const reactions = [
  { emoji: '👍', user_ids: ['u-bob', 'u-me'], count: 2 },
  { emoji: '🎉', user_ids: ['u-cy'], count: 1 },
];
const PEOPLE: Record<string, NamedPerson> = {
  'u-me': { name: 'Me', handle: 'me' },
  'u-bob': { name: 'Bob B', handle: 'bob' },
  'u-cy': { name: 'cy', handle: 'cy' },
};
const personOf = (id: string) => PEOPLE[id] ?? { name: id, handle: null };

describe('reaction breakdown', () => {
  it('has a tab "All" only with two or more emojis', () => {
    expect(breakdownTabs(reactions)).toEqual([ALL_TAB, '👍', '🎉']);
    expect(breakdownTabs(reactions.slice(0, 1))).toEqual(['👍']);
  });

  it('lists one emoji tab with the viewer first and the handle only where it differs from the name', () => {
    expect(breakdownRows(reactions, '👍', 'u-me', personOf)).toEqual([
      { userId: 'u-me', emoji: '👍', name: 'Me', handle: 'me', isViewer: true },
      { userId: 'u-bob', emoji: '👍', name: 'Bob B', handle: 'bob', isViewer: false },
    ]);
    expect(breakdownRows(reactions, '🎉', 'u-me', personOf)).toEqual([{ userId: 'u-cy', emoji: '🎉', name: 'cy', handle: null, isViewer: false }]);
  });

  it('lists everyone under "All", each with the emoji they chose', () => {
    expect(breakdownRows(reactions, ALL_TAB, 'u-me', personOf).map((r) => `${r.emoji}${r.userId}`)).toEqual(['👍u-me', '👍u-bob', '🎉u-cy']);
  });

  it.each([
    ['right moves forward', '👍', 'ArrowRight', false, '🎉'],
    ['left moves back', '👍', 'ArrowLeft', false, ALL_TAB],
    ['right stops at the last tab', '🎉', 'ArrowRight', false, '🎉'],
    ['left stops at the first tab', ALL_TAB, 'ArrowLeft', false, ALL_TAB],
    ['right-to-left: left moves forward', '👍', 'ArrowLeft', true, '🎉'],
    ['right-to-left: right moves back', '👍', 'ArrowRight', true, ALL_TAB],
  ] as const)('%s', (_name, from, key, rtl, want) => {
    expect(stepTab(breakdownTabs(reactions), from, key, rtl)).toBe(want);
  });
});
