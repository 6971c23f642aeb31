import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, typeInto } from '../auth/screenTesting';
import type { Answer, Script } from '../bridge/scripted';
import { jumpRequest } from '../conversation/jumpRequest';
import { deferred, mountPage, settleAll, signIn, unmountPagesAfterEach } from '../groups/pageTesting';
import { BlockedPage, DmConversationPage, DmListPage, DmSettingsPage, NewMessagePage, RequestsPage } from '../pages/lazy/DmPages';
import { AllJoinRequestsPage, InviteMemberPage, InvitesPage, JoinPage } from '../pages/lazy/InvitePages';
import ReportPage from '../pages/lazy/ReportPage';
import { groupsWithChannelsKey, queryClient } from '../queries';
import { appStore } from '../state/appStore';

beforeAll(prepareDom);

unmountPagesAfterEach();

const input = (host: HTMLElement, name: string) => host.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
const text = (host: HTMLElement) => host.textContent ?? '';
const group = (id: string, name: string, role = 'admin') => ({ id, name, description: null, owner_id: 'U', created_at: 'x', current_user_role: role, channels: [], categories: [] });
const TOKEN = 'AbCdEfGh_-123456.' + 'x'.repeat(43);

describe('direct-message list', () => {
  it('shows Requests with its count only when there are requests, and each conversation with its last line', async () => {
    for (const [requests, badge] of [[[], null], [[{ id: 'r1', members: [] }, { id: 'r2', members: [] }, { id: 'r3', members: [] }], '[3]']] as const) {
      signIn();
      const page = await mountPage(DmListPage, '/dms', '/dms', {
        list_dm_channels: [{ id: 'd1', created_at: '2026-01-01T00:00:00Z', members: [{ user_id: 'U' }, { user_id: 'u2', username: 'ada' }] }],
        list_dm_requests: requests,
        read_last_messages: [{ conversation_id: 'd1', sender_username: 'ada', content: 'see you *soon*' }],
        list_peer_verifications: { fail: 'list_peer_verifications: not available in this build yet' },
      });
      const labels = [...page.host.querySelectorAll('[role="menuitem"] .kb-menu-label')].map((e) => e.textContent);
      expect(labels).toEqual(badge ? ['New Message', `Requests${badge}`, 'Blocked Users', 'ada'] : ['New Message', 'Blocked Users', 'ada']);
      expect(text(page.host)).toContain('ada: see you soon');
      page.unmount();
    }
  });
});

describe('new message', () => {
  it('says who was not found and creates nothing', async () => {
    signIn();
    const page = await mountPage(NewMessagePage, '/dms/new', '/dms/new', { search_user_by_username: null, create_dm_channel: { id: 'X' } });
    expect(buttonNamed(page.host, 'Start Conversation')?.disabled).toBe(true);
    typeInto(input(page.host, 'handle'), '  ghost ');
    await click(buttonNamed(page.host, 'Start Conversation'));
    await settleAll();
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('User "ghost" not found');
    expect(callsOf(page.transport, 'search_user_by_username')).toEqual([{ username: 'ghost' }]);
    expect(callsOf(page.transport, 'create_dm_channel')).toEqual([]);
  });

  it('starts the conversation with the user found and opens it', async () => {
    signIn();
    const page = await mountPage(NewMessagePage, '/dms/new', '/dms/new', { search_user_by_username: { id: 'u2', username: 'ada' }, create_dm_channel: { id: 'D9' } });
    typeInto(input(page.host, 'handle'), 'ada');
    await click(buttonNamed(page.host, 'Start Conversation'));
    await settleAll();
    expect(callsOf(page.transport, 'create_dm_channel')).toEqual([{ creatorId: 'U', memberIds: ['u2'] }]);
    expect(page.path()).toBe('/dms/D9');
    expect(appStore.selectedConversationId).toBe('D9');
  });
});

const groupRequest = {
  id: 'r1',
  created_by: 'u3',
  created_at: new Date(Date.now() - 3 * 3600_000).toISOString(),
  members: [{ user_id: 'U', username: 'me' }, { user_id: 'u2', username: 'ada' }, { user_id: 'u3', username: 'lin' }, { user_id: 'u4', username: 'kim' }],
};

