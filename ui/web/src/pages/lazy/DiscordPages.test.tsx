import { act } from 'react';
import { beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { deferred, mountPage, settleAll, signIn, type MountedPage, unmountPagesAfterEach } from '../../groups/pageTesting';
import { DiscordBridgePage, DiscordClaimsPage, WAITING_INGEST_EVERY_MS } from './DiscordPages';

beforeAll(prepareDom);

unmountPagesAfterEach();

const group = (role: 'admin' | 'member') => ({
  id: 'G', name: 'Crew', description: '', owner_id: 'U', created_at: '2026-01-01T00:00:00+00:00', current_user_role: role, categories: [],
  channels: [
    { id: 'c1', group_id: 'G', name: 'general', description: null, channel_type: 'text', category_id: null },
    { id: 'c2', group_id: 'G', name: 'random', description: null, channel_type: 'text', category_id: null },
  ],
});
const BOT = { userId: 'B', channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }] };
const URL_1 = 'https://discord.com/oauth2/authorize?client_id=1&state=B.L1';
const session = (state: string, over: Record<string, unknown> = {}) => ({
  state, channelId: 'c2', commandMessageId: 'm1', authorizeUrl: state === 'waiting_for_bot' ? null : URL_1, linkId: state === 'waiting_for_bot' ? null : 'L1', guildName: null, ...over,
});
const PREVIEW = {
  status: 'ready',
  guild: { id: '4200', name: 'Crew HQ' },
  channels: [
    { discordChannelId: '4211', name: 'general', category: 'Info', selected: true, venloxChannelId: 'c1', privateOnDiscord: false },
    { discordChannelId: '4221', name: 'staff', category: null, selected: false, venloxChannelId: null, privateOnDiscord: true },
    { discordChannelId: '4212', name: 'news', category: 'Info', selected: true, venloxChannelId: null, privateOnDiscord: false },
  ],
  backfill: { mode: 'all', sinceMs: null },
};
const script = (over: Script = {}, role: 'admin' | 'member' = 'admin'): Script => ({
  list_user_groups_with_channels: [group(role)],
  discord_bridge_status: { bot: BOT, session: null },
  discord_bridge_preview: PREVIEW,
  'plugin:opener|open': null,
  ...over,
});
const text = (page: MountedPage) => page.host.textContent ?? '';
const step = (page: MountedPage) => page.host.querySelector<HTMLElement>('[data-testid="discord-bridge"]')?.dataset.step;
const bridge = async (over: Script = {}, role: 'admin' | 'member' = 'admin') => {
  signIn('U');
  const page = await mountPage(() => <DiscordBridgePage title="Discord server" />, '/groups/$groupId/discord', '/groups/G/discord', script(over, role));
  await settleAll();
  return page;
};
const opened = (page: MountedPage) => callsOf(page.transport, 'plugin:opener|open');

