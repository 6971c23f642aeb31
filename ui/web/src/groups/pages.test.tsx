import { observer } from 'mobx-react-lite';
import { act } from 'react';
import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, pressKey, typeInto } from '../auth/screenTesting';
import { ChannelTree } from '../layout/ChannelTree';
import { CreateGroupPage, FindGroupPage, GroupPage, GroupsListPage, LeaveGroupPage, MembersPage, RenameGroupPage } from '../pages/lazy/GroupPages';
import { ChannelPage, NewChannelPage, RenameChannelPage } from '../pages/lazy/ChannelPages';
import { useGroupsWithChannels } from '../queries';
import { appStore } from '../state/appStore';
import { deferred, mountPage, settleAll, signIn, unmountPagesAfterEach } from './pageTesting';

beforeAll(prepareDom);

unmountPagesAfterEach();

const rawGroup = (role: 'admin' | 'member') => ({
  id: 'G',
  name: 'Crew',
  description: 'The crew',
  owner_id: 'U',
  created_at: '2026-01-01T00:00:00+00:00',
  current_user_role: role,
  channels: [
    { id: 'a', group_id: 'G', name: 'General', description: null, channel_type: 'text', category_id: null },
    { id: 'd', group_id: 'G', name: 'Design', description: null, channel_type: 'text', category_id: 'K1' },
    { id: 'e', group_id: 'G', name: 'Eng', description: null, channel_type: 'text', category_id: 'K1' },
    { id: 'f', group_id: 'G', name: 'Frontend', description: null, channel_type: 'text', category_id: 'K1' },
  ],
  categories: [{ id: 'K1', group_id: 'G', name: 'Work' }],
});

// The first listing answers; later re-reads never do, so what the page shows after a failure
// is its own restore, not a fresh answer.
const listingOnce = (role: 'admin' | 'member') => {
  let asked = 0;
  return () => (asked++ === 0 ? [rawGroup(role)] : new Promise(() => {}));
};

describe('the groups list', () => {
  it('offers creating, finding and importing a group before the groups, and opens the import page', async () => {
    signIn();
    const page = await mountPage(GroupsListPage, '/groups', '/groups', { list_user_groups_with_channels: [rawGroup('member')], get_unread_counts: {} });
    const entries = [...page.host.querySelectorAll('[role="menuitem"]')];
    expect(entries.map((e) => e.querySelector('.kb-menu-label')?.textContent)).toEqual(['Create Group', 'Find Group', 'Import from another app', 'Crew']);
    await click(entries[2]);
    await settleAll();
    expect(page.path()).toBe('/groups/import');
  });
});

describe('the group page', () => {
  const labels = (host: HTMLElement) => [...host.querySelectorAll('[role="menuitem"] .kb-menu-label')].map((l) => l.textContent);
  const groupPage = async (role: 'admin' | 'member', available: unknown) => {
    signIn();
    // The cache's own retries are on, so a failed availability check asked once is the page's doing.
    const page = await mountPage(GroupPage, '/groups/$groupId', '/groups/G', { list_user_groups_with_channels: [rawGroup(role)], discord_bridge_available: available }, { retry: 2, retryDelay: 0 });
    await settleAll(10);
    return page;
  };

  it.each([
    ['an admin', 'admin', true, ['Members', 'Invite people', 'New channel', 'Join requests', 'Your Discord messages', 'Custom emoji', 'Rename group', 'Bots', 'Bring in a Discord server', 'Leave group']],
    ['a member', 'member', true, ['Members', 'Your Discord messages', 'Custom emoji', 'Leave group']],
    ['an admin without the bridge', 'admin', false, ['Members', 'Invite people', 'New channel', 'Join requests', 'Custom emoji', 'Rename group', 'Bots', 'Leave group']],
  ] as const)('offers %s its entries', async (_, role, available, entries) => {
    const page = await groupPage(role, available);
    expect(labels(page.host).slice(4)).toEqual(entries);
    expect(callsOf(page.transport, 'discord_bridge_available')).toEqual([{}]);
  });

  it('asks once whether the bridge is there, and shows no Discord entry when that fails', async () => {
    const page = await groupPage('admin', { fail: 'relay down' });
    expect(labels(page.host)).not.toContain('Bring in a Discord server');
    expect(labels(page.host)).not.toContain('Your Discord messages');
    expect(callsOf(page.transport, 'discord_bridge_available')).toHaveLength(1);
    await click([...page.host.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent?.includes('Custom emoji')));
    await settleAll();
    expect(page.path()).toBe('/groups/G/emoji');
  });

  it('leads to the Discord pages', async () => {
    const page = await groupPage('admin', true);
    const entry = (label: string) => [...page.host.querySelectorAll('[role="menuitem"]')].find((m) => m.querySelector('.kb-menu-label')?.textContent === label);
    await click(entry('Bring in a Discord server'));
    await settleAll();
    expect(page.path()).toBe('/groups/G/discord');
  });
});

