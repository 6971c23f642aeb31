// Browser checks of the bot pages and the composer's App commands on the scripted bridge: a
// group at its bot limit, adding a bot by a code typed loosely, an update held until its new
// trigger is allowed, a stale approval that re-reads the App, a first approval with every
// channel unticked, a refused App, the non-admin line, and "/" in a channel.
import { join } from 'node:path';

const HASH = 'a'.repeat(64);
const MANIFEST = {
  name: 'echo', version: '1.0.0', description: 'Says back the line it is given', triggers: ['commands', 'mentions'],
  read: { channels: ['*'], history: 0, events: ['created'] }, actions: ['post', 'reply'], state: { quota: 0 }, egress: [],
};
const CHANNELS = [{ id: 'c-general', name: 'general' }, { id: 'c-release', name: 'release-train' }];
const GRANTS = { channels: CHANNELS, history: 0, events: ['created'], actions: ['post', 'reply'], egress: [] };
const APPROVED = {
  seq: 1, development: false, appHash: HASH, developerKey: null, manifestHash: 'm'.repeat(64), source: 'https://apps.example.org/echo',
  autoUpdate: false, approverUserId: 'u-ada', issuedAt: 1767600000, cannotSendOutside: true, manifest: MANIFEST, grants: GRANTS,
};
const view = (over) => ({
  groupId: 'g-eng', botUserId: 'b-1', channels: CHANNELS, approved: APPROVED, pending: null, running: null, approvalRefusal: null,
  report: { state: 'running', reason: '', detail: '', updatedAt: 0 }, latestSeq: 1, ...over,
});
// An update whose only change is a new trigger: nothing more to grant, but it must be allowed.
const TRIGGER_UPDATE = view({
  pending: {
    appHash: 'b'.repeat(64), manifestHash: 'n'.repeat(64), source: null, developerKey: null, widens: true,
    manifest: { ...MANIFEST, version: '1.1.0', triggers: ['commands', 'mentions', 'schedule'] },
    suggestedGrants: GRANTS,
    changes: [{ field: 'trigger', kind: 'added', value: 'schedule', widening: true }],
  },
  report: { state: 'awaiting_approval', reason: 'build_widens', detail: '', updatedAt: 0 },
});
const FIRST = view({
  approved: null,
  pending: { appHash: HASH, manifestHash: 'm'.repeat(64), source: null, developerKey: null, widens: false, manifest: MANIFEST, suggestedGrants: GRANTS, changes: [] },
  report: { state: 'awaiting_approval', reason: 'not_approved', detail: '', updatedAt: 0 },
  latestSeq: 0,
});
const bots = (n) => Array.from({ length: n }, (_, i) => ({ userId: `b-${i + 1}`, groupId: 'g-eng', displayName: `Bot ${i + 1}`, username: `bot${i + 1}`, hostCount: 1 + (i % 2) }));

