import { describe, expect, it } from 'vitest';

import { onlinePeople } from './ConversationPanels';
import type { PersonInfo } from './rowModel';

const people = new Map<string, PersonInfo>([
  ['u-alice', { display_name: 'alice', username: 'alice' }],
  ['u-bob', { display_name: 'bob', username: 'bob' }],
  ['u-echo', { display_name: 'echo', username: 'echo', is_bot: true }],
  ['u-carol', { display_name: null, username: 'carol', alias: 'Aunt Carol' }],
]);

describe('onlinePeople', () => {
  // The members panel of alice's group while she looks at it.
  it.each([
    { what: 'the viewer alone, nobody else present', present: [], running: [], names: ['alice'] },
    { what: 'the viewer and a running bot without room presence', present: [], running: ['u-echo'], names: ['alice', 'echo'] },
    { what: 'a stopped bot is not counted', present: ['u-bob'], running: [], names: ['alice', 'bob'] },
    { what: 'a running flag of a person who is not a bot counts for nothing', present: [], running: ['u-bob'], names: ['alice'] },
    { what: 'present members by the name shown, alias first', present: ['u-carol', 'u-bob'], running: ['u-echo'], names: ['alice', 'Aunt Carol', 'bob', 'echo'] },
  ])('$what', ({ present, running, names }) => {
    const online = onlinePeople(people, { id: 'u-alice', counted: true }, (id) => present.includes(id), (id) => running.includes(id));
    expect(online.map((p) => p.name)).toEqual(names);
  });

  it('leaves the viewer out where only peers are listed, present or not', () => {
    const online = onlinePeople(people, { id: 'u-alice', counted: false }, (id) => id === 'u-alice' || id === 'u-bob');
    expect(online.map((p) => p.name)).toEqual(['bob']);
  });
});
