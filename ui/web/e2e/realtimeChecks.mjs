// Browser checks of the signed-in duties on the scripted bridge: realtime events fed into the
// subscription channel, the notifications they raise, the sign-in catch-up, the offline line
// and its retry, and the sync shortcut.
import { join } from 'node:path';

import { settled } from './settle.mjs';
import { IN_VOICE, joinStandup } from './voiceWorld.mjs';

const BOB_DM = { id: 'dm-bob', members: [{ user_id: 'u-self', username: 'robin' }, { user_id: 'u-bob', username: 'bob' }] };
const WORLD = {
  list_dm_channels: [BOB_DM],
  get_preferences: JSON.stringify({ skin: 'refined', accent_color: 'fabf5a', allow_desktop_notifications: true }),
  ingest_dm_envelopes: [{ conversation_id: 'dm-bob', sender_id: 'u-bob', sender_username: 'bob', id: 'm-1' }],
  read_last_messages: [{ conversation_id: 'dm-bob', sent_at: '2026-03-02T10:00:00Z', sender_username: 'bob', content: 'hi' }],
};

export async function realtimeChecks({ check, openPage, callsOf, expectEqual, shots }) {
  await check('the background duties call only commands the program has: no update check, verification sync or activity report where it lacks them', async () => {
    const lacking = ['check_for_update', 'refresh_verifications', 'report_push_activity'];
    const { page, context, problems } = await openPage({ overrides: { __unbuilt: lacking } });
    await page.getByTestId('main-layout').waitFor();
    // The duties' first rounds: the read cursors synced, the window focused and left again.
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'refresh_read_cursors'));
    await page.evaluate(() => {
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    });
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'refresh_read_cursors').length >= 1);
    const unbuilt = await page.evaluate(() => [...window.__VENLOX_TRANSPORT__.unbuilt]);
    expectEqual(JSON.stringify(unbuilt.sort()), JSON.stringify([...lacking].sort()), 'what the scripted program lacks');
    const called = await page.evaluate((names) => window.__VENLOX_TRANSPORT__.calls.map((c) => c.cmd).filter((c) => names.includes(c)), unbuilt);
    expectEqual(JSON.stringify([...new Set(called)]), '[]', 'unbuilt commands called');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('the tray\'s "Mute mic" mutes the running call and again unmutes it', async () => {
    const gate = (muted) => ({ mode: 'voice_activity', self_muted: muted, deafened: false, ptt_held: false });
    const { page, context, problems } = await openPage({ overrides: { ...IN_VOICE, toggle_voice_mute: { sequence: [gate(true), gate(false)] } } });
    await page.getByTestId('main-layout').waitFor();
    await joinStandup(page);
    const mute = page.locator('.voice-control[data-mic-state]').first();
    expectEqual(await mute.getAttribute('aria-pressed'), 'false', 'before');
    await page.evaluate(() => window.__venloxDebug.emit('tray:requestToggleMute'));
    await page.waitForFunction(() => document.querySelector('.voice-control[data-mic-state]')?.getAttribute('aria-pressed') === 'true');
    await page.evaluate(() => window.__venloxDebug.emit('tray:requestToggleMute'));
    await page.waitForFunction(() => document.querySelector('.voice-control[data-mic-state]')?.getAttribute('aria-pressed') === 'false');
    expectEqual((await callsOf(page, 'toggle_voice_mute')).length, 2, 'toggle_voice_mute calls');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  const open = async (overrides = {}) => {
    const opened = await openPage({ overrides: { ...WORLD, ...overrides } });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'subscribe_realtime'));
    return opened;
  };
  const feed = (page, event) => page.evaluate((e) => window.__venloxRealtime(e), event);
  const json = (v) => JSON.stringify(v);

  await check('realtime: a new DM message off screen ingests, reorders, pings and notifies "bob: New message"', async () => {
    const { page, context, problems } = await open();
    await feed(page, { type: 'new_message', conversation_id: 'dm-bob' });
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'plugin:notification|notify'));
    await settled(page);
    expectEqual(json(await callsOf(page, 'ingest_dm_envelopes')), json([{ userId: 'u-self', dmChannelId: 'dm-bob' }]), 'ingest');
    const reads = (await callsOf(page, 'read_last_messages')).filter((a) => json(a.conversationIds) === json(['dm-bob']));
    expectEqual(reads.length, 1, 'read_last_messages for the DM order');
    expectEqual(json(await callsOf(page, 'play_sfx')), json([{ sound: 'ping' }]), 'sound');
    expectEqual(json(await callsOf(page, 'plugin:notification|notify')), json([{ options: { title: 'bob', body: 'bob: New message' } }]), 'notification');
    await page.getByTestId('status-bar').getByText('bob').waitFor();
    await page.screenshot({ path: join(shots, 'realtime-dm-alert.png') });
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('realtime: a new message in the DM on screen with the window active ingests and raises nothing', async () => {
    const { page, context } = await open();
    await page.evaluate(() => window.__venloxDebug.navigate('/dms/dm-bob'));
    await page.evaluate(() => window.__venloxDebug.selectConversation('dm-bob'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    // The open conversation ingests by itself first; the news must add exactly one more.
    const ingests = () => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'ingest_dm_envelopes').length;
    await page.waitForFunction(ingests);
    await settled(page);
    const before = await page.evaluate(ingests);
    await feed(page, { type: 'new_message', conversation_id: 'dm-bob' });
    await page.waitForFunction((n) => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'ingest_dm_envelopes').length > n, before);
    await settled(page);
    expectEqual(await page.evaluate(ingests), before + 1, 'ingest');
    expectEqual((await callsOf(page, 'plugin:notification|notify')).length, 0, 'notifications');
    expectEqual((await callsOf(page, 'play_sfx')).length, 0, 'sounds');
    await context.close();
  });

  await check('realtime: a reconnect of the inbox room processes no commits; a group room does', async () => {
    const { page, context } = await open();
    await settled(page);
    const before = (await callsOf(page, 'process_pending_commits')).length;
    await feed(page, { type: 'realtime_reconnected', room_id: 'inbox-u-self' });
    await settled(page);
    expectEqual((await callsOf(page, 'process_pending_commits')).length, before, 'commits after the inbox reconnect');
    await feed(page, { type: 'realtime_reconnected', room_id: 'g-eng' });
    await page.waitForFunction((n) => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'process_pending_commits').length > n, before);
    await settled(page);
    // The events are handled in order: whatever the inbox reconnect had asked would stand before this.
    expectEqual(json((await callsOf(page, 'process_pending_commits')).slice(before)), json([{ conversationId: 'g-eng', userId: 'u-self' }]), 'commits after both reconnects');
    await context.close();
  });

  await check('realtime: "dm_created" with the user\'s own sender_id raises nothing; from bob it does', async () => {
    const { page, context } = await open();
    await feed(page, { type: 'dm_created', conversation_id: 'dm-new', sender_id: 'u-self', sender_username: 'robin' });
    await settled(page);
    expectEqual((await callsOf(page, 'plugin:notification|notify')).length, 0, 'own notifications');
    expectEqual((await callsOf(page, 'play_sfx')).length, 0, 'own sounds');
    await feed(page, { type: 'dm_created', conversation_id: 'dm-new', sender_id: 'u-bob', sender_username: 'bob' });
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'plugin:notification|notify'));
    await settled(page);
    expectEqual(json(await callsOf(page, 'plugin:notification|notify')), json([{ options: { title: 'New conversation', body: 'bob started a conversation with you' } }]), 'notification');
    await context.close();
  });

  await check('realtime: a typing entry fades after 6 s', async () => {
    const { page, context } = await open();
    // An installed clock still follows the wall clock until paused: on a loaded machine the
    // real time between the feed and the first reading would count towards the 6 s.
    const start = new Date('2026-01-01T12:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    await feed(page, { type: 'typing', user_id: 'u-bob', username: 'bob', conversation_id: 'dm-bob', is_typing: true });
    const typing = () => page.evaluate(() => window.__venloxDebug.typingIn('dm:dm-bob'));
    expectEqual(json(await typing()), json(['bob']), 'typing at first');
    await page.clock.runFor(5_900);
    expectEqual(json(await typing()), json(['bob']), 'typing after 5.9 s');
    await page.clock.runFor(200);
    expectEqual(json(await typing()), json([]), 'typing after 6.1 s');
    await context.close();
  });

  await check('duties: sign-in catches up, flushes, commits each first channel and tells the tray "Venlox — 4 unread"', async () => {
    const { page, context } = await open();
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'tray_set_unread' && c.args.count === 4));
    expectEqual(json(await callsOf(page, 'catch_up_all_mls_groups')), json([{ userId: 'u-self' }]), 'catch-up');
    expectEqual((await callsOf(page, 'flush_outbox')).length >= 1, true, 'flush');
    const commits = (await callsOf(page, 'process_pending_commits')).map((a) => a.conversationId).sort();
    expectEqual(json(commits), json(['c-general', 'c-plots']), 'first-channel commits');
    expectEqual(json((await callsOf(page, 'tray_set_unread')).at(-1)), json({ count: 4, tooltip: 'Venlox — 4 unread' }), 'tray');
    expectEqual((await callsOf(page, 'plugin:window|set_icon')).at(-1)?.value?.path, '/taskbar-icon-notification.png', 'window icon');
    const labels = (await callsOf(page, 'tray_set_labels')).at(-1)?.labels;
    expectEqual(json(labels), json({ open: 'Open Venlox', muteMic: 'Mute mic', unmuteMic: 'Unmute mic', muteMicIdle: 'Mute mic (not in a call)', version: 'Version 1.19.29', quit: 'Quit Venlox' }), 'tray labels');
    expectEqual(json(await callsOf(page, 'connect_rooms')), json([{ roomIds: ['g-eng', 'g-garden', 'dm-bob', 'inbox-u-self'], userId: 'u-self', username: 'robin' }]), 'rooms');
    await context.close();
  });

  await check('duties: "syncing…" shows while the catch-up runs', async () => {
    const { page, context } = await open({ catch_up_all_mls_groups: { __pending: true } });
    await page.getByTestId('syncing-status').getByText('syncing…').waitFor();
    expectEqual((await callsOf(page, 'flush_outbox')).length, 0, 'no flush before the catch-up settles');
    await page.screenshot({ path: join(shots, 'status-syncing.png') });
    await context.close();
  });

  await check('duties: offline shows the line; "retry" refetches groups and DMs and clears it', async () => {
    const { page, context } = await open({ ds_status: { offline: true } });
    await page.getByText('offline: showing saved messages').waitFor();
    await page.screenshot({ path: join(shots, 'status-offline.png') });
    await page.evaluate(() => window.__venloxAnswer('ds_status', { offline: false }));
    await page.evaluate(() => window.__VENLOX_TRANSPORT__.calls.splice(0));
    await page.getByRole('button', { name: 'retry' }).click();
    await page.getByText('offline: showing saved messages').waitFor({ state: 'detached' });
    for (const cmd of ['list_user_groups_with_channels', 'list_dm_channels', 'ds_status'])
      if ((await callsOf(page, cmd)).length === 0) throw new Error(`${cmd} was not asked again`);
    await context.close();
  });

  await check('duties: Ctrl+R asks the welcomes once and the commits of each group\'s first channel', async () => {
    const { page, context } = await open();
    await page.getByText('Engineering').first().waitFor();
    await settled(page);
    await page.evaluate(() => window.__VENLOX_TRANSPORT__.calls.splice(0));
    await page.keyboard.press('Control+r');
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'process_pending_commits').length >= 2);
    await settled(page);
    expectEqual(json(await callsOf(page, 'poll_mls_welcomes')), json([{ userId: 'u-self' }]), 'welcomes');
    expectEqual(json((await callsOf(page, 'process_pending_commits')).map((a) => a.conversationId).sort()), json(['c-general', 'c-plots']), 'commits');
    await context.close();
  });
}
