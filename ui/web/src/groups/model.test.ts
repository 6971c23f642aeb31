// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  addPendingCategory,
  applyMove,
  channelBlocks,
  confirmCategory,
  createGroupProblem,
  deleteCategory,
  dropMove,
  dropSlot,
  keyboardMove,
  lastMessageLine,
  originCarriersOf,
  memberRow,
  moveCategory,
  moveChannel,
  newChannelProblem,
  renameChanges,
  slugify,
  toGroup,
  type Channel,
  type Dragged,
  type Group,
  type Half,
  type Member,
  type RowRef,
} from './model';

const ch = (id: string, category_id: string | null = null, name = id): Channel => ({
  id,
  group_id: 'G',
  name,
  description: '',
  channel_type: 'text',
  category_id,
});

// Uncategorised: a, b, c. Category K1: d, e. Category K2: f. Category K3: empty.
// The list interleaves them so that block order has to come from the categories, not the list.
function fixture(): Group {
  return {
    id: 'G',
    name: 'Crew',
    description: '',
    slug: 'crew',
    created_by: 'U',
    created_at: 0,
    channels: [ch('d', 'K1'), ch('a'), ch('f', 'K2'), ch('b'), ch('e', 'K1'), ch('c', 'gone')],
    categories: [
      { id: 'K1', group_id: 'G', name: 'One' },
      { id: 'K2', group_id: 'G', name: 'Two' },
      { id: 'K3', group_id: 'G', name: 'Three' },
    ],
    current_user_role: 'admin',
  };
}

const layout = (g: Group) => channelBlocks(g).map((b) => `${b.categoryId ?? '-'}:${b.channels.map((c) => c.id).join('')}`);

describe('slugify', () => {
  it.each([
    ['Engineering Team', 'engineering-team'],
    ['  Hello,   World!  ', 'hello-world'],
    ['a--b - c', 'a-b-c'],
    ['-Lead-', 'lead'],
    ['!!!???', ''],
    ['Ünïcode Ça', 'ncode-a'],
    ['tab\tand\nline', 'tab-and-line'],
    ['R2 D2', 'r2-d2'],
  ])('%j -> %j', (name, slug) => expect(slugify(name)).toBe(slug));
});

describe('create-group form', () => {
  it.each([
    [{ name: '   ', slug: 'x', slugEdited: true, userId: null }, 'form.nameRequired'],
    [{ name: '!!!', slug: '', slugEdited: false, userId: 'U' }, 'createGroup.slugEmpty'],
    [{ name: '!!!', slug: '  ', slugEdited: true, userId: 'U' }, 'createGroup.slugEmpty'],
    [{ name: '!!!', slug: 'ops', slugEdited: true, userId: 'U' }, null],
    [{ name: 'Ops', slug: '', slugEdited: false, userId: null }, 'form.userNotFound'],
    [{ name: 'Ops', slug: '', slugEdited: false, userId: 'U' }, null],
  ])('%j -> %s', (input, problem) => expect(createGroupProblem(input)).toBe(problem));
});

describe('new-channel form', () => {
  const group = { channels: [ch('x', null, 'General Chat'), ch('y', null, 'random')] };
  it.each([
    [{ name: ' ', slug: '', slugEdited: false, userId: null, group: null }, 'form.nameRequired'],
    [{ name: '%%', slug: '', slugEdited: false, userId: 'U', group }, 'newChannel.slugRequired'],
    [{ name: 'general  chat!', slug: '', slugEdited: false, userId: 'U', group }, 'newChannel.duplicate'],
    [{ name: 'Other', slug: 'RANDOM', slugEdited: true, userId: 'U', group }, 'newChannel.duplicate'],
    [{ name: 'Other', slug: '', slugEdited: false, userId: 'U', group, knownSlugs: { y: 'other' } }, 'newChannel.duplicate'],
    [{ name: 'random', slug: '', slugEdited: false, userId: 'U', group, knownSlugs: { y: 'rnd' } }, null],
    [{ name: 'Other', slug: '', slugEdited: false, userId: null, group }, 'form.userNotFound'],
    [{ name: 'Other', slug: '', slugEdited: false, userId: 'U', group: null }, 'newChannel.noGroup'],
    [{ name: 'Other', slug: '', slugEdited: false, userId: 'U', group }, null],
  ])('%j -> %s', (input, key) => expect(newChannelProblem(input)?.key ?? null).toBe(key));

  it('names the clashing slug', () => {
    expect(newChannelProblem({ name: 'General Chat', slug: '', slugEdited: false, userId: 'U', group })).toEqual({
      key: 'newChannel.duplicate',
      values: { slug: 'general-chat' },
    });
  });
});

