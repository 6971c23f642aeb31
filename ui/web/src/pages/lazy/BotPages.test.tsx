import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, typeInto } from '../../auth/screenTesting';
import { deferred, mountPage, settleAll, signIn, unmountPagesAfterEach } from '../../groups/pageTesting';
import { AddHostPage, BotPage } from './BotPages';

beforeAll(prepareDom);

unmountPagesAfterEach();

const GROUP = {
  id: 'G', name: 'Crew', description: '', owner_id: 'U', created_at: '2026-01-01T00:00:00+00:00', current_user_role: 'admin', categories: [],
  channels: [
    { id: 'c1', group_id: 'G', name: 'general', description: null, channel_type: 'text', category_id: null },
    { id: 'c2', group_id: 'G', name: 'random', description: null, channel_type: 'text', category_id: null },
  ],
};
const MANIFEST = { name: 'echo', version: '1.0.0', description: '', triggers: ['commands'], read: { channels: ['*'], history: 5, events: ['created'] }, actions: ['post'], state: { quota: 0 }, egress: ['api.example.org'] };
const GRANTS = { channels: [{ id: 'c1', name: 'general' }], history: 2, events: ['created'], actions: ['post'], egress: ['api.example.org'] };
const VIEW = {
  groupId: 'G', botUserId: 'B', channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], pending: null, running: null, approvalRefusal: null, report: null, latestSeq: 3,
  approved: { seq: 3, development: false, appHash: 'h'.repeat(64), developerKey: null, manifestHash: 'm', source: null, autoUpdate: true, approverUserId: 'U', issuedAt: 1767600000, manifest: MANIFEST, grants: GRANTS },
};
const script = (over: Record<string, unknown> = {}) => ({
  list_user_groups_with_channels: [GROUP],
  list_group_bots: [{ userId: 'B', displayName: 'Echo', username: 'echo-bot', hostCount: 1 }],
  get_bot: { displayName: 'Echo', username: 'echo-bot', hosts: [{ deviceId: 'd1', name: 'host', platform: 'plan9', lastSeenAt: null, createdAt: '2026-03-01T08:00:00Z' }] },
  get_bot_app: VIEW,
  get_group_members: [{ user_id: 'U', username: 'u', display_name: 'Una', role: 'admin', joined_at: '', is_bot: false }],
  list_group_aliases: [],
  approve_bot_app: VIEW,
  ...over,
});

const checkbox = (host: HTMLElement, name: string) => host.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;

describe('the bot page', () => {
  it('saves the access only once it changed, with the approved build and the narrowed grants', async () => {
    signIn('U');
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script());
    await settleAll();
    const save = buttonNamed(page.host, 'Save access') as HTMLButtonElement;
    expect(page.host.querySelector('[data-testid="approved-by"]')?.textContent).toMatch(/^Approved by Una on .+ · Approval 3$/);
    expect(save.disabled).toBe(true);
    await click(checkbox(page.host, 'channel-c2'));
    expect(save.disabled).toBe(false);
    await click(checkbox(page.host, 'channel-c2'));
    expect(save.disabled).toBe(true);
    await click(checkbox(page.host, 'egress-api.example.org'));
    await click(checkbox(page.host, 'autoUpdate'));
    await click(save);
    await settleAll();
    expect(callsOf(page.transport, 'approve_bot_app')).toEqual([
      { input: { groupId: 'G', botUserId: 'B', grants: { ...GRANTS, egress: [] }, development: false, appHash: 'h'.repeat(64), developerKey: null, manifestHash: 'm', autoUpdate: false } },
    ]);
  });

  it('while an update waits, lists what the approved App may do without controls', async () => {
    signIn('U');
    const pending = { appHash: 'p'.repeat(64), manifestHash: 'q', source: null, developerKey: null, manifest: { ...MANIFEST, version: '1.1.0' }, suggestedGrants: GRANTS, changes: [] };
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script({ get_bot_app: { ...VIEW, pending } }));
    await settleAll();
    const held = page.host.querySelector('[data-testid="approved-access"]')!;
    expect([...held.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['#general', 'New messages, and earlier ones from the last 2 days', 'api.example.org']);
    expect(held.querySelectorAll('input')).toHaveLength(0);
    expect(buttonNamed(page.host, 'Save access')).toBeFalsy();
    expect(page.host.querySelector('[data-testid="what-changed"]')?.textContent).toContain('It asks for nothing new.');
  });

  it('names a host called "host" as unnamed and leaves out a platform it does not know', async () => {
    signIn('U');
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script());
    await settleAll();
    const row = page.host.querySelector('[data-host="d1"]')!;
    expect(row.querySelector('bdi')?.textContent).toBe('Unnamed host');
    expect(row.textContent).toContain('Not seen yet');
    expect(row.textContent).not.toContain('·');
  });

  it('says the bot no longer exists when the group no longer lists it', async () => {
    signIn('U');
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script({ list_group_bots: [] }));
    await settleAll();
    expect(page.host.querySelector('[data-testid="page-message"]')?.textContent).toBe('This bot no longer exists.');
    expect(page.host.querySelector('[data-testid="bot-page"]')).toBeNull();
  });
});

describe('adding a host', () => {
  it.each([
    ['the approved App', VIEW, './echo add-host --bot B'],
    ['no approved App', { ...VIEW, approved: null }, 'venlox-bot add-host --bot B --artifact <App>'],
  ])('with %s shows the command to run', async (_, view, command) => {
    signIn('U');
    const page = await mountPage(() => <AddHostPage title="Add a host" />, '/groups/$groupId/bots/$botId/add-host', '/groups/G/bots/B/add-host', script({ get_bot_app: view }));
    await settleAll();
    expect(page.host.querySelector('.bot-copy-line code')?.textContent).toBe(command);
  });

  it('shows no command while the App view is still being read', async () => {
    signIn('U');
    const answer = deferred();
    const page = await mountPage(() => <AddHostPage title="Add a host" />, '/groups/$groupId/bots/$botId/add-host', '/groups/G/bots/B/add-host', script({ get_bot_app: () => answer.promise }));
    await settleAll();
    expect(page.host.querySelector('input[name="code"]')).not.toBeNull();
    expect(page.host.querySelector('.bot-copy-line')).toBeNull();
    answer.resolve(VIEW);
    await settleAll();
    expect(page.host.querySelector('.bot-copy-line code')?.textContent).toBe('./echo add-host --bot B');
  });

  it('keeps the code only after a success; a refused one is cleared with its text', async () => {
    signIn('U');
    const page = await mountPage(() => <AddHostPage title="Add a host" />, '/groups/$groupId/bots/$botId/add-host', '/groups/G/bots/B/add-host', script({ add_bot_host: { fail: 'pairing_request_expired: the pairing request has expired' } }));
    await settleAll();
    const code = page.host.querySelector<HTMLInputElement>('input[name="code"]')!;
    typeInto(code, 'k7mq2x9p');
    await settleAll(1);
    await click(buttonNamed(page.host, 'Add host'));
    await settleAll();
    expect(callsOf(page.transport, 'add_bot_host')).toEqual([{ botUserId: 'B', code: 'K7MQ2X9P' }]);
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('That code has expired. Run the command again for a new one.');
    expect(page.host.querySelector<HTMLInputElement>('input[name="code"]')!.value).toBe('');
    expect(page.path()).toBe('/groups/G/bots/B/add-host');
  });
});
