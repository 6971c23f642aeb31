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
  // The members panel of alice's group while she looks at it: she is never listed.
  it.each([
    { what: 'nobody else present', present: ['u-alice'], running: [], names: [] },
    { what: 'a running bot without room presence', present: [], running: ['u-echo'], names: ['echo'] },
    { what: 'a stopped bot is not counted', present: ['u-bob'], running: [], names: ['bob'] },
    { what: 'a running flag of a person who is not a bot counts for nothing', present: [], running: ['u-bob'], names: [] },
    { what: 'present members by the name shown, alias first', present: ['u-carol', 'u-bob', 'u-alice'], running: ['u-echo'], names: ['Aunt Carol', 'bob', 'echo'] },
  ])('$what', ({ present, running, names }) => {
    const online = onlinePeople(people, 'u-alice', (id) => present.includes(id), (id) => running.includes(id));
    expect(online.map((p) => p.name)).toEqual(names);
  });
});