describe('rename', () => {
  const current = { name: 'Crew', description: 'The crew' };
  it.each([
    [{ name: 'Crew', description: 'The crew' }, null],
    [{ name: '  Crew ', description: 'The crew  ' }, null],
    [{ name: 'Crew 2', description: 'The crew' }, { name: 'Crew 2', description: null }],
    [{ name: 'Crew', description: ' New ' }, { name: null, description: 'New' }],
    [{ name: 'Crew', description: '' }, { name: null, description: '' }],
    [{ name: ' Ops ', description: 'x' }, { name: 'Ops', description: 'x' }],
  ])('%j -> %j', (edited, sent) => expect(renameChanges(current, edited)).toEqual(sent));
});

describe('listing entries', () => {
  it('maps roles, types, missing descriptions and categories', () => {
    const g = toGroup({
      id: 'G',
      name: 'My Crew!',
      description: null,
      owner_id: 'U',
      created_at: '2026-01-02T03:04:05+00:00',
      current_user_role: 'owner',
      channels: [
        { id: 'c1', group_id: 'G', name: 'General', description: null, channel_type: 'text', category_id: null },
        { id: 'c2', group_id: 'G', name: 'Voice Chat', description: 'talk', channel_type: 'voice', category_id: 'K' },
        { id: 'c3', group_id: 'G', name: 'Odd', channel_type: 'stage' },
      ],
      categories: [{ id: 'K', group_id: 'G', name: 'Talk' }],
    });
    expect(g.current_user_role).toBe('member');
    expect(g.slug).toBe('my-crew');
    expect(g.description).toBe('');
    expect(g.created_by).toBe('U');
    expect(g.created_at).toBe(Date.UTC(2026, 0, 2, 3, 4, 5));
    expect(g.channels.map((c) => [c.channel_type, c.category_id, c.description])).toEqual([
      ['text', null, ''],
      ['voice', 'K', 'talk'],
      ['text', null, ''],
    ]);
    expect(toGroup({ id: 'G', name: 'x', current_user_role: 'admin' }).current_user_role).toBe('admin');
  });
});

describe('channel blocks', () => {
  it('puts channels without a known category first, then categories in order, keeping list order', () => {
    expect(layout(fixture())).toEqual(['-:abc', 'K1:de', 'K2:f', 'K3:']);
  });
});

describe('changes shown at once', () => {
  it('a deleted category sends its channels, in order, to the end of the block without category', () => {
    const g = deleteCategory(fixture(), 'K1');
    expect(layout(g)).toEqual(['-:abcde', 'K2:f', 'K3:']);
    expect(g.channels.filter((c) => c.id === 'd' || c.id === 'e').map((c) => c.category_id)).toEqual([null, null]);
  });

  it('a created category is pending until the answer replaces it at the end', () => {
    const { group, pendingId } = addPendingCategory(fixture(), 'New', 1234);
    expect(pendingId).toBe('pending-category-1234');
    expect(group.categories.map((k) => k.id)).toEqual(['K1', 'K2', 'K3', 'pending-category-1234']);
    const confirmed = confirmCategory(group, { id: 'K9', group_id: 'G', name: 'New' });
    expect(confirmed.categories.map((k) => k.id)).toEqual(['K1', 'K2', 'K3', 'K9']);
  });

  it.each([
    ['K3', 0, ['K3', 'K1', 'K2']],
    ['K1', 1, ['K2', 'K1', 'K3']],
    ['K1', 99, ['K2', 'K3', 'K1']],
    ['K2', -4, ['K2', 'K1', 'K3']],
  ])('category %s to %d', (id, position, order) => {
    expect(moveCategory(fixture(), id, position).categories.map((k) => k.id)).toEqual(order);
  });

  it.each([
    ['a', null, 2, ['-:bca', 'K1:de', 'K2:f', 'K3:']],
    ['a', 'K1', 0, ['-:bc', 'K1:ade', 'K2:f', 'K3:']],
    ['a', 'K1', 1, ['-:bc', 'K1:dae', 'K2:f', 'K3:']],
    ['a', 'K1', 50, ['-:bc', 'K1:dea', 'K2:f', 'K3:']],
    ['e', 'K3', 0, ['-:abc', 'K1:d', 'K2:f', 'K3:e']],
    ['f', null, 0, ['-:fabc', 'K1:de', 'K2:', 'K3:']],
    ['c', 'K2', 1, ['-:ab', 'K1:de', 'K2:fc', 'K3:']],
  ] as Array<[string, string | null, number, string[]]>)('channel %s to %s at %d', (id, category, position, expected) => {
    expect(layout(moveChannel(fixture(), id, category, position))).toEqual(expected);
  });
});