const input = (host: HTMLElement, name: string) => host.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
const submit = async (host: HTMLElement, label: string) => {
  await click(buttonNamed(host, label));
  await settleAll();
};

describe('create group', () => {
  it.each([
    ['a name of only punctuation', '!?!', '', 'Slug must contain at least one letter or number'],
    ['a blank name', '   ', 'ops', 'Name is required'],
  ])('%s is refused before anything is sent', async (_, name, slug, message) => {
    signIn();
    const page = await mountPage(CreateGroupPage, '/groups/new', '/groups/new', { list_user_groups_with_channels: [] });
    typeInto(input(page.host, 'name'), name);
    if (slug) typeInto(input(page.host, 'slug'), slug);
    await submit(page.host, 'Create Group');
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe(message);
    expect(callsOf(page.transport, 'create_group')).toEqual([]);
  });

  it('sends trimmed values without the slug and opens the new group in place of the form', async () => {
    signIn();
    const page = await mountPage(CreateGroupPage, '/groups/new', '/groups/new', {
      list_user_groups_with_channels: [],
      create_group: { id: 'NEW', name: 'Crew', description: null, owner_id: 'U', created_at: 'x' },
    });
    typeInto(input(page.host, 'name'), '  Crew Deck ');
    expect(input(page.host, 'slug').value).toBe('crew-deck');
    typeInto(input(page.host, 'slug'), 'MyCrew');
    expect(input(page.host, 'slug').value).toBe('mycrew');
    await click(input(page.host, 'defaultText'));
    await submit(page.host, 'Create Group');
    expect(callsOf(page.transport, 'create_group')).toEqual([
      { name: 'Crew Deck', description: null, ownerId: 'U', createDefaultTextChannel: true, createDefaultVoiceChannel: false },
    ]);
    expect(page.path()).toBe('/groups/NEW');
    expect(appStore.selectedGroupId).toBe('NEW');
    expect(appStore.groups.find((g) => g.id === 'NEW')?.slug).toBe('mycrew');
  });

  it('keeps the input and shows the error text on failure', async () => {
    signIn();
    const page = await mountPage(CreateGroupPage, '/groups/new', '/groups/new', {
      list_user_groups_with_channels: [],
      create_group: { fail: 'group limit reached' },
    });
    typeInto(input(page.host, 'name'), 'Crew');
    await submit(page.host, 'Create Group');
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('group limit reached');
    expect(input(page.host, 'name').value).toBe('Crew');
    expect(page.path()).toBe('/groups/new');
  });
});

