// Browser checks of the conversation view against the scripted world (e2e/messageWorld.ts):
// its states, rows, paging, jumps, the thread panel, and screenshots in both skins and in
// English and Arabic.
import { join } from 'node:path';
import { answersOf, frameRound, stillForShot } from './settle.mjs';
import { SKINS } from './skins.mjs';

const CHANNEL = '/groups/g-eng/channels/c-general';
const DM = '/dms/dm-1';

// The log is laid out once each row in the page starts where the one before it ends: a row drawn
// at its estimated height and measured since puts the rows below it out of step until the list
// has re-laid itself (and kept the reader's row in place).
const logLaidOut = (page) =>
  page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('[data-testid="message-log"] .vlog-row')];
    const top = (el) => Number(/translateY\(([-\d.]+)px\)/.exec(el.style.transform)?.[1]);
    return rows.length > 0 && rows.every((el, i) => i === 0 || Math.abs(top(el) - (top(rows[i - 1]) + rows[i - 1].offsetHeight)) < 0.5);
  });

export async function conversationChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const text = (page, testId) => page.getByTestId(testId).first().innerText();
  // The interface keeps its history in memory: conversations are opened from the sidebar.
  const open = async ({ path, ...rest }) => {
    const opened = await openPage(rest);
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.getByRole('link', { name: path === DM ? 'Ada Lovelace' : 'general' }).first().click();
    return opened;
  };

  await check('conversation: the log says it is loading while the first page is read', async () => {
    const { page, context } = await open({ path: CHANNEL, overrides: { read_channel_messages: { __pending: true } } });
    await page.getByTestId('log-loading').waitFor();
    expectEqual(await text(page, 'log-loading'), 'Loading…', 'loading text');
    await context.close();
  });

  await check('conversation: an empty conversation says so', async () => {
    const { page, context } = await open({ path: CHANNEL, overrides: { __world: { conversations: {} } } });
    await page.getByTestId('log-empty').waitFor();
    await context.close();
  });

  await check('conversation: a page that cannot be read shows the error with a retry', async () => {
    const { page, context } = await open({ path: CHANNEL, overrides: { __world: { conversations: { 'c-general': 3 }, failing: ['c-general'] } } });
    await page.getByTestId('log-error').waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    await context.close();
  });

  await check('conversation: rows show formatting, mentions, links as text, replies, collapsed undecryptable rows and days', async () => {
    const { page, context, problems } = await open({ path: CHANNEL });
    await page.getByTestId('message-row').first().waitFor();
    const log = page.getByTestId('message-log');
    expectEqual(await log.locator('[data-message-id="g1"] strong').innerText(), 'release train', 'bold');
    expectEqual(await log.locator('[data-message-id="g4"] s').innerText(), 'flaky', 'strike');
    expectEqual(await log.locator('[data-message-id="g4"] .mention').innerText(), '@ada', 'mention');
    const link = log.locator('[data-message-id="g3"] .message-link');
    expectEqual(await link.innerText(), 'https://docs.example.org/release_notes_2026', 'link text');
    expectEqual(await link.getAttribute('href'), null, 'no href: links open through the shell');
    await link.click();
    expectEqual(JSON.stringify(await callsOf(page, 'plugin:opener|open')), JSON.stringify([{ path: 'https://docs.example.org/release_notes_2026' }]), 'opened through the shell');
    expectEqual(await log.locator('[data-message-id="g6"] pre').innerText(), 'ctest -R markup --output-on-failure', 'code block');
    expectEqual(await log.locator('[data-message-id="g6"] [data-testid="reply-preview"]').innerText(), '↱ Robin Thanks @ada! I\'ll watch the flaky fixed test.', 'reply preview');
    expectEqual(await text(page, 'undecryptable-row'), "2 messages couldn't be decrypted on this device.", 'collapsed');
    expectEqual(JSON.stringify(await log.locator('.day-divider').allInnerTexts()), JSON.stringify(['Yesterday', 'Today']), 'days');
    expectEqual(await log.locator('[data-message-id="g1"] .reaction-pill').innerText(), '🚆 2', 'reaction');
    expectEqual(await log.locator('[data-message-id="g9"] .thread-count').innerText(), '2 replies', 'thread count');
    // g2 and g3 are one author run: only g2 carries the author line.
    expectEqual(await log.locator('[data-message-id="g3"] .message-author').count(), 0, 'run continues');
    expectEqual(await log.locator('[data-message-id="g5"] .badge-bot').innerText(), 'BOT', 'bot badge');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('conversation: a time only the server gives is marked, a sealed one is not', async () => {
    const rows = [
      { id: 't1', sender_id: 'u-ada', content: 'from an older app', sent_at_from_service: true },
      { id: 't2', sender_id: 'u-lin', content: 'from this app' },
    ];
    const { page, context } = await open({ path: CHANNEL, overrides: { __world: { conversations: { 'c-general': rows } } } });
    const marked = page.locator('[data-message-id="t1"] .message-time-service');
    await marked.waitFor();
    expectEqual(await marked.getAttribute('aria-label'), "Time given by the server: the sender's app did not seal it", 'mark label');
    const title = await page.locator('[data-message-id="t1"] .message-time').getAttribute('title');
    if (!title?.endsWith("\u00b7 Time given by the server: the sender's app did not seal it")) throw new Error(`title: ${title}`);
    expectEqual(await page.locator('[data-message-id="t2"] .message-time').count(), 1, 'the other row shows its time');
    expectEqual(await page.locator('[data-message-id="t2"] .message-time-service').count(), 0, 'no mark on a sealed time');
    await page.screenshot({ path: join(shots, 'conversation-service-time.png') });
    await context.close();
  });

  await check('conversation: a failed own message says it was not sent and will be retried', async () => {
    const { page, context } = await open({ path: CHANNEL });
    const row = page.locator('[data-message-id="g10"]');
    await row.getByTestId('unsent-notice').waitFor();
    const notice = (await row.getByTestId('unsent-notice').innerText()).replace(/\s+/g, ' ');
    if (!notice.startsWith("[Not sent] It'll send automatically when Venlox reconnects.")) throw new Error(`notice: ${notice}`);
    expectEqual(await row.getAttribute('data-status'), 'failed', 'status');
    await context.close();
  });

  await check('conversation: the thread panel shows the root and its replies', async () => {
    const { page, context } = await open({ path: CHANNEL });
    await page.locator('[data-message-id="g9"] .thread-count').click();
    const panel = page.getByTestId('thread-panel');
    await panel.getByText('Yes, stage it to 10 % first.').waitFor();
    expectEqual(await panel.getByTestId('message-row').count(), 3, 'root and two replies');
    expectEqual(JSON.stringify(await callsOf(page, 'read_thread_messages')), JSON.stringify([{ threadId: 'g9' }]), 'thread read');
    await context.close();
  });

  await check('conversation: arrow keys walk from the composer through the messages and their actions', async () => {
    const { page, context } = await open({ path: CHANNEL });
    await page.locator('[data-message-id="g10"]').waitFor();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const row = el?.closest('.message-row');
        return `${row?.getAttribute('data-message-id') ?? (el?.getAttribute('data-testid') || el?.tagName)}:${el?.getAttribute('data-nav') ?? (el === row ? 'row' : '')}`;
      });
    const selected = () => page.locator('.message-row.message-selected').getAttribute('data-message-id');
    await page.getByTestId('composer-input').fill('first line\nsecond line');
    await page.getByTestId('composer-input').press('ArrowUp');
    expectEqual(await page.locator('.message-row.message-selected').count(), 0, 'caret on the second line keeps Up in the composer');
    await page.getByTestId('composer-input').fill('');
    await page.getByTestId('composer-input').press('ArrowUp');
    expectEqual(await selected(), 'g10', 'Up from the empty composer selects the newest message');
    expectEqual(await focused(), 'g10:row', 'the newest row has the focus');
    // g10 failed to send: it has no actions, so Right stays on the row.
    await page.keyboard.press('ArrowRight');
    expectEqual(await focused(), 'g10:row', 'no actions to enter');
    await page.keyboard.press('ArrowUp');
    expectEqual(await selected(), 'g9', 'Up moves to the older message');
    await page.keyboard.press('ArrowRight');
    expectEqual(await focused(), 'g9:reply', 'Right enters the actions');
    await page.keyboard.press('ArrowRight');
    expectEqual(await focused(), 'g9:react', 'Right moves through them');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    expectEqual(await focused(), 'g9:row', 'Left returns to the message');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    expectEqual(await focused(), 'composer-input:', 'Down from the newest returns to the composer');
    expectEqual(await page.locator('.message-row.message-selected').count(), 0, 'nothing stays selected');
    await page.getByTestId('composer-input').press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Escape');
    expectEqual(await focused(), 'composer-input:', 'Escape returns to the composer');
    await context.close();
  });

  await check('conversation: right-clicking a reaction lists who reacted, and choosing someone opens their profile', async () => {
    const reactions = { g1: [{ emoji: '🚆', user_ids: ['u-ada', 'u-self'], count: 2 }, { emoji: '🎉', user_ids: ['u-zed'], count: 1 }] };
    const { page, context } = await open({
      path: CHANNEL,
      overrides: { get_reactions_for_messages: reactions, get_user_profile: { id: 'u-zed', username: 'zed', preferred_name: 'Zed Quill' } },
    });
    const pills = page.locator('[data-message-id="g1"] .reaction-pill');
    await pills.first().waitFor();
    await pills.nth(1).hover();
    // Someone the channel does not know is named from their profile, fetched on hover; under
    // the pointer the title is the page's tooltip (held aside as data-tip).
    await page.waitForFunction(() => {
      const pill = document.querySelector('[data-message-id="g1"] .reaction-pill:nth-child(2)');
      return (pill?.getAttribute('title') ?? pill?.dataset.tip)?.startsWith('Zed Quill reacted');
    });
    // (The signed-in user's own profile is read by the shell; only the stranger matters here.)
    const strangers = (await callsOf(page, 'get_user_profile')).filter((a) => a.userId !== 'u-self');
    expectEqual(JSON.stringify(strangers), JSON.stringify([{ userId: 'u-zed' }]), 'one profile read, for the stranger only');
    await pills.first().click({ button: 'right' });
    const box = page.getByTestId('reaction-breakdown');
    await box.waitFor();
    expectEqual(JSON.stringify(await box.getByRole('tab').allInnerTexts()), JSON.stringify(['All', '🚆 2', '🎉 1']), 'tabs');
    expectEqual(await box.getByRole('tab', { selected: true }).innerText(), '🚆 2', 'opens on the pill right-clicked');
    const people = async () => (await box.getByTestId('reaction-person').allInnerTexts()).map((x) => x.replace(/\s+/g, ' ').trim());
    expectEqual(JSON.stringify(await people()), JSON.stringify(['Robin @robin You', 'Ada Lovelace @ada']), 'people of one emoji, the viewer first');
    // The focus is on the open tab: the arrow keys move between tabs.
    await page.keyboard.press('ArrowRight');
    expectEqual(await box.getByRole('tab', { selected: true }).innerText(), '🎉 1', 'Right moves to the next tab');
    expectEqual(JSON.stringify(await people()), JSON.stringify(['Zed Quill @zed']), 'the next emoji');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    expectEqual(await box.getByRole('tab', { selected: true }).innerText(), 'All', 'All');
    expectEqual((await people()).length, 3, 'everyone under All');
    await page.screenshot({ path: join(shots, 'conversation-reaction-breakdown.png') });
    await box.getByRole('button', { name: /Ada Lovelace/ }).click();
    await page.getByTestId('profile-headline').waitFor();
    expectEqual(await page.getByTestId('reaction-breakdown').count(), 0, 'closed');
    await context.close();
  });

  await check('conversation: the direct message shows its receipt line under the newest own message', async () => {
    const { page, context } = await open({ path: DM });
    const row = page.locator('[data-message-id="d2"]');
    await row.getByTestId('receipt-line').waitFor();
    const line = await row.getByTestId('receipt-line').innerText();
    if (!/^Read \d/.test(line)) throw new Error(`receipt line: ${line}`);
    await context.close();
  });

  await check('conversation: scrolling up reads older pages and keeps the row in view where it was', async () => {
    const { page, context } = await open({ path: CHANNEL, overrides: { __world: { conversations: { 'c-general': 300 } } } });
    await page.locator('[data-message-id="m000299"]').waitFor();
    const log = page.getByTestId('message-log');
    // The older page is held until the row's place is read: rows drawn at their estimated
    // height are measured a moment later, which on a busy machine comes after a first read.
    await page.evaluate(() => window.__venloxHold('read_channel_messages'));
    await log.evaluate((el) => (el.scrollTop = 0));
    const anchored = page.locator('[data-message-id="m000250"]');
    await anchored.waitFor();
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.filter((c) => c.cmd === 'read_channel_messages' && c.args.cursor).length >= 1);
    await logLaidOut(page);
    const before = await anchored.evaluate((el) => el.getBoundingClientRect().top);
    await page.evaluate(() => window.__venloxRelease('read_channel_messages'));
    await page.waitForFunction(() => Number(document.querySelector('[data-testid="message-log"]').dataset.rows) >= 100);
    await logLaidOut(page);
    const after = await anchored.evaluate((el) => el.getBoundingClientRect().top).catch(() => null);
    if (after === null || Math.abs(after - before) > 2) throw new Error(`the row moved from ${before} to ${after}`);
    const older = (await callsOf(page, 'read_channel_messages')).filter((a) => a.cursor);
    expectEqual(JSON.stringify(older[0].cursor.id), JSON.stringify('m000250'), 'older cursor');
    await context.close();
  });

  await check('conversation: a jump far back anchors the window and paging down returns to the live end', async () => {
    const { page, context } = await open({ path: CHANNEL, overrides: { __world: { conversations: { 'c-general': 400 }, replies: { m000399: 'm000100' } } } });
    // The highlight lasts under two seconds; on a loaded machine a poll for the class can fall
    // wholly after it, so every row that is given it is written down as it happens.
    await page.evaluate(() => {
      window.__highlightedRows = [];
      new MutationObserver((changes) => {
        for (const c of changes)
          for (const n of [c.target, ...c.addedNodes])
            for (const row of n.querySelectorAll ? [n, ...n.querySelectorAll('.message-highlight')] : [])
              if (row.classList.contains('message-highlight')) window.__highlightedRows.push(row.dataset.messageId);
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'], childList: true });
    });
    await page.locator('[data-message-id="m000399"] [data-testid="reply-preview"]').click();
    await page.waitForFunction(() => window.__highlightedRows.includes('m000100') || document.querySelector('[data-message-id="m000100"].message-highlight'));
    expectEqual(await page.getByTestId('conversation-view').getAttribute('data-window'), 'anchored', 'anchored');
    expectEqual(JSON.stringify(await callsOf(page, 'read_messages_around')), JSON.stringify([{ conversationId: 'c-general', messageId: 'm000100', limit: 50 }]), 'around');
    // Each scroll to the end reads the next newer page; the next scroll waits until that page is
    // in the log and laid out, or the window has reached the live end.
    for (let i = 0; i < 12 && (await page.getByTestId('conversation-view').getAttribute('data-window')) === 'anchored'; i++) {
      const pages = await answersOf(page, 'read_messages_after');
      await page.getByTestId('message-log').evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.waitForFunction(
        (n) =>
          document.querySelector('[data-testid="conversation-view"]').dataset.window === 'live' ||
          window.__venloxAnswers.filter((a) => a === 'read_messages_after').length > n,
        pages,
      );
      await frameRound(page);
      await logLaidOut(page);
    }
    expectEqual(await page.getByTestId('conversation-view').getAttribute('data-window'), 'live', 'live again');
    const ids = await page.evaluate(() => [...document.querySelectorAll('[data-testid="message-log"] [data-message-id]')].map((e) => e.dataset.messageId));
    expectEqual(new Set(ids).size, ids.length, 'no repeated rows');
    await context.close();
  });

  for (const [locale, lang] of [['en-US', 'en'], ['ar-EG', 'ar']])
    for (const skin of ['modern', 'terminal'])
      await check(`conversation screenshots: ${lang}, ${skin}`, async () => {
        const { page, context } = await open({ locale, path: CHANNEL, overrides: { get_preferences: SKINS[skin] } });
        await page.locator('[data-message-id="g10"]').waitFor();
        await logLaidOut(page);
        await stillForShot(page);
        await page.screenshot({ path: join(shots, `conversation-log-${lang}-${skin}.png`) });
        await page.locator('[data-message-id="g9"] .thread-count').click();
        await page.getByTestId('thread-panel').getByText('Yes, stage it to 10 % first.').waitFor();
        await stillForShot(page);
        await page.screenshot({ path: join(shots, `conversation-thread-${lang}-${skin}.png`) });
        await context.close();
      });
}