describe('dragging', () => {
  const cases: Array<[string, Dragged, RowRef, Half, unknown]> = [
    // Down by one row within the block: the position of the row it was dropped after.
    ['a below b', { kind: 'channel', id: 'a' }, { kind: 'channel', id: 'b' }, 'lower', { kind: 'channel', channelId: 'a', categoryId: null, position: 1 }],
    ['a above c', { kind: 'channel', id: 'a' }, { kind: 'channel', id: 'c' }, 'upper', { kind: 'channel', channelId: 'a', categoryId: null, position: 1 }],
    ['c above a', { kind: 'channel', id: 'c' }, { kind: 'channel', id: 'a' }, 'upper', { kind: 'channel', channelId: 'c', categoryId: null, position: 0 }],
    ['a onto itself', { kind: 'channel', id: 'a' }, { kind: 'channel', id: 'a' }, 'lower', null],
    ['b just below a', { kind: 'channel', id: 'b' }, { kind: 'channel', id: 'a' }, 'lower', null],
    ['a below e', { kind: 'channel', id: 'a' }, { kind: 'channel', id: 'e' }, 'lower', { kind: 'channel', channelId: 'a', categoryId: 'K1', position: 2 }],
    ['a lower half of K2', { kind: 'channel', id: 'a' }, { kind: 'category', id: 'K2' }, 'lower', { kind: 'channel', channelId: 'a', categoryId: 'K2', position: 0 }],
    ['a upper half of K2', { kind: 'channel', id: 'a' }, { kind: 'category', id: 'K2' }, 'upper', { kind: 'channel', channelId: 'a', categoryId: 'K1', position: 2 }],
    ['d upper half of K1', { kind: 'channel', id: 'd' }, { kind: 'category', id: 'K1' }, 'upper', { kind: 'channel', channelId: 'd', categoryId: null, position: 3 }],
    ['e upper half of K2', { kind: 'channel', id: 'e' }, { kind: 'category', id: 'K2' }, 'upper', null],
    ['K1 below K2', { kind: 'category', id: 'K1' }, { kind: 'category', id: 'K2' }, 'lower', { kind: 'category', categoryId: 'K1', position: 1 }],
    ['K3 above K1', { kind: 'category', id: 'K3' }, { kind: 'category', id: 'K1' }, 'upper', { kind: 'category', categoryId: 'K3', position: 0 }],
    ['K1 above K2', { kind: 'category', id: 'K1' }, { kind: 'category', id: 'K2' }, 'upper', null],
    ['K1 over f', { kind: 'category', id: 'K1' }, { kind: 'channel', id: 'f' }, 'upper', { kind: 'category', categoryId: 'K1', position: 1 }],
    ['K3 over a', { kind: 'category', id: 'K3' }, { kind: 'channel', id: 'a' }, 'lower', { kind: 'category', categoryId: 'K3', position: 0 }],
    ['K2 over c (unknown category)', { kind: 'category', id: 'K2' }, { kind: 'channel', id: 'c' }, 'lower', { kind: 'category', categoryId: 'K2', position: 0 }],
  ];
  it.each(cases)('%s', (_, dragged, over, half, expected) => {
    const g = fixture();
    const slot = dropSlot(g, dragged, over, half);
    expect(slot && dropMove(g, dragged, slot)).toEqual(expected);
  });

  it('a pending category cannot be dragged', () => {
    const { group, pendingId } = addPendingCategory(fixture(), 'New', 1);
    const slot = dropSlot(group, { kind: 'category', id: pendingId }, { kind: 'category', id: 'K1' }, 'upper');
    expect(slot && dropMove(group, { kind: 'category', id: pendingId }, slot)).toBeNull();
  });

  it('applying a drop gives the layout the user dropped into', () => {
    const g = fixture();
    const dragged: Dragged = { kind: 'channel', id: 'a' };
    const move = dropMove(g, dragged, dropSlot(g, dragged, { kind: 'channel', id: 'e' }, 'upper')!)!;
    expect(layout(applyMove(g, move))).toEqual(['-:bc', 'K1:dae', 'K2:f', 'K3:']);
  });
});

