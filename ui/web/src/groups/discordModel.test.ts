// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  applyInput,
  authorizeOpenKey,
  bridgeStep,
  channelsByCategory,
  claimantName,
  claimSearch,
  heldByAnother,
  initialHistory,
  isLinkGone,
  localMidnightOf,
  onceOpener,
  type BridgeSession,
  type BridgeStatus,
  type PreviewChannel,
} from './discordModel';

const session = (over: Partial<BridgeSession> = {}): BridgeSession => ({
  state: 'ready_to_authorize', channelId: 'c1', commandMessageId: 'm1', authorizeUrl: 'https://discord.com/oauth2/authorize?x=1', linkId: 'L1', guildName: null, ...over,
});
const bot = { userId: 'B', channels: [{ id: 'c1', name: 'general' }] };
const channel = (id: string, category: string | null, over: Partial<PreviewChannel> = {}): PreviewChannel => ({
  discordChannelId: id, name: `n${id}`, category, selected: true, venloxChannelId: null, privateOnDiscord: false, ...over,
});

describe('the bridge steps', () => {
  it('chooses the step from the status and the user\'s move on', () => {
    const cases: Array<[BridgeStatus | undefined, boolean, string]> = [
      [undefined, false, 'loading'],
      [{ bot: null, session: session() }, false, 'noBot'],
      [{ bot, session: null }, false, 'start'],
      [{ bot, session: session({ state: 'something_new' }) }, false, 'start'],
      [{ bot, session: session({ state: 'waiting_for_bot' }) }, true, 'waiting'],
      [{ bot, session: session() }, false, 'authorize'],
      [{ bot, session: session() }, true, 'preview'],
      [{ bot, session: session({ state: 'configured' }) }, false, 'configured'],
      [{ bot, session: session({ state: 'configured' }) }, true, 'preview'],
    ];
    for (const [status, previewing, step] of cases) expect(bridgeStep(status, previewing), JSON.stringify([status?.session?.state, previewing])).toBe(step);
  });

  it('keys the browser opening by the link, else the address, else the command', () => {
    expect(authorizeOpenKey(session())).toBe('L1');
    expect(authorizeOpenKey(session({ linkId: null }))).toBe('https://discord.com/oauth2/authorize?x=1');
    expect(authorizeOpenKey(session({ linkId: null, authorizeUrl: null }))).toBe('m1');
    expect(authorizeOpenKey(session({ linkId: null, authorizeUrl: null, commandMessageId: null }))).toBeNull();
  });

  it('opens each setup once, and nothing without an address', () => {
    const opened: string[] = [];
    const open = onceOpener((url) => opened.push(url));
    expect(open(session())).toBe(true);
    expect(open(session())).toBe(false);
    expect(open(session({ authorizeUrl: 'https://discord.com/oauth2/authorize?x=2' }))).toBe(false);
    expect(open(session({ linkId: 'L2', authorizeUrl: 'https://discord.com/oauth2/authorize?x=2' }))).toBe(true);
    expect(open(session({ linkId: 'L3', authorizeUrl: null }))).toBe(false);
    expect(opened).toEqual(['https://discord.com/oauth2/authorize?x=1', 'https://discord.com/oauth2/authorize?x=2']);
  });
});