describe('message requests', () => {
  it("names the creator of a group request and blocks the creator, not the first other member", async () => {
    signIn();
    const page = await mountPage(RequestsPage, '/dms/requests', '/dms/requests', {
      list_dm_requests: [groupRequest],
      read_last_messages: [],
      block_user: null,
      list_dm_channels: [],
      list_blocked_users: [],
    });
    const row = page.host.querySelector('[data-request="r1"]')!;
    expect(row.textContent).toBe('lin (+2 others)(no message yet)3h');
    await click(buttonNamed(page.host, 'Block'));
    await settleAll();
    expect(callsOf(page.transport, 'block_user')).toEqual([{ blockerId: 'U', blockedId: 'u3' }]);
    // The lists the block touches are read again.
    expect(callsOf(page.transport, 'list_dm_requests').length).toBe(2);
  });

  it('keeps the row when accepting fails, and opens the conversation when it works', async () => {
    for (const [answer, path, rereads] of [[{ fail: 'refused' }, '/dms/requests', 1], [null, '/dms/r1', 2]] as const) {
      signIn();
      const page = await mountPage(RequestsPage, '/dms/requests', '/dms/requests', { list_dm_requests: [groupRequest], read_last_messages: [], accept_dm_request: answer, list_dm_channels: [] });
      await click(buttonNamed(page.host, 'Accept'));
      await settleAll();
      expect(callsOf(page.transport, 'accept_dm_request')).toEqual([{ dmChannelId: 'r1', userId: 'U' }]);
      expect(page.path()).toBe(path);
      expect(callsOf(page.transport, 'list_dm_requests').length).toBe(rereads);
      page.unmount();
    }
  });
});

describe('the request bar', () => {
  it('shows the sender as text and blocking it lands on the requests list', async () => {
    signIn();
    const request = { id: 'r1', created_by: 'u2', created_at: 'x', members: [{ user_id: 'U' }, { user_id: 'u2', username: '<b>eve</b>' }] };
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/r1', {
      list_dm_channels: [],
      list_dm_requests: [request],
      mark_conversation_read: null,
      block_user: null,
      list_blocked_users: [],
    });
    const bar = page.host.querySelector('[data-testid="request-bar"]')!;
    expect(bar.querySelector('p')?.textContent).toBe('@<b>eve</b> wants to send you messages.');
    expect(bar.querySelector('b')).toBeNull();
    expect(page.host.querySelector('h1')?.textContent).toBe('@<b>eve</b>');
    await click(buttonNamed(bar, 'Block'));
    await settleAll();
    expect(callsOf(page.transport, 'block_user')).toEqual([{ blockerId: 'U', blockedId: 'u2' }]);
    expect(page.path()).toBe('/dms/requests');
  });
});

describe('the conversation header', () => {
  it('has a shield for a two-person conversation that opens the safety panel for the peer', async () => {
    for (const [verifications, label, tone] of [
      [[{ peer_user_id: 'u2', verified: true, key_changed: false }], 'Verified contact', 'accent'],
      // A verified peer whose key changed since: the change, not the old verification.
      [[{ peer_user_id: 'u2', verified: true, key_changed: true }], 'Identity key changed — re-verify', 'danger'],
      [[{ peer_user_id: 'u2', verified: false, key_changed: true }], 'Identity key changed — re-verify', 'danger'],
      [[], 'Verify safety number', null],
    ] as const) {
      signIn();
      const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', {
        list_dm_channels: [{ id: 'd1', created_at: 'x', members: [{ user_id: 'U', accepted_at: 'x' }, { user_id: 'u2', username: 'bob', accepted_at: 'x' }] }],
        list_dm_requests: [],
        mark_conversation_read: null,
        list_peer_verifications: verifications,
      });
      const shield = page.host.querySelector<HTMLButtonElement>('[data-testid="dm-shield"]');
      expect(shield?.getAttribute('aria-label')).toBe(label);
      expect(['accent', 'danger'].filter((c) => shield?.classList.contains(c)), label).toEqual(tone ? [tone] : []);
      await click(shield);
      await settleAll();
      expect((page.router.state.location as unknown as { search: Record<string, unknown> }).search.safety).toBe('u2');
      page.unmount();
    }
  });
});

