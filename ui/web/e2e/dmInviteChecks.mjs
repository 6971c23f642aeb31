// Browser checks of the direct-message, invite, join-request and report pages on the scripted
// bridge: each page's loading, empty, error and list states, the request bar, link creation,
// an accept that fails, and screenshots in English and Arabic, modern and terminal skins.
import { join } from 'node:path';

const TOKEN = 'AbCdEfGh_-123456.' + 'x'.repeat(43);
const PENDING = { __pending: true };
const hoursAgo = (h) => new Date(Date.now() - h * 3600_000).toISOString();
const REQUEST = {
  id: 'dm-r',
  created_by: 'u-eve',
  created_at: hoursAgo(2),
  members: [{ user_id: 'u-self', username: 'robin' }, { user_id: 'u-eve', username: 'eve', accepted_at: hoursAgo(2) }],
};
const INVITE = { id: 'inv-1', group_id: 'g-owls', group_name: 'Night Owls', inviter_id: 'u-ada', inviter_username: 'ada', created_at: hoursAgo(1) };
const WORLD = {
  list_dm_requests: [REQUEST],
  get_pending_invites: [INVITE],
  read_last_messages: [
    { conversation_id: 'dm-1', sender_username: 'ada', content: 'Lunch **tomorrow**?' },
    { conversation_id: 'dm-r', sender_username: 'eve', content: 'hi, we met at the meetup' },
  ],
  list_peer_verifications: { 'u-ada': { verified: true, key_changed: false } },
  list_blocked_users: [{ user_id: 'u-mal', username: 'mallory', blocked_at: hoursAgo(30) }],
  get_group_join_requests: [{ id: 'jr-1', group_id: 'g-eng', requester_id: 'u-cy', requester_username: 'cy', status: 'pending', created_at: hoursAgo(1) }],
  list_group_invite_links: [
    { id: 'l-1', created_at: hoursAgo(50), creator_username: 'robin', expires_at: null, max_uses: 1, uses: 1, revoked_at: null, is_live: false },
    { id: 'l-2', created_at: hoursAgo(5), creator_username: 'robin', expires_at: '2027-01-01T00:00:00Z', max_uses: null, uses: 3, revoked_at: null, is_live: true },
  ],
  mark_conversation_read: null,
  list_group_invites: [],
};
const SKINS = {
  modern: JSON.stringify({ skin: 'refined', accent_color: 'fabf5a' }),
  terminal: JSON.stringify({ skin: 'terminal', accent_color: '8ad6a7', background_color: '080b09' }),
};

