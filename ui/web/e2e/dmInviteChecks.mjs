// Browser checks of the direct-message, invite, join-request and report pages on the scripted
// bridge: each page's loading, empty, error and list states, the request bar, link creation,
// an accept that fails, and screenshots in English and Arabic, modern and terminal skins.
import { join } from 'node:path';
import { textsFor } from './catalogText.mjs';
import { SKINS } from './skins.mjs';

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

export async function dmInviteChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const open = async (path, overrides = {}, locale = 'en-US', skin = 'modern') => {
    const opened = await openPage({ locale, overrides: { ...WORLD, get_preferences: SKINS[skin], ...overrides } });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate((p) => window.__venloxDebug.navigate(p), path);
    return opened;
  };

  // Each state is one window whose lists all answer that way; every page is visited in it.
  const LISTS = ['list_dm_channels', 'list_dm_requests', 'list_blocked_users', 'get_pending_invites', 'get_group_join_requests', 'list_group_invite_links'];
  const STATE_ANSWERS = {
    loading: Object.fromEntries(LISTS.map((cmd) => [cmd, PENDING])),
    empty: Object.fromEntries(LISTS.map((cmd) => [cmd, []])),
    error: Object.fromEntries(LISTS.map((cmd) => [cmd, { fail: 'directory unreachable' }])),
    list: {},
  };
  // path: the text each state shows (null: the state is not the page's own)
  const PAGES = [
    ['/dms', { loading: 'Loading…', empty: 'Blocked Users', error: "Couldn't load your conversations: directory unreachable", list: 'ada: Lunch tomorrow?' }],
    ['/dms/requests', { loading: 'Loading', empty: 'No pending requests.', error: "Couldn't load the requests: directory unreachable", list: 'eve: hi, we met at the meetup' }],
    ['/dms/blocked', { loading: 'Loading', empty: 'No blocked users.', error: "Couldn't load the blocked users: directory unreachable", list: 'mallory' }],
    ['/invites', { loading: 'Loading', empty: 'No pending invites.', error: "Couldn't load your invites: directory unreachable", list: 'Invited by ada' }],
    ['/join-requests', { loading: 'Loading…', empty: 'No pending join requests.', error: 'No pending join requests.', list: 'Pending requests to join Engineering' }],
    ['/groups/g-eng/join-requests', { loading: 'Loading…', empty: 'No pending requests.', error: "Couldn't load the join requests: directory unreachable", list: 'cy' }],
    ['/groups/g-eng/invite', { loading: 'Existing links', empty: 'Existing links', error: "Couldn't load the invite links: directory unreachable", list: 'Expired · 1/1 use · no expiry · by @robin' }],
  ];
  for (const [state, answers] of Object.entries(STATE_ANSWERS)) {
    await check(`the pages ${state === 'list' ? 'list what the program answers' : `show the ${state} state`}`, async () => {
      const { page, context, problems } = await open('/', answers);
      for (const [path, texts] of PAGES) {
        await page.evaluate((p) => window.__venloxDebug.navigate(p), path);
        try {
          await page.locator('.page-frame').getByText(texts[state], { exact: false }).first().waitFor({ timeout: 10_000 });
        } catch {
          throw new Error(`${path} (${state}) does not show "${texts[state]}"`);
        }
        if (state === 'list') await page.screenshot({ path: join(shots, `${path.replaceAll('/', '_').slice(1)}-list.png`) });
      }
      if (problems.length) throw new Error(problems.join('\n'));
      await context.close();
    });
  }

  // Without realtime notices a window learns of what others did when it opens the page.
  for (const [path, cmd, later, shown] of [
    ['/invites', 'get_pending_invites', [INVITE], 'Invited by ada'],
    ['/dms/requests', 'list_dm_requests', [REQUEST], 'we met at the meetup'],
    ['/dms/blocked', 'list_blocked_users', WORLD.list_blocked_users, 'mallory'],
  ]) {
    await check(`opening ${path} reads ${cmd} again and shows what arrived since`, async () => {
      const { page, context } = await open(path, { [cmd]: { sequence: [[], later] } });
      await page.waitForFunction((c) => window.__VENLOX_TRANSPORT__.calls.some((x) => x.cmd === c), cmd);
      await page.evaluate((p) => window.__venloxDebug.navigate(p), '/dms');
      await page.getByRole('menuitem', { name: /New Message/ }).waitFor();
      await page.evaluate((p) => window.__venloxDebug.navigate(p), path);
      await page.locator('.page-frame').getByText(shown, { exact: false }).first().waitFor();
      await context.close();
    });
  }

  for (const [locale, skin] of [['en-US', 'terminal'], ['ar-EG', 'modern'], ['ar-EG', 'terminal']]) {
    await check(`${locale} ${skin}: the pages draw in this language and skin`, async () => {
      const t = textsFor(locale);
      const { page, context, problems } = await open('/dms', {}, locale, skin);
      await page.getByText('Lunch tomorrow?', { exact: false }).waitFor();
      const tag = `${locale.slice(0, 2)}-${skin}`;
      await page.screenshot({ path: join(shots, `dms-list-${tag}.png`) });
      for (const [path, shown, file] of [
        ['/dms/requests', 'we met at the meetup', 'requests'],
        ['/dms/dm-r', t('dms:conversation.requestText', { name: '@eve' }), 'request-bar'],
        ['/invites', 'Night Owls', 'invites'],
        ['/groups/g-eng/invite', t('dms:links.existing'), 'invite-member'],
        ['/join-requests', t('dms:joinRequests.approve'), 'join-requests'],
        ['/report/u-eve', t('dms:report.harassment'), 'report'],
      ]) {
        await page.evaluate((p) => window.__venloxDebug.navigate(p), path);
        await page.getByText(shown, { exact: false }).first().waitFor();
        await page.screenshot({ path: join(shots, `${file}-${tag}.png`) });
      }
      if (problems.length) throw new Error(problems.join('\n'));
      await context.close();
    });
  }

  await check('a message request is listed under DMs with its mark, counts among the unread and opens with both members', async () => {
    const { page, context, problems } = await open('/');
    const row = page.getByTestId('sidebar-dm-request');
    await row.getByText('eve').waitFor();
    await row.getByText('Request').waitFor();
    // The DMs heading and the status bar count ada's unread message and the waiting request.
    expectEqual(await page.locator('a.sidebar-header[href="/dms"] .badge').textContent(), '2', 'the DMs badge');
    expectEqual(await page.getByRole('button', { name: 'Unread direct messages' }).textContent(), '2', 'the status bar counter');
    await page.getByRole('menuitem', { name: /DMs/ }).getByText('[2]').waitFor();
    // The total: three in #general, one from ada, one request.
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'tray_set_unread').at(-1)?.args.count === 5);
    await page.screenshot({ path: join(shots, 'sidebar-dm-request.png') });
    await row.click();
    await page.getByTestId('request-bar').waitFor();
    await page.getByTestId('right-panel').getByText('Members — 2').waitFor();
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('the request bar: Accept is focused; Block sends the sender and lands on the requests list', async () => {
    const { page, context } = await open('/dms/dm-r', { block_user: null });
    const bar = page.getByTestId('request-bar');
    await bar.getByText('@eve', { exact: true }).waitFor();
    await page.getByTestId('breadcrumbs').getByText('@eve').waitFor();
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
    // The session asks for welcomes once when it starts; the accept must add none.
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'poll_mls_welcomes'));
    const pollsBefore = (await callsOf(page, 'poll_mls_welcomes')).length;
    await page.getByRole('button', { name: 'Accept' }).click();
    await page.getByText("Couldn't accept the invite. Try again.").waitFor();
    await page.getByText('Night Owls').waitFor();
    expectEqual(await page.locator('.sidebar').getByText('Night Owls').count(), 0, 'provisional group left in the sidebar');
    expectEqual((await callsOf(page, 'poll_mls_welcomes')).length, pollsBefore, 'welcome polls after a failed accept');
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
    const { page, context } = await open('/', { get_group_join_requests: { sequence: [[WORLD.get_group_join_requests[0]], [WORLD.get_group_join_requests[0]], []] }, approve_join_request: { status: 'Ok', group_id: 'g-eng' } });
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

  // A changed key stays marked in the sidebar and the /dms list after the program re-pinned
  // it, until the user verifies or dismisses; the timeline's notice offers both.
  await check('a changed key is marked in both lists and its notice offers Dismiss', async () => {
    const mark = "Identity key changed — re-verify";
    const { page, context, problems } = await open('/dms', {
      list_peer_verifications: [{ peer_user_id: 'u-ada', verified: false, key_changed: true }],
      list_key_change_notices: [{ id: 1, peer_user_id: 'u-ada', detected_at: hoursAgo(1) }],
      dismiss_key_change: null,
    });
    await page.locator('.page-frame').getByText('Lunch tomorrow?', { exact: false }).waitFor();
    await page.locator(`.page-frame [aria-label="${mark}"]`).first().waitFor();
    await page.screenshot({ path: join(shots, 'dms-list-key-changed.png') });
    await page.evaluate((p) => window.__venloxDebug.navigate(p), '/dms/dm-1');
    const notice = page.getByTestId('key-change-notice');
    await notice.getByRole('button', { name: 'Dismiss' }).waitFor();
    await page.locator(`.sidebar-row [aria-label="${mark}"]`).first().waitFor();
    await page.screenshot({ path: join(shots, 'dm-key-change-notice.png') });
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((x) => x.cmd === 'dismiss_key_change' && x.args.peerUserId === 'u-ada'));
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  // A failed connection reads in the interface's words, not the network library's.
  await check('an invite that meets an empty reply says the server closed the connection', async () => {
    const { page, context } = await open('/groups/g-eng/invite', {
      send_group_invite: { fail: 'Server returned nothing (no headers, no data): Empty reply from server' },
    });
    await page.locator('[data-field="invitee"] input').fill('bob@example.com');
    await page.getByRole('button', { name: 'Send Invite' }).click();
    const shown = await page.getByTestId('form-error').textContent({ timeout: 10_000 });
    expectEqual(shown, 'The server closed the connection without answering. Try again in a moment.', 'error line');
    expectEqual(await page.locator('[data-field="invitee"] input').inputValue(), 'bob@example.com', 'the field keeps its text');
    await page.screenshot({ path: join(shots, 'invite-transport-error.png') });
    await context.close();
  });
}