describe('rename group', () => {
  it.each([
    ['no change', 'Crew', null],
    ['spaces only', '  Crew  ', null],
    ['a new name', 'Deck', { groupId: 'G', requesterId: 'U', name: 'Deck', description: null, iconUrl: null }],
  ])('%s', async (_, name, sent) => {
    signIn();
    const page = await mountPage(RenameGroupPage, '/groups/$groupId/rename', '/groups/G/rename', {
      list_user_groups_with_channels: [rawGroup('admin')],
      update_group: null,
    });
    expect(input(page.host, 'name').value).toBe('Crew');
    typeInto(input(page.host, 'name'), name);
    await submit(page.host, 'Save');
    expect(callsOf(page.transport, 'update_group')).toEqual(sent ? [sent] : []);
    expect(page.path()).toBe('/groups/G');
  });

  it('shows a non-admin the current values and no form', async () => {
    signIn();
    const page = await mountPage(RenameGroupPage, '/groups/$groupId/rename', '/groups/G/rename', { list_user_groups_with_channels: [rawGroup('member')] });
    expect(page.host.textContent).toContain("You don't have admin permissions for this group.");
    expect(page.host.textContent).toContain('The crew');
    expect(page.host.querySelector('form')).toBeNull();
  });
});

describe('members', () => {
  const members = [
    { user_id: 'U', username: 'me', display_name: null, avatar_url: null, role: 'admin', joined_at: '', is_bot: false },
    { user_id: 'B', username: 'bob', display_name: 'Bob B', avatar_url: null, role: 'member', joined_at: '', is_bot: false },
    { user_id: 'C', username: null, display_name: null, avatar_url: null, role: 'admin', joined_at: '', is_bot: false },
  ];
  const script = (role: 'admin' | 'member') => ({
    list_user_groups_with_channels: [rawGroup(role)],
    get_group_members: members,
    list_group_aliases: [{ group_id: 'G', user_id: 'C', display_name: 'Cap', avatar_url: null }],
    list_group_invites: { fail: 'list_group_invites: not available in this build yet' },
    set_member_role: null,
  });

  it('a non-admin sees every role and no controls', async () => {
    signIn();
    const page = await mountPage(MembersPage, '/groups/$groupId/members', '/groups/G/members', script('member'));
    const rows = [...page.host.querySelectorAll('.kb-list-row')];
    expect(rows.map((r) => r.querySelector('.group-member')?.textContent)).toEqual(['me (you)', 'Bob B @bob', 'Cap']);
    expect(rows.map((r) => r.querySelector('.group-role')?.textContent)).toEqual(['admin', 'member', 'admin']);
    expect(page.host.querySelectorAll('.kb-list-controls').length).toBe(0);
    // The invites list is not in this build: its text shows, and no invitee is made up.
    expect(page.host.querySelector('[data-testid="invited"]')?.textContent).toContain('not available');
  });

  it('an admin gets the switch, alias reset and kick for others, and the switch sends the opposite role', async () => {
    signIn();
    const page = await mountPage(MembersPage, '/groups/$groupId/members', '/groups/G/members', script('admin'));
    const rows = [...page.host.querySelectorAll('.kb-list-row')];
    expect(rows[0].querySelector('.group-role')?.textContent).toBe('admin');
    expect([...rows[1].querySelectorAll('.kb-list-controls button')].map((b) => b.textContent)).toEqual(['Kick']);
    expect([...rows[2].querySelectorAll('.kb-list-controls button')].map((b) => b.textContent)).toEqual(['Reset alias', 'Kick']);
    await click(rows[2].querySelector('input[role="switch"]'));
    await settleAll();
    expect(callsOf(page.transport, 'set_member_role')).toEqual([{ groupId: 'G', userId: 'C', role: 'member', requesterId: 'U' }]);
  });
});