describe('key change notices', () => {
  const NOTICE = { id: 7, peer_user_id: 'u2', detected_at: '2026-01-01T11:00:00.000Z' };
  const conversationWith = (notices: Answer): Script => ({
    list_dm_channels: [{ id: 'd1', created_at: 'x', members: [{ user_id: 'U', accepted_at: 'x' }, { user_id: 'u2', username: 'bob', accepted_at: 'x' }] }],
    list_dm_requests: [],
    mark_conversation_read: null,
    list_peer_verifications: [],
    ingest_dm_envelopes: [],
    read_dm_messages: {
      messages: [
        { id: 'm1', conversation_id: 'd1', sender_id: 'u2', content: 'before', sent_at: '2026-01-01T10:00:00Z' },
        { id: 'm2', conversation_id: 'd1', sender_id: 'u2', content: 'after', sent_at: '2026-01-01T12:00:00Z' },
      ],
      next_cursor: null,
    },
    list_key_change_notices: notices,
  });
  const failedLine = (host: HTMLElement) => host.querySelector<HTMLElement>('[data-testid="key-change-notices-failed"]');
  const noticeRows = (host: HTMLElement) => host.querySelectorAll('[data-testid="key-change-notice"]').length;

  it("places the peer's key change among the messages by time and opens the safety panel from it", async () => {
    signIn();
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', conversationWith([NOTICE]));
    await settleAll(10);
    expect(callsOf(page.transport, 'list_key_change_notices')).toEqual([{ peerUserIds: ['u2'] }]);
    const notice = page.host.querySelector('[data-testid="key-change-notice"]');
    expect(notice?.textContent).toContain('Your safety number with @bob changed.');
    const log = text(page.host);
    expect(log.indexOf('before')).toBeLessThan(log.indexOf('Your safety number with @bob changed.'));
    expect(log.indexOf('Your safety number with @bob changed.')).toBeLessThan(log.indexOf('after'));
    await click(buttonNamed(notice as HTMLElement, 'Verify it'));
    await settleAll();
    expect((page.router.state.location as unknown as { search: Record<string, unknown> }).search.safety).toBe('u2');
    expect(failedLine(page.host)).toBeNull();
  });

  it('offers Dismiss while the peer is marked changed, and a dismissal reads the marks again', async () => {
    signIn();
    let dismissed = false;
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', {
      ...conversationWith([NOTICE]),
      list_peer_verifications: () => [{ peer_user_id: 'u2', verified: false, key_changed: !dismissed }],
      dismiss_key_change: () => {
        dismissed = true;
        return null;
      },
    });
    await settleAll(10);
    const notice = () => page.host.querySelector<HTMLElement>('[data-testid="key-change-notice"]')!;
    expect(buttonNamed(notice(), 'Dismiss')).toBeTruthy();
    await click(buttonNamed(notice(), 'Dismiss'));
    await settleAll(10);
    expect(callsOf(page.transport, 'dismiss_key_change')).toEqual([{ peerUserId: 'u2' }]);
    expect(buttonNamed(notice(), 'Dismiss')).toBeFalsy();
    expect(notice().textContent).toContain('Your safety number with @bob changed.');
  });

  it('says in the log that the notices could not be read, instead of showing none, and reads them again on request', async () => {
    for (const [what, first] of [
      ['a failed read', { fail: 'database is locked' }],
      ['an answer that is not a list', { notices: [NOTICE] }],
    ] as const) {
      signIn();
      const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', conversationWith({ sequence: [first, [NOTICE]] }));
      await settleAll(10);
      expect(failedLine(page.host)?.textContent, what).toContain("Couldn't load safety number changes.");
      expect(noticeRows(page.host), what).toBe(0);
      expect(text(page.host), what).toContain('before');
      await click(buttonNamed(failedLine(page.host)!, 'Try again'));
      await settleAll(10);
      expect(failedLine(page.host), what).toBeNull();
      expect(noticeRows(page.host), what).toBe(1);
      page.unmount();
    }
  });

  it('tries a failed read again as the app does before saying so', async () => {
    const appRetries = { ...queryClient.getDefaultOptions().queries, retryDelay: 0 };
    for (const [answer, shown, failed] of [
      [{ sequence: [{ fail: 'database is locked' }, [NOTICE]] }, 1, false],
      [{ fail: 'database is locked' }, 0, true],
    ] as const) {
      signIn();
      const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', conversationWith(answer), appRetries);
      await settleAll(10);
      expect(callsOf(page.transport, 'list_key_change_notices').length).toBe(2);
      expect(noticeRows(page.host)).toBe(shown);
      expect(failedLine(page.host) !== null).toBe(failed);
      page.unmount();
    }
  });
});