describe('Alt+Up and Alt+Down', () => {
  it.each([
    [{ kind: 'channel', id: 'b' }, 'up', { kind: 'channel', channelId: 'b', categoryId: null, position: 0 }],
    [{ kind: 'channel', id: 'b' }, 'down', { kind: 'channel', channelId: 'b', categoryId: null, position: 2 }],
    [{ kind: 'channel', id: 'a' }, 'up', null],
    [{ kind: 'channel', id: 'c' }, 'down', { kind: 'channel', channelId: 'c', categoryId: 'K1', position: 0 }],
    [{ kind: 'channel', id: 'd' }, 'up', { kind: 'channel', channelId: 'd', categoryId: null, position: 3 }],
    [{ kind: 'channel', id: 'f' }, 'down', { kind: 'channel', channelId: 'f', categoryId: 'K3', position: 0 }],
    [{ kind: 'category', id: 'K1' }, 'up', null],
    [{ kind: 'category', id: 'K1' }, 'down', { kind: 'category', categoryId: 'K1', position: 1 }],
    [{ kind: 'category', id: 'K3' }, 'down', null],
    [{ kind: 'category', id: 'K3' }, 'up', { kind: 'category', categoryId: 'K3', position: 1 }],
  ] as Array<[Dragged, 'up' | 'down', unknown]>)('%j %s', (item, direction, expected) => {
    expect(keyboardMove(fixture(), item, direction)).toEqual(expected);
  });

  it('a channel at the last block edge stays', () => {
    const g = moveChannel(fixture(), 'f', 'K3', 0);
    expect(keyboardMove(g, { kind: 'channel', id: 'f' }, 'down')).toBeNull();
  });
});

describe('members list', () => {
  const m = (over: Partial<Member>): Member => ({
    user_id: 'u2',
    username: 'bob',
    display_name: null,
    avatar_url: null,
    role: 'member',
    joined_at: '',
    is_bot: false,
    ...over,
  });
  it.each([
    ['no names: the id', m({ username: null }), undefined, 'u1', true, { name: 'u2', handle: null, roleText: null, controls: ['adminSwitch', 'kick'] }],
    ['username only', m({}), undefined, 'u1', false, { name: 'bob', handle: null, roleText: 'member', controls: [] }],
    ['display name with username', m({ display_name: 'Bob B' }), undefined, 'u1', false, { name: 'Bob B', handle: 'bob', roleText: 'member', controls: [] }],
    ['alias first', m({ display_name: 'Bob B' }), { display_name: 'Captain', avatar_url: null }, 'u1', true, { name: 'Captain', handle: 'bob', roleText: null, controls: ['adminSwitch', 'resetAlias', 'kick'] }],
    ['alias picture only', m({}), { display_name: null, avatar_url: 'k' }, 'u1', true, { name: 'bob', handle: null, roleText: null, controls: ['adminSwitch', 'resetAlias', 'kick'] }],
    ['a bot for an admin', m({ is_bot: true, role: 'member' }), undefined, 'u1', true, { name: 'bob', handle: null, roleText: null, controls: ['manageBot'] }],
    ['the viewer, an admin', m({ user_id: 'u1', role: 'admin' }), undefined, 'u1', true, { name: 'bob', handle: null, roleText: 'admin', controls: [] }],
    ['a raw role for a non-admin', m({ role: 'owner' }), undefined, 'u1', false, { name: 'bob', handle: null, roleText: 'owner', controls: [] }],
  ] as const)('%s', (_, member, alias, viewer, admin, expected) => {
    const row = memberRow(member, alias, viewer, admin);
    expect({ name: row.name, handle: row.handle, roleText: row.roleText, controls: row.controls }).toEqual(expected);
    expect(row.opensProfile).toBe(member.user_id !== viewer);
  });
});