describe('new channel', () => {
  it('refuses a name whose slug a channel of the group already has, before sending', async () => {
    signIn();
    appStore.selectGroup('G');
    const page = await mountPage(NewChannelPage, '/groups/$groupId/channels/new', '/groups/G/channels/new', {
      list_user_groups_with_channels: [rawGroup('admin')],
      create_channel: { id: 'N', group_id: 'G', name: 'x', channel_type: 'text' },
    });
    typeInto(input(page.host, 'name'), 'general!');
    await submit(page.host, 'Create Channel');
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('A channel named "general" already exists');
    expect(callsOf(page.transport, 'create_channel')).toEqual([]);
  });

  it('creates a voice channel in the preselected category and opens the group page', async () => {
    signIn();
    appStore.selectGroup('G');
    appStore.setNewChannelCategoryId('K1');
    const page = await mountPage(NewChannelPage, '/groups/$groupId/channels/new', '/groups/G/channels/new', {
      list_user_groups_with_channels: [rawGroup('admin')],
      create_channel: { id: 'N', group_id: 'G', name: 'Standup', channel_type: 'voice' },
    });
    expect(page.host.textContent).toContain('It goes at the bottom of Work.');
    typeInto(input(page.host, 'name'), ' Standup ');
    await click(input(page.host, 'voice'));
    await submit(page.host, 'Create Channel');
    expect(callsOf(page.transport, 'create_channel')).toEqual([
      { groupId: 'G', name: 'Standup', description: null, channelType: 'voice', creatorId: 'U', categoryId: 'K1' },
    ]);
    expect(page.path()).toBe('/groups/G');
  });
});

describe('channel page', () => {
  it('mute changes at once and goes back when the command fails', async () => {
    signIn();
    const answer = deferred();
    const page = await mountPage(ChannelPage, '/groups/$groupId/channels/$channelId', '/groups/G/channels/a', {
      list_user_groups_with_channels: [rawGroup('admin')],
      list_muted_channels: (() => {
        let asked = 0;
        return () => (asked++ === 0 ? [] : new Promise(() => {}));
      })(),
      mark_conversation_read: null,
      set_channel_muted: () => answer.promise,
    });
    await click(buttonNamed(page.host, 'Mute channel'));
    await settleAll();
    expect(buttonNamed(page.host, 'Unmute channel')?.getAttribute('aria-pressed')).toBe('true');
    expect(callsOf(page.transport, 'set_channel_muted')).toEqual([{ userId: 'U', channelId: 'a', muted: true }]);
    answer.reject('ds_post /v1/channel-mutes/set 503 Service Unavailable: down');
    await settleAll();
    expect(buttonNamed(page.host, 'Mute channel')?.getAttribute('aria-pressed')).toBe('false');
  });
});