describe('blocked users', () => {
  it('unblocks and reads the lists again', async () => {
    signIn();
    const page = await mountPage(BlockedPage, '/dms/blocked', '/dms/blocked', {
      list_blocked_users: { sequence: [[{ user_id: 'u2', username: 'ada', blocked_at: new Date(Date.now() - 120_000).toISOString() }], []] },
      unblock_user: null,
    });
    expect(page.host.querySelector('[data-blocked="u2"]')?.textContent).toBe('ada 2m');
    await click(buttonNamed(page.host, 'Unblock'));
    await settleAll();
    expect(callsOf(page.transport, 'unblock_user')).toEqual([{ blockerId: 'U', blockedId: 'u2' }]);
    expect(text(page.host)).toContain('No blocked users.');
  });
});

describe('invites', () => {
  const invite = { id: 'i1', group_id: 'G2', group_name: 'Night Owls', inviter_id: 'u2', inviter_username: 'ada', created_at: 'x' };

  it('an accept that fails puts the invite and the group lists back and says so', async () => {
    signIn();
    const accepting = deferred();
    const page = await mountPage(InvitesPage, '/invites', '/invites', {
      get_pending_invites: { sequence: [[invite], new Promise(() => {})] },
      list_user_groups_with_channels: { sequence: [[group('G', 'Crew')], new Promise(() => {})] },
      accept_group_invite: () => accepting.promise,
    });
    await page.client.fetchQuery({ queryKey: groupsWithChannelsKey('U'), queryFn: async () => [{ id: 'G' }] });
    expect(text(page.host)).toContain('Invited by ada');
    await click(buttonNamed(page.host, 'Accept'));
    await settleAll();
    // Shown at once: the invite is gone and the group is listed.
    expect(text(page.host)).toContain('No pending invites.');
    expect(page.client.getQueryData<Array<{ id: string; slug?: string }>>(groupsWithChannelsKey('U'))?.map((g) => [g.id, g.slug])).toEqual([['G', undefined], ['G2', 'night-owls']]);
    accepting.reject('refused');
    await settleAll();
    expect(text(page.host)).toContain("Couldn't accept the invite. Try again.");
    expect(text(page.host)).toContain('Night Owls');
    expect(page.client.getQueryData<Array<{ id: string }>>(groupsWithChannelsKey('U'))?.map((g) => g.id)).toEqual(['G']);
    expect(callsOf(page.transport, 'poll_mls_welcomes')).toEqual([]);
  });

  it('an accept that works polls for the welcome', async () => {
    signIn();
    const page = await mountPage(InvitesPage, '/invites', '/invites', { get_pending_invites: { sequence: [[invite], []] }, accept_group_invite: { group_id: 'G2' }, poll_mls_welcomes: null, list_user_groups_with_channels: [] });
    await click(buttonNamed(page.host, 'Accept'));
    await settleAll();
    expect(callsOf(page.transport, 'accept_group_invite')).toEqual([{ inviteId: 'i1', userId: 'U' }]);
    expect(callsOf(page.transport, 'poll_mls_welcomes')).toEqual([{ userId: 'U' }]);
  });
});