describe('the history choice', () => {
  it('takes only real calendar dates, as local midnight', () => {
    expect(localMidnightOf('2026-03-05')).toBe(new Date(2026, 2, 5).getTime());
    expect(localMidnightOf('2024-02-29')).toBe(new Date(2024, 1, 29).getTime());
    for (const bad of ['2026-02-31', '2025-02-29', '2026-13-01', '2026-00-10', '2026-3-5', '05/03/2026', '']) expect(localMidnightOf(bad), bad).toBeNull();
  });

  it('builds the apply input in the preview\'s order, or none while it cannot be sent', () => {
    const channels = [channel('1', 'A'), channel('2', null), channel('3', 'A')];
    expect(applyInput(channels, new Set(['3', '1']), { mode: 'all', date: '' })).toEqual({ channels: ['1', '3'], backfill: { mode: 'all' } });
    expect(applyInput(channels, new Set(['2']), { mode: 'since', date: '2026-03-05' })).toEqual({
      channels: ['2'], backfill: { mode: 'since', sinceMs: new Date(2026, 2, 5).getTime() },
    });
    expect(applyInput(channels, new Set(['2']), { mode: 'since', date: '2026-02-31' })).toBeNull();
    expect(applyInput(channels, new Set(), { mode: 'none', date: '' })).toBeNull();
    expect(applyInput(channels, new Set(['9']), { mode: 'none', date: '' })).toBeNull();
  });

  it('starts from the preview\'s choice, else all history', () => {
    const since = new Date(2025, 10, 2).getTime();
    expect(initialHistory({ backfill: { mode: 'since', sinceMs: since } })).toEqual({ mode: 'since', date: '2025-11-02' });
    expect(initialHistory({ backfill: { mode: 'none' } })).toEqual({ mode: 'none', date: '' });
    expect(initialHistory({ backfill: null })).toEqual({ mode: 'all', date: '' });
  });

  it('groups channels by category in their order', () => {
    const blocks = channelsByCategory([channel('1', 'B'), channel('2', null), channel('3', 'A'), channel('4', 'B'), channel('5', '')]);
    expect(blocks.map((b) => [b.category, b.channels.map((c) => c.discordChannelId)])).toEqual([['B', ['1', '4']], [null, ['2', '5']], ['A', ['3']]]);
  });

  it('knows the errors that end a setup by code or by text', () => {
    const texts = ['That Discord link expired. Start again.'];
    expect(isLinkGone('core_error:discord_link_expired: link expired', texts)).toBe(true);
    expect(isLinkGone('core_error:discord_link_not_found: no link', texts)).toBe(true);
    expect(isLinkGone(new Error('That Discord link expired. Start again.'), texts)).toBe(true);
    expect(isLinkGone('core_error:discord_relay_unreachable: down', texts)).toBe(false);
    // Discord's page ended without the bot: only starting over helps. Not yet added, or the relay failed: check again.
    expect(isLinkGone('core_error:discord_authorization_refused: declined', texts)).toBe(true);
    expect(isLinkGone('core_error:discord_no_server: none', texts)).toBe(true);
    expect(isLinkGone('core_error:discord_bot_not_added: later', texts)).toBe(false);
    expect(isLinkGone('core_error:discord_relay_failed: 500', texts)).toBe(false);
    expect(isLinkGone('discord_link_expired somewhere inside', texts)).toBe(false);
  });
});

describe('the claims', () => {
  it('keeps only a conversation id and a Discord id of 1 to 20 digits', () => {
    expect(claimSearch({ channel: 'c9', author: '4242', other: 'x' })).toEqual({ channel: 'c9', author: '4242' });
    expect(claimSearch({ channel: '', author: '1'.repeat(21) })).toEqual({});
    expect(claimSearch({ author: 'abc' })).toEqual({});
    expect(claimSearch({ author: 77 })).toEqual({ author: '77' });
    // 112233445566778899 read as a number is 112233445566778900: another account's id.
    expect(claimSearch({ author: 112233445566778899 })).toEqual({});
    expect(claimSearch({ author: '112233445566778899' })).toEqual({ author: '112233445566778899' });
  });

  it('names the viewer, members and former members', () => {
    const names: Record<string, string> = { U: 'Una', V: 'Vic' };
    const nameOf = (id: string) => names[id] ?? null;
    expect(claimantName('U', 'U', nameOf)).toEqual({ key: 'you', name: 'Una' });
    expect(claimantName('V', 'U', nameOf)).toEqual({ key: 'member', name: 'Vic' });
    expect(claimantName('Z', 'U', nameOf)).toEqual({ key: 'former' });
  });

  it('finds an accepted claim another member holds on an account', () => {
    const claims = [
      { claimId: 'a', userId: 'V', discordUserId: '42', accepted: false },
      { claimId: 'b', userId: 'U', discordUserId: '43', accepted: true },
      { claimId: 'c', userId: 'W', discordUserId: '42', accepted: true },
    ];
    expect(heldByAnother(claims, '42', 'U')?.claimId).toBe('c');
    expect(heldByAnother(claims, '43', 'U')).toBeNull();
    expect(heldByAnother(claims, undefined, 'U')).toBeNull();
  });
});