export async function dmInviteChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const open = async (path, overrides = {}, locale = 'en-US', skin = 'modern') => {
    const opened = await openPage({ locale, overrides: { ...WORLD, get_preferences: SKINS[skin], ...overrides } });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate((p) => window.__venloxDebug.navigate(p), path);
    return opened;
  };

  // [page, path, state, overrides, a text the state shows]
  const STATES = [
    ['DM list', '/dms', 'loading', { list_dm_channels: PENDING }, 'Loading…'],
    ['DM list', '/dms', 'error', { list_dm_channels: { fail: 'directory unreachable' } }, "Couldn't load your conversations: directory unreachable"],
    ['DM list', '/dms', 'empty', { list_dm_channels: [], list_dm_requests: [] }, 'Blocked Users'],
    ['DM list', '/dms', 'list', {}, 'ada: Lunch tomorrow?'],
    ['requests', '/dms/requests', 'loading', { list_dm_requests: PENDING }, 'Loading'],
    ['requests', '/dms/requests', 'empty', { list_dm_requests: [] }, 'No pending requests.'],
    ['requests', '/dms/requests', 'error', { list_dm_requests: { fail: 'directory unreachable' } }, "Couldn't load the requests: directory unreachable"],
    ['requests', '/dms/requests', 'list', {}, 'eve: hi, we met at the meetup'],
    ['blocked', '/dms/blocked', 'empty', { list_blocked_users: [] }, 'No blocked users.'],
    ['blocked', '/dms/blocked', 'error', { list_blocked_users: { fail: 'offline' } }, "Couldn't load the blocked users: offline"],
    ['blocked', '/dms/blocked', 'list', {}, 'mallory'],
    ['invites', '/invites', 'loading', { get_pending_invites: PENDING }, 'Loading'],
    ['invites', '/invites', 'empty', { get_pending_invites: [] }, 'No pending invites.'],
    ['invites', '/invites', 'error', { get_pending_invites: { fail: 'offline' } }, "Couldn't load your invites: offline"],
    ['invites', '/invites', 'list', {}, 'Invited by ada'],
    ['join requests', '/join-requests', 'loading', { get_group_join_requests: PENDING }, 'Loading…'],
    ['join requests', '/join-requests', 'empty', { get_group_join_requests: [] }, 'No pending join requests.'],
    ['join requests', '/join-requests', 'list', {}, 'Pending requests to join Engineering'],
    ['group join requests', '/groups/g-eng/join-requests', 'error', { get_group_join_requests: { fail: 'only admins' } }, "Couldn't load the join requests: only admins"],
    ['group join requests', '/groups/g-eng/join-requests', 'empty', { get_group_join_requests: [] }, 'No pending requests.'],
    ['invite links', '/groups/g-eng/invite', 'error', { list_group_invite_links: { fail: 'only group admins can view invite links' } }, "Couldn't load the invite links: only group admins can view invite links"],
    ['invite links', '/groups/g-eng/invite', 'list', {}, 'Expired · 1/1 use · no expiry · by @robin'],
  ];
  for (const [name, path, state, overrides, shown] of STATES) {
    await check(`${name} (${path}) ${state}: "${shown}"`, async () => {
      const { page, context, problems } = await open(path, overrides);
      await page.getByText(shown, { exact: false }).first().waitFor();
      if (state === 'list') await page.screenshot({ path: join(shots, `${path.replaceAll('/', '_').slice(1)}-list.png`) });
      if (problems.length) throw new Error(problems.join('\n'));
      await context.close();
    });
  }

  for (const [locale, skin] of [['en-US', 'terminal'], ['ar-EG', 'modern'], ['ar-EG', 'terminal']]) {
    await check(`${locale} ${skin}: the pages draw in this language and skin`, async () => {
      const { page, context, problems } = await open('/dms', {}, locale, skin);
      await page.getByText('Lunch tomorrow?', { exact: false }).waitFor();
      const tag = `${locale.slice(0, 2)}-${skin}`;
      await page.screenshot({ path: join(shots, `dms-list-${tag}.png`) });
      for (const [path, shown, file] of [
        ['/dms/requests', 'we met at the meetup', 'requests'],
        ['/dms/dm-r', 'wants to send you messages.', 'request-bar'],
        ['/invites', 'Night Owls', 'invites'],
        ['/groups/g-eng/invite', 'Existing links', 'invite-member'],
        ['/join-requests', 'Approve', 'join-requests'],
        ['/report/u-eve', 'Harassment or threats', 'report'],
      ]) {
        await page.evaluate((p) => window.__venloxDebug.navigate(p), path);
        await page.getByText(shown, { exact: false }).first().waitFor();
        await page.screenshot({ path: join(shots, `${file}-${tag}.png`) });
      }
      if (problems.length) throw new Error(problems.join('\n'));
      await context.close();
    });
  }

  await check('the request bar: Accept is focused; Block sends the sender and lands on the requests list', async () => {
    const { page, context } = await open('/dms/dm-r', { block_user: null });
    const bar = page.getByTestId('request-bar');
    await bar.getByText('@eve', { exact: true }).waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Accept');
    await page.screenshot({ path: join(shots, 'request-bar.png') });
    await bar.getByRole('button', { name: 'Block' }).click();
    await page.getByTestId('dm-requests').waitFor();
    expectEqual(JSON.stringify(await callsOf(page, 'block_user')), JSON.stringify([{ blockerId: 'u-self', blockedId: 'u-eve' }]), 'block_user');
    await context.close();
  });

  await check('an accepted invite that fails comes back with "Couldn\'t accept the invite. Try again."', async () => {
    const { page, context } = await open('/invites', { accept_group_invite: { fail: 'refused' }, poll_mls_welcomes: null });
    await page.getByText('Night Owls').waitFor();
    await page.getByRole('button', { name: 'Accept' }).click();
    await page.getByText("Couldn't accept the invite. Try again.").waitFor();
    await page.getByText('Night Owls').waitFor();
    expectEqual(await page.locator('.sidebar').getByText('Night Owls').count(), 0, 'provisional group left in the sidebar');
    expectEqual((await callsOf(page, 'poll_mls_welcomes')).length, 0, 'welcome polls after a failed accept');
    await page.screenshot({ path: join(shots, 'invites-accept-failed.png') });
    await context.close();
  });

  await check('"Never" and "Unlimited" give a link without limits: "No expiry · unlimited uses"', async () => {
    const created = { id: 'l-9', token: TOKEN, url: `https://venlox.app/invite/${TOKEN}`, expires_at: null, max_uses: null };
    const { page, context } = await open('/groups/g-eng/invite', { create_group_invite_link: created, write_clipboard_text: true });
    await page.getByRole('button', { name: 'Never' }).click();
    await page.getByRole('button', { name: 'Unlimited' }).click();
    await page.getByRole('button', { name: 'Create invite link' }).click();
    await page.getByTestId('created-link-limits').getByText('No expiry · unlimited uses').waitFor();
    await page.getByRole('button', { name: 'Copy invite link' }).click();
    await page.getByRole('button', { name: 'Invite link copied' }).waitFor();
    expectEqual(
      JSON.stringify(await callsOf(page, 'create_group_invite_link')),
      JSON.stringify([{ groupId: 'g-eng', creatorId: 'u-self', expiresInHours: null, maxUses: null }]),
      'create_group_invite_link',
    );
    await page.screenshot({ path: join(shots, 'invite-link-created.png') });
    await context.close();
  });

  await check('joining: a pasted address with a query previews "Join Crew?" and sends the text as typed', async () => {
    const { page, context } = await open('/join', { preview_group_invite_link: { group_name: 'Crew' }, redeem_group_invite_link: { group_id: 'g-garden', group_name: 'Community Garden' } });
    await page.getByLabel('Invite link or code').fill(`https://venlox.app/invite/${TOKEN}?utm=x`);
    await page.getByRole('heading', { name: 'Join Crew?' }).waitFor();
    await page.screenshot({ path: join(shots, 'join-preview.png') });
    await page.getByRole('button', { name: 'Join group' }).click();
    await page.getByTestId('breadcrumbs').getByText('Community Garden').waitFor();
    expectEqual(JSON.stringify((await callsOf(page, 'redeem_group_invite_link'))[0]), JSON.stringify({ token: `https://venlox.app/invite/${TOKEN}?utm=x`, userId: 'u-self' }), 'redeem');
    await context.close();
  });

  await check('an admin sees "Join Requests · 1 pending" on the home menu and the status counter; approving empties both', async () => {
    const { page, context } = await open('/', { get_group_join_requests: { sequence: [[WORLD.get_group_join_requests[0]], []] }, approve_join_request: { status: 'Ok', group_id: 'g-eng' } });
    const entry = page.getByRole('menuitem', { name: /Join Requests/ });
    await entry.getByText('1 pending').waitFor();
    expectEqual(await page.getByRole('button', { name: 'Pending join requests' }).innerText(), '1', 'status counter');
    await entry.click();
    await page.getByRole('button', { name: 'Approve' }).click();
    await page.getByText('No pending join requests.').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/'));
    await page.getByRole('menuitem', { name: /Join a Group/ }).waitFor();
    expectEqual(await page.getByRole('menuitem', { name: /Join Requests/ }).count(), 0, 'home entry after approving');
    await context.close();
  });

  await check('the status-bar alert of a group invite opens /invites', async () => {
    const { page, context } = await open('/', { list_dm_requests: [] });
    // The alert blinks (hidden half the time), so it is pressed by its click event.
    const alert = page.getByTestId('status-bar').locator('button.blink', { hasText: '@ada' });
    await alert.waitFor({ state: 'attached' });
    await alert.dispatchEvent('click');
    await page.getByText('Invited by ada').waitFor();
    expectEqual(await page.getByTestId('breadcrumbs').innerText().then((t) => t.includes('Invites')), true, 'breadcrumbs');
    await context.close();
  });

  await check('"/report/<user>" with "Report and block" thanks by name', async () => {
    const { page, context } = await open('/report/u-eve', { report_user: null, get_user_profile: { id: 'u-eve', username: 'eve', preferred_name: null } });
    await page.getByRole('heading', { name: 'Report @eve' }).waitFor();
    await page.getByRole('button', { name: 'Harassment or threats' }).click();
    await page.getByRole('button', { name: 'Report and block' }).click();
    await page.getByText('Thanks. We review every report. You also blocked @eve.').waitFor();
    expectEqual(
      JSON.stringify(await callsOf(page, 'report_user')),
      JSON.stringify([{ reportedId: 'u-eve', reason: 'harassment', conversationId: null, messageId: null, alsoBlock: true }]),
      'report_user',
    );
    await page.screenshot({ path: join(shots, 'report-sent.png') });
    await context.close();
  });
}