describe('joining by link', () => {
  it('previews the token of a pasted address and sends the address as typed', async () => {
    signIn();
    const page = await mountPage(JoinPage, '/join', '/join', {
      preview_group_invite_link: { group_name: 'Crew' },
      redeem_group_invite_link: { group_id: 'G', group_name: 'Crew' },
    });
    typeInto(input(page.host, 'invite'), `https://venlox.app/invite/${TOKEN}?utm=x `);
    await settleAll();
    expect(callsOf(page.transport, 'preview_group_invite_link')).toEqual([{ token: TOKEN, userId: 'U' }]);
    expect(page.host.querySelector('h2')?.textContent).toBe('Join Crew?');
    await click(buttonNamed(page.host, 'Join group'));
    await settleAll();
    expect(callsOf(page.transport, 'redeem_group_invite_link')).toEqual([{ token: `https://venlox.app/invite/${TOKEN}?utm=x`, userId: 'U' }]);
    expect(page.path()).toBe('/groups/G');
  });

  it('a code of the wrong length is not previewed but can be submitted, and its failure shows', async () => {
    signIn();
    const page = await mountPage(JoinPage, '/invite/$token', `/invite/${TOKEN.slice(1)}`, {
      preview_group_invite_link: { group_name: 'Crew' },
      redeem_group_invite_link: { fail: 'this invite link is not valid' },
    });
    expect(input(page.host, 'invite').value).toBe(TOKEN.slice(1));
    expect(page.host.querySelector('h2')?.textContent).toBe('Join a group');
    await click(buttonNamed(page.host, 'Join group'));
    await settleAll();
    expect(callsOf(page.transport, 'preview_group_invite_link')).toEqual([]);
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('this invite link is not valid');
  });
});

describe('inviting a member', () => {
  it('shows nothing of a group this user is not in, not even a placeholder', async () => {
    signIn();
    const page = await mountPage(InviteMemberPage, '/groups/$groupId/invite', '/groups/G9/invite', {
      list_user_groups_with_channels: [group('G', 'Crew')],
      list_group_invite_links: [],
    });
    expect(page.host.querySelector('.page-title')?.textContent).toBe('Invite member — ');
    expect(page.host.querySelector('form')).toBeNull();
    expect(page.host.querySelector('[data-testid="page-message"]')).toBeNull();
    expect(callsOf(page.transport, 'list_group_invite_links')).toEqual([]);
  });
});

describe('typing while an invite is sent', () => {
  it('keeps every character typed after the send began when the send finishes', async () => {
    signIn();
    const sending = deferred<null>();
    const page = await mountPage(InviteMemberPage, '/groups/$groupId/invite', '/groups/G/invite', {
      list_user_groups_with_channels: [group('G', 'Crew')],
      list_group_invite_links: [],
      send_group_invite: () => sending.promise,
    });
    typeInto(input(page.host, 'invitee'), 'ada');
    await click(buttonNamed(page.host, 'Send Invite'));
    const next = 'bob@example.com';
    for (let i = 1; i <= next.length; i++) typeInto(input(page.host, 'invitee'), next.slice(0, i));
    sending.resolve(null);
    await settleAll();
    expect(callsOf(page.transport, 'send_group_invite')).toEqual([{ groupId: 'G', inviterId: 'U', inviteeIdentifier: 'ada' }]);
    expect(input(page.host, 'invitee').value).toBe(next);
  });

  it('clears the field after the send when nothing was typed meanwhile', async () => {
    signIn();
    const page = await mountPage(InviteMemberPage, '/groups/$groupId/invite', '/groups/G/invite', {
      list_user_groups_with_channels: [group('G', 'Crew')],
      list_group_invite_links: [],
      send_group_invite: null,
    });
    typeInto(input(page.host, 'invitee'), 'ada');
    await click(buttonNamed(page.host, 'Send Invite'));
    await settleAll();
    expect(input(page.host, 'invitee').value).toBe('');
  });
});