export async function botChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const open = async (path, overrides = {}) => {
    const opened = await openPage({ overrides });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate((p) => window.__venloxDebug.navigate(p), path);
    return opened;
  };
  const main = (page) => page.locator('.page-frame');

  await check('bots: the group menu leads to the list; with 25 bots the limit text stands instead of the add button', async () => {
    const { page, context } = await openPage({ overrides: { list_group_bots: bots(25) } });
    await page.getByTestId('main-layout').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng'));
    await page.getByRole('menuitem', { name: 'Bots' }).click();
    const list = page.getByTestId('bot-list');
    await list.getByText('This group has 25 bots, the most it can have. Delete one to add another.').waitFor();
    await list.getByRole('button', { name: 'Bot 2 @bot2 · 2 hosts' }).waitFor();
    await list.getByRole('button', { name: 'Bot 25 @bot25 · 1 host' }).waitFor();
    expectEqual(await list.getByRole('button', { name: 'Add a bot' }).count(), 0, 'add buttons at the limit');
    await page.screenshot({ path: join(shots, 'bots-list-at-limit.png') });
    await context.close();
  });

  await check('bots: a code typed loosely is cleaned; a failed check clears it; the review adds the bot with what was left on', async () => {
    const preview = { app: { manifest: MANIFEST, appHash: HASH, manifestHash: 'm'.repeat(64), developerKey: null, source: null, suggestedGrants: GRANTS, changes: [] }, channels: CHANNELS };
    const { page, context } = await open('/groups/g-eng/bots/new', {
      preview_bot_pairing: { sequence: [{ fail: 'pairing_code_mismatch: no open pairing request has this code' }, preview] },
      create_bot: { userId: 'b-1', groupId: 'g-eng', displayName: 'Echo', username: 'echo-bot', hostCount: 1 },
    });
    const code = page.getByLabel('Code the App printed');
    await code.fill('ab-ilou1234cd');
    expectEqual(await code.inputValue(), 'AB1234CD', 'the code kept');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText("That code doesn't match. Read it again off the bot's machine and type it in.").waitFor();
    expectEqual(await code.inputValue(), '', 'the code after a failure');
    expectEqual(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true, 'Continue without a code');
    await code.fill('k7mq-2x9p');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('This bot will run echo').waitFor();
    await page.getByTestId('trust-note').waitFor();
    await page.getByRole('checkbox', { name: '#release-train' }).uncheck();
    expectEqual(await page.getByLabel('Bot name').inputValue(), 'echo', 'the name starts as the App name');
    await page.getByText('This bot will run echo').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'bots-review.png') });
    await page.getByRole('button', { name: 'Add bot' }).click();
    await page.getByTestId('bot-page').waitFor();
    const [input] = (await callsOf(page, 'create_bot')).map((a) => a.input);
    expectEqual(JSON.stringify(input), JSON.stringify({
      groupId: 'g-eng', code: 'K7MQ2X9P', displayName: 'echo', appHash: HASH, manifestHash: 'm'.repeat(64),
      grants: { channels: [{ id: 'c-general', name: 'general' }], history: 0, events: ['created'], actions: ['post', 'reply'], egress: [] },
    }), 'create_bot input');
    await context.close();
  });

  await check('bots: an update that only adds a trigger keeps "Approve update" disabled until "Allow" is on', async () => {
    const { page, context } = await open('/groups/g-eng/bots/b-1', { get_bot_app: TRIGGER_UPDATE, approve_bot_app: view({ approved: { ...APPROVED, seq: 2 } }) });
    const body = main(page);
    await body.getByText('Approve the update to echo 1.1.0').waitFor();
    await body.getByText('Waiting for your approval.').waitFor();
    const change = body.locator('[data-change="trigger:added:schedule"]');
    await change.getByText('New access').waitFor();
    await change.getByText('Needed to approve').waitFor();
    const approve = body.getByRole('button', { name: 'Approve update' });
    expectEqual(await approve.isDisabled(), true, 'Approve update before Allow');
    await body.getByText('Allow each new access marked as needed to approve this update.').waitFor();
    await body.getByTestId('what-changed').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'bots-update.png') });
    await change.getByRole('switch', { name: 'Allow' }).check();
    expectEqual(await approve.isDisabled(), false, 'Approve update after Allow');
    await approve.click();
    await body.getByText('Approval 2').waitFor();
    const [input] = (await callsOf(page, 'approve_bot_app')).map((a) => a.input);
    expectEqual(JSON.stringify([input.appHash, input.manifestHash, input.development]), JSON.stringify(['b'.repeat(64), 'n'.repeat(64), false]), 'approved build');
    await context.close();
  });

  await check('bots: "app_approval_stale" shows its text and reads the App again', async () => {
    const { page, context } = await open('/groups/g-eng/bots/b-1', { get_bot_app: FIRST, approve_bot_app: { fail: 'app_approval_stale: approval 1 is already taken' } });
    const body = main(page);
    await body.getByText('Approve echo to run as this bot').waitFor();
    const before = (await callsOf(page, 'get_bot_app')).length;
    await body.getByRole('button', { name: 'Approve', exact: true }).click();
    await body.getByText('Another admin approved this bot just now. Look again before you approve.').waitFor();
    await page.waitForFunction((n) => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'get_bot_app').length > n, before);
    await context.close();
  });

  await check('bots: unticking every channel approves an App that reads no channel', async () => {
    const { page, context } = await open('/groups/g-eng/bots/b-1', { get_bot_app: FIRST, approve_bot_app: view({ approved: { ...APPROVED, grants: { ...GRANTS, channels: [] } } }) });
    const body = main(page);
    await body.getByText('Approve echo to run as this bot').waitFor();
    await body.getByRole('checkbox', { name: '#general' }).uncheck();
    await body.getByRole('checkbox', { name: '#release-train' }).uncheck();
    await body.getByRole('button', { name: 'Approve', exact: true }).click();
    await body.getByTestId('approved-by').waitFor();
    const [input] = (await callsOf(page, 'approve_bot_app')).map((a) => a.input);
    expectEqual(JSON.stringify(input.grants.channels), '[]', 'channels approved');
    expectEqual(JSON.stringify([input.appHash, input.developerKey, input.autoUpdate]), JSON.stringify([HASH, null, false]), 'the rest of the approval');
    await context.close();
  });

  await check('bots: a refused App shows "This bot is not running" with the reason\'s own text; the bot page shows approval and hosts', async () => {
    const { page, context } = await open('/groups/g-eng/bots/b-1', { get_bot_app: view({ approvalRefusal: { code: 'not_admin', detail: 'approver u-ada is a member' }, report: { state: 'refused', reason: 'not_admin', detail: '', updatedAt: 0 } }) });
    const body = main(page);
    const status = body.getByTestId('bot-status');
    await status.getByText('This bot is not running').waitFor();
    await status.getByText("The person who approved it isn't an admin of this group.").waitFor();
    await body.getByText(/^Approved by Ada Lovelace on .+ · Approval 1$/).waitFor();
    await body.getByTestId('bot-hosts').getByText('rack 1').waitFor();
    await body.getByTestId('bot-hosts').getByText(/^Linux · Last seen /).waitFor();
    await page.screenshot({ path: join(shots, 'bots-bot-page.png') });
    await body.getByRole('button', { name: 'Revoke' }).click();
    await body.getByText("This is the bot's only host. Once it is revoked the bot can't be recovered: delete it and create a new one.").waitFor();
    await context.close();
  });

  await check('bots: a member who is not an admin sees only the admins\' line on every bot route, and the bot marks in the member list', async () => {
    const { page, context } = await openPage({ overrides: { list_group_apps: [{ botUserId: 'u-bot', development: true, cannotSendOutside: true, manifest: MANIFEST, grants: GRANTS }] } });
    await page.getByTestId('main-layout').waitFor();
    for (const path of ['/groups/g-garden/bots', '/groups/g-garden/bots/new', '/groups/g-garden/bots/b-1', '/groups/g-garden/bots/b-1/add-host', '/groups/g-garden/bots/b-1/delete']) {
      await page.evaluate((p) => window.__venloxDebug.navigate(p), path);
      await main(page).getByText("Only this group's admins manage its bots.").waitFor();
    }
    expectEqual((await callsOf(page, 'get_bot_app')).length, 0, 'App reads for a non-admin');
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-garden/members'));
    const bot = page.locator('[data-member="u-bot"]');
    await bot.getByText('Bot', { exact: true }).waitFor();
    await bot.getByText('Development build').waitFor();
    expectEqual(await page.locator('[data-member="u-ada"]').getByText('Development build').count(), 0, 'marks on a person');
    await context.close();
  });

  await check('composer: "/" in a channel offers its Apps\' commands; a request goes privately, an ambiguous one is refused', async () => {
    const entry = (command, app, over = {}) => ({ installationId: `i-${app}`, botUserId: `b-${app}`, botUsername: `${app}bot`, appName: app, command, description: '', argHint: null, request: false, channels: ['c-general'], needsTarget: false, ...over });
    const { page, context } = await open('/groups/g-eng/channels/c-general', {
      list_group_commands: [
        entry('echo', 'echo', { description: 'Repeat a line in the channel' }),
        entry('ask', 'oracle', { request: true }),
        entry('poll', 'votes', { needsTarget: true }),
        entry('poll', 'tally', { needsTarget: true }),
        entry('deploy', 'ship', { channels: ['c-release'] }),
      ],
      send_command_request: { fail: 'bot_requests_unavailable: requests are not carried yet' },
    });
    const input = page.getByTestId('composer-input');
    await input.click();
    await input.pressSequentially('/ec');
    const list = page.getByTestId('suggestions');
    await list.getByText('/echo').waitFor();
    expectEqual(await list.getByText('/deploy').count(), 0, 'a command of another channel');
    await page.screenshot({ path: join(shots, 'composer-app-command.png') });
    await page.keyboard.press('Enter');
    expectEqual(await input.inputValue(), '/echo ', 'the chosen command');
    await input.fill('/ask how far is it');
    await page.getByText('Sent privately to oracle, not posted in this channel').waitFor();
    await page.keyboard.press('Enter');
    await page.getByText("Private requests to Apps aren't available in this version. Nothing was posted.").waitFor();
    expectEqual(await input.inputValue(), '/ask how far is it', 'the text after a refused request');
    await input.fill('/poll lunch');
    await page.keyboard.press('Enter');
    await page.getByText('More than one App has /poll. Pick one from the list.').waitFor();
    expectEqual(JSON.stringify(await callsOf(page, 'send_command_request')), JSON.stringify([{ groupId: 'g-eng', channelId: 'c-general', botUserId: 'b-oracle', command: 'ask', args: 'how far is it' }]), 'requests sent');
    expectEqual((await callsOf(page, 'send_message')).length, 0, 'messages posted');
    await context.close();
  });
}
