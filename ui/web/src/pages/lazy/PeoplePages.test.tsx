import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { callsOf, click, prepareDom, typeInto } from '../../auth/screenTesting';
import { deferred, mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { AccountHubPage, AliasPage, profileHeadline, UserProfilePage } from './PeoplePages';

beforeAll(prepareDom);

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const menuItem = (host: HTMLElement, label: string) =>
  [...host.querySelectorAll<HTMLElement>('[role="menuitem"]')].find((el) => el.textContent?.includes(label)) ?? null;
const menuLabels = (host: HTMLElement) => [...host.querySelectorAll<HTMLElement>('[role="menuitem"] .kb-menu-label')].map((el) => el.textContent ?? '');

describe('profile headlines', () => {
  it('prefers the alias, then the display name, then the handle', () => {
    const cases: Array<[Parameters<typeof profileHeadline>, string]> = [
      [[{ id: 'u', username: 'eve', preferred_name: 'Eve' }, 'Eve in Lab', 'User'], 'Eve in Lab'],
      [[{ id: 'u', username: 'eve', preferred_name: 'Eve' }, null, 'User'], 'Eve'],
      [[{ id: 'u', username: 'eve', preferred_name: '' }, null, 'User'], '@eve'],
      [[{ id: 'u' }, null, 'User'], 'User'],
      [[null, null, 'Profile'], 'Profile'],
    ];
    for (const [args, shown] of cases) expect(profileHeadline(...args)).toBe(shown);
  });
});

describe('the account hub', () => {
  it('shows the display name with the handle under it and leads to every destination', async () => {
    signIn('u1');
    page = await mountPage(() => <AccountHubPage title="Account" />, '/settings', '/settings', {
      get_user_profile: { id: 'u1', username: 'ada', preferred_name: 'Ada', avatar_url: null },
    });
    expect(page.host.querySelector('[data-testid="hub-name"]')?.textContent).toBe('Ada');
    expect(page.host.textContent).toContain('@ada');
    const cases: Array<[string, string]> = [
      ['Saved messages', '/saved'], ['Profile', '/user'], ['Security', '/security'], ['Preferences', '/preferences'],
      ['Language', '/preferences/language'], ['Voice & video', '/voice-settings'], ['Key bindings', '/shortcuts'],
      ['Diagnostics', '/diagnostics'], ['Open-source licenses', '/open-source'],
    ];
    for (const [label, to] of cases) {
      await (page.router as unknown as { navigate(o: { to: string }): Promise<void> }).navigate({ to: '/settings' });
      await settleAll();
      await click(menuItem(page.host, label));
      await settleAll();
      expect(page.path(), label).toBe(to);
    }
  });

  it('draws the handle\u2019s first letter, not the "@", when there is no display name', async () => {
    const cases: Array<[string, string, string]> = [
      ['', '@ada', 'A'],
      ['Zoë', 'Zoë', 'Z'],
    ];
    for (const [preferred, headline, letter] of cases) {
      signIn('u1');
      page = await mountPage(() => <AccountHubPage title="Account" />, '/settings', '/settings', {
        get_user_profile: { id: 'u1', username: 'ada', preferred_name: preferred, avatar_url: null },
      });
      expect(page.host.querySelector('[data-testid="hub-name"]')?.textContent).toBe(headline);
      expect(page.host.querySelector('[data-testid="hub-header"] .avatar-initial')?.textContent).toBe(letter);
      page.unmount();
      page = null;
    }
  });
});

describe('another user\u2019s profile', () => {
  const open = async (script: Record<string, unknown>, at = '/user/u2') => {
    signIn('u1');
    page = await mountPage(() => <UserProfilePage title="Profile" />, '/user/$userId', at, script);
    return page;
  };

  it('starts a direct message through the handle lookup and shows the audit failure line', async () => {
    await open({
      get_user_profile: { id: 'u2', username: 'eve', preferred_name: 'Eve', avatar_url: null, is_bot: false },
      audit_peer_account_key: { fail: 'audit_peer_account_key is not available in this build yet' },
      search_user_by_username: { id: 'u2', username: 'eve' },
      create_dm_channel: { id: 'dm-7' },
    });
    expect(page!.host.querySelector('[data-testid="profile-headline"]')?.textContent).toBe('Eve');
    expect(page!.host.querySelector('[data-testid="audit-line"]')?.textContent).toBe('Verification unavailable');
    expect(menuLabels(page!.host)).toEqual(['Send Message', 'Block', 'Report', 'Go back']);
    await click(menuItem(page!.host, 'Send Message'));
    await settleAll();
    expect(callsOf(page!.transport, 'search_user_by_username')).toEqual([{ username: 'eve' }]);
    expect(callsOf(page!.transport, 'create_dm_channel')).toEqual([{ creatorId: 'u1', memberIds: ['u2'] }]);
    expect(page!.path()).toBe('/dms/dm-7');
  });

  it('blocks and goes to the direct messages, reports on its own page, and offers only Go back on one\u2019s own', async () => {
    const script = {
      get_user_profile: { id: 'u2', username: 'eve', preferred_name: null },
      audit_peer_account_key: { fail: 'not available' },
      block_user: null,
    };
    await open(script);
    expect(page!.host.querySelector('[data-testid="profile-headline"]')?.textContent).toBe('@eve');
    await click(menuItem(page!.host, 'Block'));
    await settleAll();
    expect(callsOf(page!.transport, 'block_user')).toEqual([{ blockerId: 'u1', blockedId: 'u2' }]);
    expect(page!.path()).toBe('/dms');
    page!.unmount();

    await open(script);
    await click(menuItem(page!.host, 'Report'));
    await settleAll();
    expect(page!.path()).toBe('/report/u2');
    page!.unmount();

    await open({ get_user_profile: { id: 'u1', username: 'ada' } }, '/user/u1');
    expect(menuLabels(page!.host)).toEqual(['Go back']);
    expect(callsOf(page!.transport, 'audit_peer_account_key')).toEqual([]);
    page!.unmount();

    const verdicts: Array<[unknown, string]> = [
      [{ status: 'ok', detail: 'd' }, 'Key publicly verified'],
      [
        { status: 'alarm', reason: { kind: 'peer_key_absent' }, detail: 'd' },
        'Key verification failed · The key you have for this person is missing from the published log: the server showed you a key it never published.',
      ],
    ];
    for (const [answer, line] of verdicts) {
      await open({ get_user_profile: { id: 'u2', username: 'eve' }, audit_peer_account_key: answer });
      expect(page!.host.querySelector('[data-testid="audit-line"]')?.textContent).toBe(line);
      page!.unmount();
    }

    await open({ get_user_profile: null, audit_peer_account_key: { fail: 'x' } }, '/user/nobody');
    expect(page!.host.querySelector('[data-testid="user-not-found"]')?.textContent).toBe('User not found');
  });
});

describe('the group alias page', () => {
  const open = async (aliases: unknown[], extra: Record<string, unknown> = {}) => {
    signIn('u1');
    page = await mountPage(() => <AliasPage title="Alias" />, '/user/aliases/$groupId', '/user/aliases/g1', {
      get_user_profile: { id: 'u1', username: 'ada', preferred_name: 'Ada' },
      list_user_groups_with_channels: [{ id: 'g1', name: 'Lab', channels: [] }],
      list_my_aliases: aliases,
      set_group_alias: null,
      reset_group_alias: null,
      ...extra,
    });
    return page;
  };
  const nameInput = () => page!.host.querySelector<HTMLInputElement>('[data-testid="alias-page"] label input')!;
  const press = async (label: string) => {
    const button = [...page!.host.querySelectorAll('button')].find((b) => b.textContent === label);
    await click(button);
    await settleAll();
  };
  const message = () => page!.host.querySelector('[data-testid="alias-message"]')?.textContent;

  it('keeps a name typed before the current alias arrived', async () => {
    const aliases = deferred<unknown[]>();
    await open([], { list_my_aliases: () => aliases.promise });
    const typed = 'Ada the Second';
    for (let i = 1; i <= typed.length; i++) typeInto(nameInput(), typed.slice(0, i));
    aliases.resolve([{ group_id: 'g1', display_name: 'Ada in Lab', avatar_url: null }]);
    await settleAll();
    expect(nameInput().value).toBe(typed);
  });

  it('fills the current alias, saves nothing when nothing changed, and refuses a name that breaks the rule', async () => {
    await open([{ group_id: 'g1', display_name: 'Ada in Lab', avatar_url: null }]);
    expect(nameInput().value).toBe('Ada in Lab');
    await press('Save');
    expect(message()).toBe('Saved');
    expect(callsOf(page!.transport, 'set_group_alias')).toEqual([]);

    typeInto(nameInput(), 'x'.repeat(101));
    await press('Save');
    expect(message()).toBe('Use up to 100 characters, without < or >.');
    typeInto(nameInput(), '<script>');
    await press('Save');
    expect(callsOf(page!.transport, 'set_group_alias')).toEqual([]);

    typeInto(nameInput(), '  Dr Ada ');
    await press('Save');
    expect(callsOf(page!.transport, 'set_group_alias')).toEqual([{ userId: 'u1', groupId: 'g1', displayName: 'Dr Ada' }]);
  });

  it('goes back to the main profile for the group', async () => {
    await open([{ group_id: 'g1', display_name: 'Ada in Lab' }]);
    await press('Use my main profile');
    expect(callsOf(page!.transport, 'reset_group_alias')).toEqual([{ groupId: 'g1', userId: 'u1', requesterId: 'u1' }]);
    expect(nameInput().value).toBe('');
    expect(message()).toBe('Saved');
  });
});