describe('channel tree', () => {
  const Tree = observer(function Tree() {
    const group = useGroupsWithChannels(appStore.currentUser?.id).data?.[0];
    return group ? <ChannelTree group={group} pathname="/" muted={new Set(['e'])} newCategoryOpen={false} onCloseNewCategory={() => {}} /> : null;
  });
  const order = (host: HTMLElement) => [...host.querySelectorAll<HTMLElement>('[data-tree-row]')].map((r) => r.dataset.id);

  it('deleting a category shows its channels at the end of the uncategorised block at once, and restores on failure', async () => {
    signIn();
    const answer = deferred();
    const page = await mountPage(Tree, '/', '/', {
      list_user_groups_with_channels: listingOnce('admin'),
      delete_channel_category: () => answer.promise,
    });
    expect(order(page.host)).toEqual(['a', 'K1', 'd', 'e', 'f']);
    expect(page.host.querySelector('[data-id="e"]')?.textContent).toContain('Muted');
    await click(page.host.querySelector('[aria-label="Options for Work"]'));
    await click(buttonNamed(page.host, 'Delete category'));
    expect(page.host.querySelector('[data-testid="delete-category"]')?.textContent).toContain('Its 3 channels move to the top of the group.');
    await click(buttonNamed(page.host, 'Delete'));
    await settleAll();
    expect(order(page.host)).toEqual(['a', 'd', 'e', 'f']);
    expect(callsOf(page.transport, 'delete_channel_category')).toEqual([{ groupId: 'G', categoryId: 'K1', requesterId: 'U' }]);
    answer.reject('forbidden');
    await settleAll();
    expect(order(page.host)).toEqual(['a', 'K1', 'd', 'e', 'f']);
    expect(page.host.querySelector('[data-testid="tree-error"]')?.textContent).toBe("Couldn't delete the category.");
  });

  it('Alt+Up on the first channel of a category sends it to the end of the block above; a failure puts it back', async () => {
    signIn();
    const page = await mountPage(Tree, '/', '/', {
      list_user_groups_with_channels: listingOnce('admin'),
      move_channel: { fail: 'ds_post /v1/channels/move 403 Forbidden: no' },
    });
    pressKey(page.host.querySelector('[data-id="d"]')!, 'ArrowUp');
    expect(callsOf(page.transport, 'move_channel')).toEqual([]);
    const row = page.host.querySelector('[data-id="d"]')!;
    row.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', altKey: true, bubbles: true }));
    await settleAll();
    expect(callsOf(page.transport, 'move_channel')).toEqual([{ groupId: 'G', channelId: 'd', categoryId: null, position: 1, requesterId: 'U' }]);
    expect(order(page.host)).toEqual(['a', 'K1', 'd', 'e', 'f']);
    expect(page.host.querySelector('[data-testid="tree-error"]')?.textContent).toBe("Couldn't move it. The list is back as it was.");
  });

  it('a drag drops where the pointer was let go, though the tree has not drawn the last moves yet', async () => {
    signIn();
    const page = await mountPage(Tree, '/', '/', { list_user_groups_with_channels: listingOnce('admin'), move_channel: null });
    const rows = () => [...page.host.querySelectorAll<HTMLElement>('[data-tree-row]')];
    // The test document lays nothing out: row n covers y from 20n to 20n + 20, and every point
    // is in the lower half of its row.
    document.elementFromPoint = (_x: number, y: number) => rows()[Math.floor(y / 20)] ?? null;
    const pointer = (type: string, y: number) => new MouseEvent(type, { clientX: 5, clientY: y, button: 0, bubbles: true });
    try {
      act(() => void rows()[0].dispatchEvent(pointer('pointerdown', 5)));
      // A busy page takes the queued moves and the release before it draws again.
      window.dispatchEvent(pointer('pointermove', 30));
      window.dispatchEvent(pointer('pointermove', 90));
      window.dispatchEvent(pointer('pointerup', 90));
      await settleAll();
    } finally {
      delete (document as { elementFromPoint?: unknown }).elementFromPoint;
    }
    expect(callsOf(page.transport, 'move_channel')).toEqual([{ groupId: 'G', channelId: 'a', categoryId: 'K1', position: 3, requesterId: 'U' }]);
    expect(order(page.host)).toEqual(['K1', 'd', 'e', 'f', 'a']);
  });

  it('a member gets no arrangement: Alt+Down sends nothing and no category options show', async () => {
    signIn();
    const page = await mountPage(Tree, '/', '/', { list_user_groups_with_channels: listingOnce('member'), move_channel: null });
    page.host.querySelector('[data-id="a"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true }));
    await settleAll();
    expect(callsOf(page.transport, 'move_channel')).toEqual([]);
    expect(page.host.querySelector('[aria-label="Options for Work"]')).toBeNull();
  });
});

describe('rename channel', () => {
  it.each([
    ['no change', 'General', '', null, '/groups/G/channels/a'],
    ['a new description', 'General', 'Talk here', { channelId: 'a', requesterId: 'U', name: null, description: 'Talk here' }, '/groups/G/channels/a'],
  ])('%s', async (_, name, description, sent, after) => {
    signIn();
    const page = await mountPage(RenameChannelPage, '/groups/$groupId/channels/$channelId/rename', '/groups/G/channels/a/rename', {
      list_user_groups_with_channels: [rawGroup('admin')],
      update_channel: null,
    });
    typeInto(input(page.host, 'name'), name);
    const area = page.host.querySelector<HTMLTextAreaElement>('textarea[name="description"]')!;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
    act(() => {
      setter.call(area, description);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await submit(page.host, 'Save');
    expect(callsOf(page.transport, 'update_channel')).toEqual(sent ? [sent] : []);
    expect(page.path()).toBe(after);
  });
});

describe('leave group', () => {
  it('success clears the selection and opens home; a failure stays with its message', async () => {
    signIn();
    appStore.selectGroup('G');
    appStore.selectChannel('a');
    const page = await mountPage(LeaveGroupPage, '/groups/$groupId/leave', '/groups/G/leave', {
      list_user_groups_with_channels: [rawGroup('member')],
      leave_group: { sequence: [{ fail: 'ds_post /v1/groups/leave 404 Not Found: gone' }, null] },
    });
    expect(page.host.querySelector('strong')?.textContent).toBe('Crew');
    await submit(page.host, 'Yes, leave');
    expect(page.path()).toBe('/groups/G/leave');
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).not.toBe('');
    expect(appStore.selectedGroupId).toBe('G');
    await submit(page.host, 'Yes, leave');
    expect(callsOf(page.transport, 'leave_group')).toEqual([
      { groupId: 'G', userId: 'U' },
      { groupId: 'G', userId: 'U' },
    ]);
    expect(page.path()).toBe('/');
    expect([appStore.selectedGroupId, appStore.selectedChannelId]).toEqual([null, null]);
  });
});

describe('find group', () => {
  it.each([
    ['a group the user is in offers Go to Group and no request', 'G', null, 'Go to Group', null],
    ['a pending request says so', 'X', { status: 'pending' }, null, 'Request pending — a group admin will review it shortly.'],
    ['a declined request offers Try Again', 'X', { status: 'rejected' }, 'Try Again', 'Your request was declined.'],
    ['no request offers Request Access', 'X', null, 'Request Access', null],
  ])('%s', async (_, id, mine, button, text) => {
    signIn();
    const page = await mountPage(FindGroupPage, '/groups/search', '/groups/search', {
      list_user_groups_with_channels: [rawGroup('member')],
      search_group_by_slug: { id, name: 'Crew Deck', description: 'd' },
      get_my_join_request: mine,
    });
    typeInto(input(page.host, 'slug'), '  crew-deck ');
    await submit(page.host, 'Search');
    expect(callsOf(page.transport, 'search_group_by_slug')).toEqual([{ slug: 'crew-deck' }]);
    const found = page.host.querySelector<HTMLElement>('[data-testid="found-group"]')!;
    expect(found.textContent).toContain('/g/crew-deck');
    const buttons = [...found.querySelectorAll('button')].map((b) => b.textContent);
    expect(buttons).toEqual(button ? [button] : []);
    if (text) expect(found.textContent).toContain(text);
    expect(callsOf(page.transport, 'get_my_join_request').length).toBe(id === 'G' ? 0 : 1);
  });
});

describe('deleting a channel', () => {
  it('the bar stands in until confirmed; a failure keeps it, success opens the group page', async () => {
    signIn();
    const page = await mountPage(ChannelPage, '/groups/$groupId/channels/$channelId', '/groups/G/channels/a', {
      list_user_groups_with_channels: [rawGroup('admin')],
      list_muted_channels: [],
      mark_conversation_read: null,
      delete_channel: { sequence: [{ fail: 'forbidden' }, null] },
    });
    const bar = () => page.host.querySelector('[data-testid="delete-channel-bar"]');
    await click(buttonNamed(page.host, 'Delete channel'));
    expect(bar()?.textContent).toContain('This channel and all of its messages will be permanently deleted.');
    expect(buttonNamed(page.host, 'Rename channel')).toBeNull();
    pressKey(document.body, 'Escape');
    expect(bar()).toBeNull();
    await click(buttonNamed(page.host, 'Delete channel'));
    await submit(page.host, 'Delete');
    expect(bar()).not.toBeNull();
    await submit(page.host, 'Delete');
    expect(callsOf(page.transport, 'delete_channel')).toEqual([
      { channelId: 'a', requesterId: 'U' },
      { channelId: 'a', requesterId: 'U' },
    ]);
    expect(page.path()).toBe('/groups/G');
    expect(appStore.pendingDeleteChannelId).toBeNull();
  });
});