describe('last-message line', () => {
  const aliases = { s1: { display_name: 'Cap', avatar_url: null } };
  const carriers = new Set(['bridge', 'boss']);
  it.each([
    ['no row', undefined, { key: 'group.noMessages' }],
    ['undecryptable', { conversation_id: 'c', undecryptable: true, content: 'x' }, { key: 'group.undecryptable' }],
    ['alias first', { conversation_id: 'c', sender_id: 's1', sender_username: 'sam', content: 'hi\n there' }, { key: 'group.lastMessage', values: { name: 'Cap', text: 'hi there' } }],
    ['display name', { conversation_id: 'c', sender_id: 's2', sender_display_name: 'Sam', sender_username: 'sam', content: 'yo' }, { key: 'group.lastMessage', values: { name: 'Sam', text: 'yo' } }],
    ['structured content', { conversation_id: 'c', sender_id: 's2', content: '{"text":"x"}' }, null],
    ['forwarded: its original author and source, not the bridge', { conversation_id: 'c', sender_id: 'bridge', sender_username: 'discord-bridge', content: 'hi', origin: { author_name: 'Erin', source: 'discord' } }, { key: 'group.lastMessageFrom', values: { name: 'Erin', source: 'Discord', text: 'hi' } }],
    ['an admin\'s import', { conversation_id: 'c', sender_id: 'boss', sender_username: 'boss', content: 'hi', origin: { author_name: 'Ada', source: 'telegram' } }, { key: 'group.lastMessageFrom', values: { name: 'Ada', source: 'Telegram', text: 'hi' } }],
    ['an origin without a name: the sender', { conversation_id: 'c', sender_id: 'bridge', sender_username: 'sam', content: 'hi', origin: { author_name: ' ', source: 'slack' } }, { key: 'group.lastMessage', values: { name: 'sam', text: 'hi' } }],
    // Stored rows as a hostile member could leave them.
    ['a plain member naming a member', { conversation_id: 'c', sender_id: 's2', sender_username: 'mallory', content: 'hi', origin: { author_name: 'Cap', source: 'discord' } }, { key: 'group.lastMessage', values: { name: 'mallory', text: 'hi' } }],
    ['a plain member as "alice (group owner)"', { conversation_id: 'c', sender_id: 's2', sender_username: 'mallory', content: 'hi', origin: { author_name: 'alice (group owner)', source: 'slack' } }, { key: 'group.lastMessage', values: { name: 'mallory', text: 'hi' } }],
    ['an aliased plain member', { conversation_id: 'c', sender_id: 's1', content: 'hi', origin: { author_name: 'Erin', source: 'matrix' } }, { key: 'group.lastMessage', values: { name: 'Cap', text: 'hi' } }],
    ['a bot naming no known source', { conversation_id: 'c', sender_id: 'bridge', sender_username: 'bridge', content: 'hi', origin: { author_name: 'Cap', source: 'constructor' } }, { key: 'group.lastMessage', values: { name: 'bridge', text: 'hi' } }],
    ['a bot with a source that is no text', { conversation_id: 'c', sender_id: 'bridge', sender_username: 'bridge', content: 'hi', origin: { author_name: 'Cap', source: 7 } }, { key: 'group.lastMessage', values: { name: 'bridge', text: 'hi' } }],
  ] as const)('%s', (_, row, expected) => expect(lastMessageLine(row, aliases, carriers)).toEqual(expected));

  it('lets the admins and the bots of the roster carry origins', () => {
    const member = (user_id: string, role: string, is_bot = false) => ({ user_id, username: null, display_name: null, avatar_url: null, role, joined_at: '', is_bot });
    expect([...originCarriersOf([member('a', 'admin'), member('o', 'owner'), member('m', 'member'), member('b', 'member', true)])].sort()).toEqual(['a', 'b', 'o']);
    expect(originCarriersOf(undefined).size).toBe(0);
  });
});