describe('the Discord bridge page', () => {
  it.each([
    ['no bridge bot', { bot: null, session: null }, 'noBot', 'Add the Discord bridge App as a bot first'],
    ['no session', { bot: BOT, session: null }, 'start', 'Add the bridge to your Discord server'],
    ['a state it does not know', { bot: BOT, session: session('paused_by_discord') }, 'start', 'Add the bridge to your Discord server'],
    ['a setup the bot has not answered', { bot: BOT, session: session('waiting_for_bot') }, 'waiting', 'The bridge bot answers in #random the next time it runs'],
    ['a setup ready on Discord', { bot: BOT, session: session('ready_to_authorize', { linkId: 'step-table' }) }, 'authorize', 'Add the bot on Discord'],
    ['a configured bridge', { bot: BOT, session: session('configured', { linkId: 'step-table-2', guildName: 'Crew HQ' }) }, 'configured', 'Forwarding Crew HQ'],
  ])('with %s shows its step', async (_, status, expected, line) => {
    const page = await bridge({ discord_bridge_status: status });
    expect(callsOf(page.transport, 'discord_bridge_status')).toEqual([{ groupId: 'G' }]);
    expect(step(page)).toBe(expected);
    expect(text(page)).toContain(line);
    expect(!!buttonNamed(page.host, 'Start over')).toBe(expected !== 'noBot' && expected !== 'start');
  });

  it('tells a member that only admins bring a server in, and asks nothing', async () => {
    const page = await bridge({}, 'member');
    expect(page.host.querySelector('[data-testid="page-message"]')?.textContent).toBe("Only this group's admins can bring in a Discord server.");
    expect(callsOf(page.transport, 'discord_bridge_status')).toEqual([]);
  });

  it('shows a failed status with its message', async () => {
    const page = await bridge({ discord_bridge_status: { fail: 'core_error:discord_relay_unreachable: down' } });
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe("Couldn't reach the Discord relay. Try again.");
  });

  it('sends the setup command in the chosen channel and shows the returned session at once', async () => {
    const reread = deferred();
    const page = await bridge({
      discord_bridge_status: { sequence: [{ bot: BOT, session: null }, () => reread.promise] },
      discord_bridge_begin: session('waiting_for_bot'),
    });
    const select = page.host.querySelector<HTMLSelectElement>('select[name="setupChannel"]')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(['#general', '#random']);
    expect(select.value).toBe('c1');
    await act(async () => {
      select.value = 'c2';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(buttonNamed(page.host, 'Add to server'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_bridge_begin')).toEqual([{ groupId: 'G', channelId: 'c2' }]);
    // The re-read has not answered: the step comes from the begin's own answer.
    expect(step(page)).toBe('waiting');
    expect(callsOf(page.transport, 'discord_bridge_status')).toHaveLength(2);
    reread.resolve({ bot: BOT, session: session('waiting_for_bot') });
    await settleAll();
    expect(step(page)).toBe('waiting');
  });

  it('keeps the start step with its text when the command cannot be sent', async () => {
    const page = await bridge({ discord_bridge_status: { bot: { ...BOT, channels: [BOT.channels[0]] }, session: null }, discord_bridge_begin: { fail: 'boom' } });
    expect(page.host.querySelector('select')).toBeNull();
    await click(buttonNamed(page.host, 'Add to server'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_bridge_begin')).toEqual([{ groupId: 'G', channelId: 'c1' }]);
    expect(step(page)).toBe('start');
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('boom');
  });

  it('asks the bot page for a channel when the bot reads none', async () => {
    const page = await bridge({ discord_bridge_status: { bot: { userId: 'B', channels: [] }, session: null } });
    expect(text(page)).toContain("The bridge bot can't read any channel yet.");
    expect(buttonNamed(page.host, 'Add to server')).toBeNull();
    await click(buttonNamed(page.host, 'Open the bridge bot'));
    await settleAll();
    expect(page.path()).toBe('/groups/G/bots/B');
  });

  it('while waiting, reads the status again when the command channel changes or the window gains focus', async () => {
    const page = await bridge({
      discord_bridge_status: { sequence: [{ bot: BOT, session: session('waiting_for_bot') }, { bot: BOT, session: session('waiting_for_bot') }, { bot: BOT, session: session('ready_to_authorize', { linkId: 'wait-1' }) }] },
    });
    const statusCalls = () => callsOf(page.transport, 'discord_bridge_status').length;
    expect(step(page)).toBe('waiting');
    page.client.setQueryData(['messages', 'channel', 'c1'], { rows: [] });
    page.client.setQueryData(['messages', 'channel', 'c2'], { rows: [] });
    await act(async () => void page.client.invalidateQueries({ queryKey: ['messages', 'channel', 'c1'] }));
    await settleAll();
    expect(statusCalls()).toBe(1);
    await act(async () => void page.client.invalidateQueries({ queryKey: ['messages', 'channel', 'c2'] }));
    await settleAll();
    expect(statusCalls()).toBe(2);
    expect(step(page)).toBe('waiting');
    await act(async () => void window.dispatchEvent(new Event('focus')));
    await settleAll();
    expect(statusCalls()).toBe(3);
    expect(step(page)).toBe('authorize');
    expect(opened(page)).toEqual([{ path: URL_1 }]);
    // Once authorising, neither reads the status again.
    await act(async () => void window.dispatchEvent(new Event('focus')));
    page.client.setQueryData(['unread', 'counts', 'U'], {});
    await act(async () => void page.client.invalidateQueries({ queryKey: ['unread'] }));
    await settleAll();
    expect(statusCalls()).toBe(3);
  });

  it('while waiting, takes in the command channel now and then and moves on once the answer is there', async () => {
    // Only the interval is the test's: the renders and answers keep their own timers.
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const page = await bridge({
        discord_bridge_status: { sequence: [{ bot: BOT, session: session('waiting_for_bot') }, { bot: BOT, session: session('ready_to_authorize', { linkId: 'wait-2' }) }] },
        ingest_channel_envelopes: [],
      });
      expect(step(page)).toBe('waiting');
      expect(callsOf(page.transport, 'ingest_channel_envelopes')).toEqual([]);
      await act(async () => void vi.advanceTimersByTime(WAITING_INGEST_EVERY_MS));
      await settleAll();
      expect(callsOf(page.transport, 'ingest_channel_envelopes')).toEqual([{ userId: 'U', channelId: 'c2' }]);
      expect(step(page)).toBe('authorize');
      await act(async () => void vi.advanceTimersByTime(3 * WAITING_INGEST_EVERY_MS));
      await settleAll();
      expect(callsOf(page.transport, 'ingest_channel_envelopes')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('opens Discord once per setup, however often the authorize step is reached', async () => {
    const ready = { bot: BOT, session: session('ready_to_authorize', { linkId: 'once-1' }) };
    let page = await bridge({ discord_bridge_status: ready });
    expect(opened(page)).toEqual([{ path: URL_1 }]);
    page.unmount();
    page = await bridge({ discord_bridge_status: ready });
    expect(step(page)).toBe('authorize');
    expect(opened(page)).toEqual([]);
    await click(buttonNamed(page.host, 'Open Discord again'));
    expect(opened(page)).toEqual([{ path: URL_1 }]);
    page.unmount();
    page = await bridge({ discord_bridge_status: { bot: BOT, session: session('ready_to_authorize', { linkId: 'once-2' }) } });
    expect(opened(page)).toEqual([{ path: URL_1 }]);
  });

  it('shows the pending preview with a check again', async () => {
    const page = await bridge({
      discord_bridge_status: { bot: BOT, session: session('ready_to_authorize', { linkId: 'pending-1' }) },
      discord_bridge_preview: { sequence: [{ status: 'pending', guild: null, channels: [], backfill: null }, PREVIEW] },
    });
    await click(buttonNamed(page.host, "I've added it"));
    await settleAll();
    expect(page.host.querySelector('[data-testid="discord-preview-pending"]')?.textContent).toContain("Waiting for Discord…Finish adding the bot on Discord's page, then check again.");
    await click(buttonNamed(page.host, 'Check again'));
    await settleAll();
    expect(page.host.querySelector('[data-testid="discord-preview"] h2')?.textContent).toBe('Crew HQ');
  });

  it.each([
    ['an expired link', 'core_error:discord_link_expired: expired', 'That Discord link expired. Start again.', false],
    ['a link the relay does not know', 'core_error:discord_link_not_found: gone', 'No Discord link was started on this device for this group.', false],
    ['another failure', 'core_error:discord_relay_unreachable: down', "Couldn't reach the Discord relay. Try again.", true],
    ['Discord\'s page ending without the bot', 'core_error:discord_authorization_refused: refused', "The bot wasn't added on Discord's page, so the server can't be brought in. Start over to try again.", false],
    ['no server to add the bot to', 'core_error:discord_no_server: none', "Discord had no server for you to add the bot to. Create one on Discord, or ask a server's owner to let you manage it, then start over.", false],
    ['the bot not in a server yet', 'core_error:discord_bot_not_added: later', "The bot hasn't been added to a Discord server yet. Finish adding it on Discord's page, then check again.", true],
    ['a failure of the relay itself', 'core_error:discord_relay_failed: 500', "The Discord relay couldn't do that just now. Check again in a few minutes.", true],
  ])('a preview failing with %s shows its message', async (_, failure, message, checkAgain) => {
    const page = await bridge({ discord_bridge_status: { bot: BOT, session: session('ready_to_authorize', { linkId: `fail-${failure}` }) }, discord_bridge_preview: { fail: failure } });
    await click(buttonNamed(page.host, "I've added it"));
    await settleAll();
    const box = page.host.querySelector('[data-testid="discord-preview-failed"]')!;
    expect(box.querySelector('[data-testid="form-error"]')?.textContent).toBe(message);
    expect(!!buttonNamed(box, 'Check again')).toBe(checkAgain);
    expect(!!buttonNamed(box, 'Start over')).toBe(!checkAgain);
  });

  it('turns the preview\'s choices into the apply input and shows the forwarding with its failures', async () => {
    const configured = { bot: BOT, session: session('configured', { linkId: 'apply-1', guildName: null }) };
    const page = await bridge({
      discord_bridge_status: { sequence: [{ bot: BOT, session: session('ready_to_authorize', { linkId: 'apply-1' }) }, configured] },
      discord_bridge_preview: { sequence: [PREVIEW, { ...PREVIEW, channels: PREVIEW.channels.map((c) => ({ ...c, selected: c.discordChannelId !== '4212' })), backfill: { mode: 'since', sinceMs: new Date(2026, 1, 28).getTime() } }] },
      discord_bridge_apply: { failures: [{ kind: 'channel', name: 'news', error: 'boom' }] },
    });
    await click(buttonNamed(page.host, "I've added it"));
    await settleAll();
    const form = page.host.querySelector('[data-testid="discord-preview"]')!;
    expect([...form.querySelectorAll('section')].map((s) => [s.querySelector('h3')?.textContent, [...s.querySelectorAll('.form-label')].slice(1).map((l) => l.textContent)])).toEqual([
      ['Info', ['#general', '#news']],
      ['No category', ['#staff']],
    ]);
    const row = (id: string) => form.querySelector(`[data-discord-channel="${id}"]`)!;
    expect(row('4211').textContent).not.toContain('New channel');
    expect(row('4212').textContent).toContain('New channel');
    expect(row('4221').textContent).toContain('Private on Discord. Every member of this Venlox group will see it.');
    const all = form.querySelector<HTMLInputElement>('input[value="all"]')!;
    expect(all.checked).toBe(true);
    const start = () => buttonNamed(page.host, 'Start forwarding') as HTMLButtonElement;
    // Off go general and news, on comes staff; then a date that does not exist.
    await click(row('4211').querySelector('input'));
    await click(row('4212').querySelector('input'));
    expect(start().disabled).toBe(true);
    await click(row('4221').querySelector('input'));
    await click(row('4211').querySelector('input'));
    await click(form.querySelector('input[value="since"]'));
    const date = form.querySelector<HTMLInputElement>('input[name="since"]')!;
    const setDate = (v: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(date, v);
        date.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await setDate('2026-02-31');
    expect(start().disabled).toBe(true);
    await setDate('2026-02-28');
    expect(start().disabled).toBe(false);
    await click(start());
    await settleAll();
    expect(callsOf(page.transport, 'discord_bridge_apply')).toEqual([
      { groupId: 'G', input: { channels: ['4211', '4221'], backfill: { mode: 'since', sinceMs: new Date(2026, 1, 28).getTime() } } },
    ]);
    expect(step(page)).toBe('configured');
    const shown = page.host.querySelector('[data-testid="discord-configured"]')!;
    expect(shown.querySelector('h2')?.textContent).toBe('Forwarding Crew HQ');
    expect([...shown.querySelectorAll('[data-testid="discord-forwarded"] li')].map((l) => l.textContent)).toEqual(['#general', '#staff']);
    expect(shown.querySelector('[data-testid="discord-history"]')?.textContent).toMatch(/^History: from .*2026/);
    expect(shown.querySelector('[data-testid="discord-failures"]')?.textContent).toBe("Couldn't create news: boom");
    // The apply re-read the bridge and the group's data.
    expect(callsOf(page.transport, 'list_user_groups_with_channels').length).toBeGreaterThan(1);
    expect(callsOf(page.transport, 'discord_bridge_preview')).toHaveLength(2);
  });

  it('changes a configured bridge\'s channels with save and cancel, and stops forwarding after asking', async () => {
    const configured = { bot: BOT, session: session('configured', { linkId: 'stop-1', guildName: 'Crew HQ' }) };
    const page = await bridge({
      discord_bridge_status: { sequence: [configured, { bot: BOT, session: null }] },
      discord_bridge_unlink: { sequence: [{ fail: 'nope' }, null] },
    });
    await click(buttonNamed(page.host, 'Change channels'));
    await settleAll();
    expect(step(page)).toBe('preview');
    expect(buttonNamed(page.host, 'Start forwarding')).toBeNull();
    expect(buttonNamed(page.host, 'Save changes')).not.toBeNull();
    await click(buttonNamed(page.host, 'Cancel'));
    expect(step(page)).toBe('configured');
    await click(buttonNamed(page.host, 'Stop forwarding'));
    const ask = page.host.querySelector('[data-testid="discord-stop-confirm"]')!;
    expect(ask.textContent).toContain('Stop forwarding Crew HQ?The bot leaves the Discord server and no new messages come in.');
    await click(buttonNamed(ask, 'Stop forwarding'));
    await settleAll();
    expect(ask.querySelector('[data-testid="form-error"]')?.textContent).toBe('nope');
    expect(step(page)).toBe('configured');
    await click(buttonNamed(ask, 'Stop forwarding'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_bridge_unlink')).toEqual([{ groupId: 'G' }, { groupId: 'G' }]);
    expect(step(page)).toBe('start');
    expect(page.client.getQueryData(['bots', 'discord', 'preview', 'G'])).toBeUndefined();
  });

  it('starts over from any later step', async () => {
    const page = await bridge({
      discord_bridge_status: { sequence: [{ bot: BOT, session: session('waiting_for_bot') }, { bot: BOT, session: null }] },
      discord_bridge_reset: { sequence: [{ fail: '' }, null] },
    });
    await click(buttonNamed(page.host, 'Start over'));
    await settleAll();
    expect(page.host.querySelector('.discord-start-over [data-testid="form-error"]')?.textContent).toBe("Couldn't start over.");
    expect(step(page)).toBe('waiting');
    await click(buttonNamed(page.host, 'Start over'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_bridge_reset')).toEqual([{ groupId: 'G' }, { groupId: 'G' }]);
    expect(step(page)).toBe('start');
  });
});

const MEMBERS = [
  { user_id: 'U', username: 'una', display_name: 'Una', role: 'admin', joined_at: '', is_bot: false },
  { user_id: 'V', username: 'vic', display_name: '', role: 'member', joined_at: '', is_bot: false },
];
const CLAIMS = [
  { claimId: 'k1', userId: 'U', discordUserId: '4242', accepted: true },
  { claimId: 'k2', userId: 'V', discordUserId: '5151', accepted: true },
  { claimId: 'k3', userId: 'Z', discordUserId: '5151', accepted: false },
];
const claimsPage = async (over: Script = {}, role: 'admin' | 'member' = 'admin', at = '/groups/G/discord-claims') => {
  signIn('U');
  const page = await mountPage(() => <DiscordClaimsPage title="Discord claims" />, '/groups/$groupId/discord-claims', at, {
    list_user_groups_with_channels: [group(role)],
    get_group_members: MEMBERS,
    list_group_aliases: [{ user_id: 'V', display_name: 'Victor', avatar_url: null }],
    discord_claims: CLAIMS,
    'plugin:opener|open': null,
    ...over,
  });
  await settleAll();
  return page;
};
const rows = (page: MountedPage) => [...page.host.querySelectorAll('[data-claim]')].map((r) => [r.querySelector('bdi')?.textContent, r.querySelector('.muted')?.textContent?.trim(), [...r.querySelectorAll('button')].map((b) => b.textContent)]);

describe('the Discord claims page', () => {
  it('names the claimants and offers unclaim on one\'s own and revoke to admins', async () => {
    const page = await claimsPage();
    expect(callsOf(page.transport, 'discord_claims')).toEqual([{ groupId: 'G' }]);
    expect(rows(page)).toEqual([
      ['Una (you)', 'Discord account 4242', ['Unclaim']],
      ['Victor', 'Discord account 5151', ['Revoke']],
      ['A former member', 'Discord account 5151, claimed earlier by someone else', ['Revoke']],
    ]);
  });

  it('offers a member only their own unclaim', async () => {
    const page = await claimsPage({}, 'member');
    expect(rows(page).map((r) => r[2])).toEqual([['Unclaim'], [], []]);
  });

  it('says who holds the account the message came from', async () => {
    const page = await claimsPage({}, 'member', '/groups/G/discord-claims?channel=c2&author=5151');
    expect(page.host.querySelector('[data-testid="discord-claim-held"]')?.textContent).toBe('This Discord account is already claimed by Victor. An admin can revoke that claim.');
  });

  it('says nothing of one\'s own claim or an author id that is no Discord id', async () => {
    for (const at of ['/groups/G/discord-claims?author=4242', '/groups/G/discord-claims?author=51x51']) {
      const page = await claimsPage({}, 'member', at);
      expect(page.host.querySelector('[data-testid="discord-claim-held"]'), at).toBeNull();
      page.unmount();
    }
  });

  it('revokes after asking, in the conversation the page was opened for, and reads the claims again', async () => {
    const page = await claimsPage({ discord_claim_withdraw: { sequence: [{ fail: '' }, null] }, discord_claims: { sequence: [CLAIMS, CLAIMS.slice(0, 1)] } }, 'admin', '/groups/G/discord-claims?channel=c2');
    const victor = () => page.host.querySelector('[data-claim="k2"]')!;
    await click(buttonNamed(victor(), 'Revoke'));
    const ask = victor().querySelector('[data-testid="discord-claim-confirm"]')!;
    expect(ask.textContent).toContain("Revoke Victor's claim of Discord account 5151?Its messages show the Discord name again.");
    await click(buttonNamed(ask, 'Revoke'));
    await settleAll();
    expect(ask.querySelector('[data-testid="form-error"]')?.textContent).toBe("Couldn't change the claim.");
    expect(rows(page)).toHaveLength(3);
    await click(buttonNamed(ask, 'Revoke'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_claim_withdraw')).toEqual([
      { groupId: 'G', conversationId: 'c2', claimId: 'k2' },
      { groupId: 'G', conversationId: 'c2', claimId: 'k2' },
    ]);
    expect(rows(page).map((r) => r[0])).toEqual(['Una (you)']);
  });

  it('asks before unclaiming one\'s own, in the group\'s first text channel', async () => {
    const page = await claimsPage({ discord_claim_withdraw: null });
    const own = page.host.querySelector('[data-claim="k1"]')!;
    await click(buttonNamed(own, 'Unclaim'));
    expect(own.querySelector('[data-testid="discord-claim-confirm"] p')?.textContent).toBe('Unclaim Discord account 4242?');
    await click(buttonNamed(own, 'Unclaim'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_claim_withdraw')).toEqual([{ groupId: 'G', conversationId: 'c1', claimId: 'k1' }]);
  });

  it('signs in through the browser, waits for the claim and reads the claims again', async () => {
    const waited = deferred();
    const page = await claimsPage({
      discord_claims: [],
      discord_claim_begin: { nonce: 'N1', url: 'https://relay.test/claim/start?n=N1&ret=4000' },
      discord_claim_wait: () => waited.promise,
    });
    expect(page.host.querySelector('[data-testid="discord-no-claims"]')?.textContent).toBe('No one has claimed their Discord messages yet.');
    await click(buttonNamed(page.host, 'Sign in with Discord'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_claim_begin')).toEqual([{ groupId: 'G', conversationId: 'c1' }]);
    expect(callsOf(page.transport, 'plugin:opener|open')).toEqual([{ path: 'https://relay.test/claim/start?n=N1&ret=4000' }]);
    expect(callsOf(page.transport, 'discord_claim_wait')).toEqual([{ nonce: 'N1' }]);
    expect(page.host.querySelector('[data-testid="discord-claim-waiting"]')?.textContent).toContain("Waiting for Discord…Finish signing in on Discord's page in your browser.");
    const before = callsOf(page.transport, 'discord_claims').length;
    waited.resolve({ claimId: 'k9', userId: 'U', discordUserId: '77', accepted: true });
    await settleAll();
    expect(page.host.querySelector('[data-testid="discord-claimed"]')?.textContent).toBe('Claimed. Messages forwarded from your Discord account now show your name.');
    expect(callsOf(page.transport, 'discord_claims').length).toBe(before + 1);
  });

  it('cancels a sign-in by its nonce without a failure line, and shows a refused one', async () => {
    const waits = [deferred(), deferred()];
    let n = 0;
    const page = await claimsPage({
      discord_claim_begin: { nonce: 'N2', url: 'https://relay.test/claim/start?n=N2&ret=4001' },
      discord_claim_wait: () => waits[n++].promise,
      discord_claim_cancel: () => {
        waits[0].reject('core_error:discord_claim_cancelled: cancelled');
        return null;
      },
    });
    await click(buttonNamed(page.host, 'Sign in with Discord'));
    await settleAll();
    await click(buttonNamed(page.host, 'Cancel'));
    await settleAll();
    expect(callsOf(page.transport, 'discord_claim_cancel')).toEqual([{ nonce: 'N2' }]);
    expect(page.host.querySelector('[data-testid="discord-claim-waiting"]')).toBeNull();
    expect(page.host.querySelector('[data-testid="form-error"]')).toBeNull();
    await click(buttonNamed(page.host, 'Sign in with Discord'));
    await settleAll();
    waits[1].reject('core_error:discord_claim_taken: taken');
    await settleAll();
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('Another member has already claimed this Discord account.');
  });
});