describe('invite links', () => {
  it('"Never" and "Unlimited" create a link without limits, shown once with "No expiry · unlimited uses"', async () => {
    signIn();
    const page = await mountPage(InviteMemberPage, '/groups/$groupId/invite', '/groups/G/invite', {
      list_user_groups_with_channels: [group('G', 'Crew')],
      list_group_invite_links: {
        sequence: [[], [{ id: 'L1', created_at: 'x', creator_username: 'me', expires_at: null, max_uses: null, uses: 0, revoked_at: null, is_live: true }]],
      },
      create_group_invite_link: { id: 'L1', token: TOKEN, url: `https://venlox.app/invite/${TOKEN}`, expires_at: null, max_uses: null },
    });
    expect(page.host.querySelector('h2')?.textContent).toBe('Invite someone to Crew');
    expect(page.host.querySelector('[aria-pressed="true"]')?.textContent).toBe('7 days');
    await click(buttonNamed(page.host, 'Never'));
    await click(buttonNamed(page.host, 'Unlimited'));
    await click(buttonNamed(page.host, 'Create invite link'));
    await settleAll();
    expect(callsOf(page.transport, 'create_group_invite_link')).toEqual([{ groupId: 'G', creatorId: 'U', expiresInHours: null, maxUses: null }]);
    expect(page.host.querySelector('[data-testid="created-link-limits"]')?.textContent).toBe('No expiry · unlimited uses');
    expect(page.host.querySelector('[data-link="L1"]')?.textContent).toBe('Active · 0 uses · no expiry · by @meRevoke');
    // The address lives in the page alone, never in the query cache.
    expect(JSON.stringify(page.client.getQueryCache().getAll().map((q) => q.state.data))).not.toContain(TOKEN);
  });
});

describe('all join requests', () => {
  it('approving the last request of a group removes its section', async () => {
    signIn();
    const page = await mountPage(AllJoinRequestsPage, '/join-requests', '/join-requests', {
      list_user_groups_with_channels: [group('G', 'Crew'), group('H', 'Other', 'member')],
      get_group_join_requests: { sequence: [[{ id: 'q1', group_id: 'G', requester_id: 'u5', requester_username: 'cy', status: 'pending' }, { id: 'q0', group_id: 'G', requester_id: 'u6', status: 'rejected' }], new Promise(() => {})] },
      approve_join_request: { status: 'Ok', group_id: 'G' },
    });
    expect(callsOf(page.transport, 'get_group_join_requests')).toEqual([{ groupId: 'G', requesterId: 'U' }]);
    expect(page.host.querySelector('[data-testid="join-requests-G"]')?.textContent).toBe('Pending requests to join CrewcyApproveReject');
    await click(buttonNamed(page.host, 'Approve'));
    await settleAll();
    expect(callsOf(page.transport, 'approve_join_request')).toEqual([{ requestId: 'q1', approverId: 'U' }]);
    expect(page.host.querySelector('[data-testid="join-requests-G"]')).toBeNull();
    expect(text(page.host)).toContain('No pending join requests.');
  });
});

describe('reporting', () => {
  it('sends the reason and the block, and thanks by name; a failure keeps the choice', async () => {
    signIn();
    const page = await mountPage(ReportPage, '/report/$userId', '/report/u2', {
      get_user_profile: { id: 'u2', username: 'eve', preferred_name: null },
      report_user: { sequence: [{ fail: 'core_error:network: offline' }, null] },
      list_dm_requests: [],
      list_dm_channels: [],
      list_blocked_users: [],
    });
    const lists = [['dmRequests', 'U'], ['dm-conversations', 'U'], ['blockedUsers', 'U']];
    for (const key of lists) page.client.setQueryData(key, []);
    expect(buttonNamed(page.host, 'Report and block')?.disabled).toBe(true);
    await click(buttonNamed(page.host, 'Harassment or threats'));
    await click(buttonNamed(page.host, 'Report and block'));
    await settleAll();
    expect(page.host.querySelector('[aria-pressed="true"]')?.textContent).toBe('Harassment or threats');
    expect(page.host.querySelector('[data-testid="form-error"]')).not.toBeNull();
    await click(buttonNamed(page.host, 'Report and block'));
    await settleAll();
    expect(callsOf(page.transport, 'report_user')[1]).toEqual({ reportedId: 'u2', reason: 'harassment', conversationId: null, messageId: null, alsoBlock: true });
    expect(text(page.host)).toContain('Thanks. We review every report. You also blocked @eve.');
    // The lists a block changes are stale now and read again when next shown.
    expect(lists.map((key) => page.client.getQueryState(key)?.isInvalidated)).toEqual([true, true, true]);
  });
});

describe('the conversation header', () => {
  const members = [{ user_id: 'U' }, { user_id: 'u2', username: 'ada', preferred_name: 'Ada L' }, { user_id: 'u3', username: 'lin' }, { user_id: 'u4', username: 'kim' }];
  it.each([
    ['two people: the title opens the peer profile', 2, 'Ada L', '/user/u2'],
    ['four people: a plain title and no profile button', 4, 'Ada L', null],
    ['an unknown conversation', 0, 'Direct Message', null],
  ])('%s', async (_, count, title, profilePath) => {
    signIn();
    const list = count ? [{ id: 'd1', created_at: 'x', members: members.slice(0, count) }] : [];
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', { list_dm_channels: list, list_dm_requests: [], mark_conversation_read: null });
    expect(page.host.querySelector('h1')?.textContent).toBe(title);
    expect(callsOf(page.transport, 'mark_conversation_read')).toEqual([{ conversationId: 'd1', userId: 'U' }]);
    expect(appStore.selectedConversationId).toBe('d1');
    const profile = page.host.querySelector<HTMLButtonElement>('h1 button');
    expect(profile?.getAttribute('aria-label') ?? null).toBe(profilePath ? 'View profile of @ada' : null);
    if (profile) {
      await click(profile);
      await settleAll();
      expect(page.path()).toBe(profilePath);
    }
  });
});

describe('an unsent row discarded while a re-read is on its way', () => {
  // The open conversation re-reads its first page after every ingest. One that started before
  // Discard answers with the row as the outbox held it then, possibly before the discard ends.
  it.each([
    ['worked', 'stays gone', null, false],
    ['failed', 'comes back', 'database is locked', true],
  ] as const)('stays hidden when that re-read answers; once the discard %s, the row %s', async (_, __, failure, shownAtEnd) => {
    signIn();
    const id = `01JUNSENT${Math.random().toString(36).slice(2, 10).toUpperCase()}`;
    const unsent = { id, conversation_id: 'd1', sender_id: 'U', content: 'not sent yet', sent_at: '2026-12-18T03:02:00Z', send_state: 'failed' };
    const sent = { id: 'm1', conversation_id: 'd1', sender_id: 'u2', content: 'hello', sent_at: '2026-12-18T03:00:00Z' };
    let queued = true;
    let hold = false;
    const held: Array<() => void> = [];
    const discarding = deferred<null>();
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', {
      list_dm_channels: [{ id: 'd1', created_at: 'x', members: [{ user_id: 'U' }, { user_id: 'u2', username: 'ada' }] }],
      list_dm_requests: [],
      mark_conversation_read: null,
      list_blocked_users: [],
      ingest_dm_envelopes: [],
      read_dm_messages: () => {
        // What the outbox holds when the read starts; a held read answers it later.
        const answer = { messages: queued ? [unsent, sent] : [sent], next_cursor: null };
        return hold ? new Promise((resolve) => held.push(() => resolve(answer))) : answer;
      },
      discard_unsent_message: () => discarding.promise,
    });
    await settleAll();
    const shown = () => text(page.host).includes('not sent yet');
    expect(shown()).toBe(true);
    hold = true;
    void page.client.invalidateQueries({ queryKey: ['messages', 'conversation', 'd1'] });
    await settleAll();
    hold = false;
    expect(held).toHaveLength(1);
    await click(buttonNamed(page.host.querySelector('[data-testid="unsent-notice"]')!, 'Discard'));
    await settleAll();
    expect(shown()).toBe(false);
    held[0]();
    await settleAll(10);
    expect(shown()).toBe(false);
    if (failure) discarding.reject(failure);
    else {
      queued = false;
      discarding.resolve(null);
    }
    await settleAll(10);
    expect(shown()).toBe(shownAtEnd);
  });
});

describe('messages of blocked users', () => {
  it.each([
    ['a blocked sender shows as blocked', [{ user_id: 'u2', username: 'ada' }], ['blocked user Blocked', 'mine']],
    ['nobody blocked shows every text', [], ['psst', 'mine']],
  ])('%s', async (_, blockedList, shown) => {
    signIn();
    const row = (id: string, sender: string, content: string, at: string) => ({ id, conversation_id: 'd1', sender_id: sender, content, sent_at: at, undecryptable: false });
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', {
      list_dm_channels: [{ id: 'd1', created_at: 'x', members: [{ user_id: 'U' }, { user_id: 'u2', username: 'ada' }] }],
      list_dm_requests: [],
      mark_conversation_read: null,
      list_blocked_users: blockedList,
      read_dm_messages: { messages: [row('m2', 'U', 'mine', '2026-12-18T03:01:00Z'), row('m1', 'u2', 'psst', '2026-12-18T03:00:00Z')], next_cursor: null },
    });
    await settleAll();
    const bodies = [...page.host.querySelectorAll('.message-body')].map((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim());
    expect(bodies).toEqual(shown);
  });
});

describe('a jump to a message', () => {
  it.each([
    ['a failed read of its page gives the jump up', { fail: 'offline' }],
    ['a message not found gives the jump up', { messages: [], next_cursor: null }],
  ])('%s', async (_, around) => {
    signIn();
    jumpRequest.request('d1', 'gone');
    const page = await mountPage(DmConversationPage, '/dms/$conversationId', '/dms/d1', {
      list_dm_channels: [{ id: 'd1', created_at: 'x', members: [{ user_id: 'U' }, { user_id: 'u2', username: 'ada' }] }],
      list_dm_requests: [],
      mark_conversation_read: null,
      list_blocked_users: [],
      read_dm_messages: { messages: [], next_cursor: null },
      read_messages_around: around,
    });
    await settleAll();
    expect(callsOf(page.transport, 'read_messages_around')).toEqual([{ conversationId: 'd1', messageId: 'gone', limit: expect.any(Number) }]);
    expect(jumpRequest.pendingFor('d1')).toBeNull();
  });
});

describe('conversation settings', () => {
  it.each([
    ['leaving opens home and clears the selection', null, '/', null],
    ['a refused leave stays with its message', { fail: 'not a member' }, '/dms/d1/settings', 'not a member'],
  ])('%s', async (_, answer, path, shown) => {
    signIn();
    appStore.selectConversation('d1');
    const page = await mountPage(DmSettingsPage, '/dms/$conversationId/settings', '/dms/d1/settings', {
      list_dm_channels: [{ id: 'd1', created_at: 'x', members: [{ user_id: 'U' }, { user_id: 'u2', username: '<i>ada</i>' }] }],
      leave_dm_channel: answer,
    });
    const question = page.host.querySelector('.group-confirm-question')!;
    expect(question.textContent).toBe('Leave your conversation with @<i>ada</i>?');
    expect(question.querySelector('strong')?.textContent).toBe('@<i>ada</i>');
    await click(buttonNamed(page.host, 'Leave conversation'));
    await settleAll();
    expect(callsOf(page.transport, 'leave_dm_channel')).toEqual([{ dmChannelId: 'd1', userId: 'U' }]);
    expect(page.path()).toBe(path);
    expect(appStore.selectedConversationId).toBe(shown ? 'd1' : null);
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent ?? null).toBe(shown);
  });

  it('exports this conversation alone from its icon, proposing its own file name', async () => {
    signIn();
    const page = await mountPage(DmSettingsPage, '/dms/$conversationId/settings', '/dms/d1/settings', {
      list_dm_channels: [],
      pick_save_path: '/home/u/venlox-dm-d1.json',
      export_archive: { fail: 'core_error:not_signed_in: Not signed in' },
    });
    await click(page.host.querySelector('[aria-label="Export conversation"]'));
    await settleAll();
    expect(callsOf(page.transport, 'pick_save_path')).toEqual([
      { options: { defaultPath: 'venlox-dm-d1.json', filters: [{ name: 'JSON', extensions: ['json'] }] } },
    ]);
    expect(callsOf(page.transport, 'export_archive')).toEqual([{ path: '/home/u/venlox-dm-d1.json', conversationId: 'd1' }]);
    const line = page.host.querySelector('[data-testid="export-result"]')!;
    expect(line.classList.contains('error')).toBe(true);
    expect(line.getAttribute('title')).toBe(line.textContent);
    expect(line.textContent).toBe("You're not signed in on this device. Sign in again.");
  });
});
