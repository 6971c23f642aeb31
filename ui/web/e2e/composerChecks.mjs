// Browser checks of the composer and the message actions on the scripted bridge: a failed send
// with Retry and Discard, the reply bar, the edit and delete bars and the order in which Escape
// closes them, with screenshots of the reply and edit bars in English and Arabic, both skins.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { textsFor } from './catalogText.mjs';
import { SKINS } from './skins.mjs';

// A one-pixel PNG stands in for a picture's bytes.
const ONE_PIXEL_PNG = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0, 144, 119, 83, 222, 0, 0, 0, 12, 73, 68, 65, 84, 120, 156, 99, 248, 223, 192, 0, 0, 4, 1, 1, 128, 197, 42, 24, 93, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130];
const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString();
const CHANNEL = '/groups/g-eng/channels/c-general';
const QUESTION = 'Are we still on for the review at three?';
const ANSWER = 'I will bring the slides';
// Newest first, as the reading command answers.
const ROWS = [
  { id: 'm-2', conversation_id: 'c-general', sender_id: 'u-self', sender_username: 'robin', content: ANSWER, reply_to_id: null, thread_id: null, sent_at: minutesAgo(4), edited_at: null, deleted_at: null, undecryptable: false, send_state: 'sent' },
  { id: 'm-1', conversation_id: 'c-general', sender_id: 'u-ada', sender_username: 'ada', content: QUESTION, reply_to_id: null, thread_id: null, sent_at: minutesAgo(6), edited_at: null, deleted_at: null, undecryptable: false, send_state: 'sent' },
];
const WORLD = {
  get_unread_counts: [],
  read_channel_messages: { messages: ROWS, next_cursor: null },
  ingest_channel_envelopes: null,
  get_reactions_for_messages: {},
  list_thread_summaries: [],
  mark_conversation_read: null,
  mark_messages_read: null,
  get_group_members: [
    { user_id: 'u-self', username: 'robin', role: 'admin', joined_at: minutesAgo(60 * 24 * 30) },
    { user_id: 'u-ada', username: 'ada', display_name: 'Ada Lovelace', role: 'member', joined_at: minutesAgo(60 * 24 * 30) },
  ],
  list_group_aliases: [],
  read_last_messages: [],
  new_message_id: { sequence: ['01JNEWID0000000000000000A1', '01JNEWID0000000000000000A2', '01JNEWID0000000000000000A3', '01JNEWID0000000000000000A4', '01JNEWID0000000000000000A5'] },
  publish_typing: { fail: 'publish_typing: not available in this build yet' },
};

export async function composerChecks({ check, openPage, callsOf, expectEqual, shotsDir }) {
  mkdirSync(shotsDir, { recursive: true });
  const open = async (overrides = {}, locale = 'en-US', skin = 'modern') => {
    const opened = await openPage({ locale, overrides: { ...WORLD, get_preferences: SKINS[skin], ...overrides } });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate((p) => window.__venloxDebug.navigate(p), CHANNEL);
    await opened.page.getByTestId('composer-input').waitFor();
    await opened.page.getByText(QUESTION).waitFor();
    return opened;
  };
  const row = (page, text) => page.locator('.message-row', { hasText: text });
  const action = async (page, text, name) => {
    await row(page, text).hover();
    await row(page, text).getByRole('button', { name, exact: true }).click();
  };
  const send = async (page, text) => {
    await page.getByTestId('composer-input').fill(text);
    await page.getByTestId('composer-input').press('Enter');
  };

  await check('composer: a picked image shows its size and thumbnail; a picked name that is no file is refused with its name', async () => {
    const png = ONE_PIXEL_PNG;
    const { page, context, problems } = await open({
      pick_open_paths: ['/home/robin/shot.png', '/home/robin/shot-typo.png'],
      'plugin:fs|stat': { sequence: [{ size: 22528, isFile: true, isDirectory: false }, { fail: 'No such file or directory (os error 2)' }] },
      'plugin:fs|read_file': png,
    });
    await page.getByRole('button', { name: 'Add files' }).click();
    const tile = page.getByTestId('tray-tile');
    await tile.locator('.tray-size').getByText('22 KB').waitFor();
    await tile.locator('.tray-preview img').waitFor();
    expectEqual(await tile.count(), 1, 'tiles');
    await page.getByTestId('attach-refused').getByText('shot-typo.png', { exact: false }).waitFor();
    expectEqual(JSON.stringify((await callsOf(page, 'plugin:fs|read_file')).map((a) => a.path)), JSON.stringify(['/home/robin/shot.png']), 'previews read');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('composer: a picture copied in the window pastes as one attachment tile, never as its local address', async () => {
    const { page, context, problems } = await open({
      read_clipboard_files: [],
      read_clipboard_image: ONE_PIXEL_PNG,
      stage_attachment: { id: 'staged-1' },
    });
    // What "Copy Image" leaves: the picture, and its address on the media server as text.
    await page.getByTestId('composer-input').focus();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'http://127.0.0.1:41234/c0ffee/v2-d363aa.png');
      document.activeElement.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data }));
    });
    const tile = page.getByTestId('tray-tile');
    await tile.locator('.tray-preview img').waitFor();
    expectEqual(await tile.count(), 1, 'tiles');
    expectEqual(await page.getByTestId('composer-input').inputValue(), '', 'the composer text');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('composer: a send that fails leaves its row marked "Not sent" and empties the composer', async () => {
    const { page, context } = await open({ send_message: { fail: 'network unreachable' } });
    await send(page, 'see you there');
    await row(page, 'see you there').getByText('Not sent').waitFor();
    expectEqual(await page.getByTestId('composer-input').inputValue(), '', 'composer emptied');
    expectEqual((await callsOf(page, 'send_message')).length, 1, 'one send');
    await context.close();
  });

  await check('composer: an unsent row offers Retry and Discard; Discard removes it at once', async () => {
    const unsent = { ...ROWS[0], id: '01JUNSENT00000000000000000', content: 'the notes are attached', sent_at: minutesAgo(1), send_state: 'failed' };
    const { page, context } = await open({
      read_channel_messages: { messages: [unsent, ...ROWS], next_cursor: null },
      retry_message: { fail: 'network unreachable' },
      discard_unsent_message: { __pending: true },
    });
    const failed = row(page, 'the notes are attached');
    await failed.getByText('Not sent').waitFor();
    await failed.getByText("It'll send automatically when Venlox reconnects.").waitFor();
    await failed.hover();
    await failed.getByRole('button', { name: 'Retry' }).click();
    await failed.getByRole('button', { name: 'Retry' }).waitFor();
    expectEqual(JSON.stringify(await callsOf(page, 'retry_message')), JSON.stringify([{ messageId: unsent.id }]), 'retry names the outbox id');
    // The discard never answers here, so the row's going away is the view's own doing. Only
    // once the discard has run does the program's outbox stop holding the row, so only then do
    // the conversation's re-reads answer without it: switched earlier, a 5 s re-read could take
    // the row away before the click.
    await failed.hover();
    await failed.getByRole('button', { name: 'Discard' }).click();
    await page.evaluate((messages) => window.__venloxAnswer('read_channel_messages', { messages, next_cursor: null }), ROWS);
    await failed.waitFor({ state: 'detached' });
    expectEqual(JSON.stringify(await callsOf(page, 'discard_unsent_message')), JSON.stringify([{ messageId: unsent.id }]), 'discard names the outbox id');
    await context.close();
  });

  await check('composer: the "More actions" menu of the top and of the bottom row opens inside the log', async () => {
    // A full log: the oldest visible row sits under the header, the newest above the composer.
    const filler = Array.from({ length: 30 }, (_, i) => ({
      ...ROWS[1], id: `m-old-${i}`, content: `Earlier note ${String(i).padStart(2, "0")}`, sent_at: minutesAgo(10 + i),
    }));
    const { page, context } = await open({ read_channel_messages: { messages: [...ROWS, ...filler], next_cursor: null } });
    const log = page.getByTestId('message-log');
    const inside = async (text) => {
      const target = row(page, text);
      await target.scrollIntoViewIfNeeded();
      await action(page, text, 'More actions');
      const menu = page.getByRole('menu');
      await menu.waitFor();
      const [m, l] = [await menu.boundingBox(), await log.boundingBox()];
      const fits = m.y >= l.y && m.y + m.height <= l.y + l.height;
      expectEqual(fits, true, `menu of "${text}" (${Math.round(m.y)}..${Math.round(m.y + m.height)}) inside the log (${Math.round(l.y)}..${Math.round(l.y + l.height)})`);
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    };
    await inside(ANSWER);
    // The topmost row that is wholly shown.
    const top = await page.evaluate(() => {
      const box = document.querySelector('[data-testid="message-log"]').getBoundingClientRect();
      const rows = [...document.querySelectorAll('.message-row')].filter((r) => r.getBoundingClientRect().top >= box.top);
      rows.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top);
      return rows[0]?.textContent.match(/Earlier note \d+/)?.[0] ?? '';
    });
    if (!top) throw new Error('no row at the top of the log');
    await inside(top);
    await context.close();
  });

  await check('composer: Reply shows the reply bar, the reply goes out with its id, Escape dismisses it', async () => {
    const { page, context } = await open({ send_message: null });
    await action(page, QUESTION, 'Reply');
    const bar = page.getByTestId('reply-bar');
    await bar.getByText('replying to ada').waitFor();
    await bar.getByText(QUESTION).waitFor();
    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached' });
    await action(page, QUESTION, 'Reply');
    await send(page, 'yes, at three');
    await bar.waitFor({ state: 'detached' });
    const [args] = await callsOf(page, 'send_message');
    expectEqual(args.replyToId, 'm-1', 'reply id');
    expectEqual(args.content, 'yes, at three', 'content');
    await context.close();
  });

  await check('Escape goes back a page from a conversation and after leaving one; the channel delete bar stands in for the composer and Escape only cancels it', async () => {
    const { page, context } = await open();
    const composer = page.getByTestId('composer-input');
    // Nothing open in the conversation: the key goes back (to the home page it was opened from).
    await page.keyboard.press('Escape');
    await composer.waitFor({ state: 'detached' });
    // The conversation's own claim on the key ended with it: another page still goes back.
    await page.evaluate((p) => window.__venloxDebug.navigate(p), CHANNEL);
    await composer.waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/shortcuts'));
    await composer.waitFor({ state: 'detached' });
    await page.locator('body').press('Escape');
    await composer.waitFor();
    // The channel delete bar takes the key for itself: it closes, the channel stays open.
    await page.getByRole('button', { name: 'Delete channel' }).click();
    const bar = page.getByTestId('delete-channel-bar');
    await bar.waitFor();
    await composer.waitFor({ state: 'hidden' });
    await page.locator('body').press('Escape');
    await bar.waitFor({ state: 'detached' });
    // A key that also went back would have moved the history within the same key press, before
    // the bar's removal was drawn.
    expectEqual(await page.evaluate(() => window.__venloxDebug.location()), CHANNEL, 'the page after Escape');
    expectEqual(await composer.count(), 1, 'still in the channel');
    await composer.waitFor({ state: 'visible' });
    await context.close();
  });

  await check('composer: Escape closes the edit bar first, then the reply; the delete bar asks and deletes', async () => {
    const { page, context } = await open({ edit_message: null, delete_message: null });
    await action(page, QUESTION, 'Reply');
    await action(page, ANSWER, 'Edit message');
    const edit = page.getByTestId('edit-bar');
    await edit.getByText('editing message').waitFor();
    await edit.getByText('Enter to save · Shift+Enter for newline · Esc to cancel').waitFor();
    expectEqual(await edit.locator('textarea').inputValue(), ANSWER, 'edit text');
    await page.keyboard.press('Escape');
    await edit.waitFor({ state: 'detached' });
    await page.getByTestId('reply-bar').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('reply-bar').waitFor({ state: 'detached' });

    await action(page, ANSWER, 'Edit message');
    await edit.locator('textarea').fill('I will bring the slides and the notes');
    // The program's store holds the edit once it is made, so the conversation's next reading
    // (the open conversation re-reads after each 5 s ingest) answers the new text as well.
    const edited = ROWS.map((m) => (m.id === 'm-2' ? { ...m, content: 'I will bring the slides and the notes', edited_at: minutesAgo(0) } : m));
    await page.evaluate((messages) => window.__venloxAnswer('read_channel_messages', { messages, next_cursor: null }), edited);
    await edit.locator('textarea').press('Enter');
    await edit.waitFor({ state: 'detached' });
    await row(page, 'and the notes').waitFor();
    expectEqual((await callsOf(page, 'edit_message'))[0]?.newContent, 'I will bring the slides and the notes', 'edit sent');

    await action(page, 'and the notes', 'More actions');
    await page.getByRole('menuitem', { name: 'Delete message' }).click();
    const del = page.getByTestId('delete-bar');
    await del.getByText('This message will be deleted for everyone, including people who already received it.').waitFor();
    await page.keyboard.press('Escape');
    await del.waitFor({ state: 'detached' });
    await action(page, 'and the notes', 'More actions');
    await page.getByRole('menuitem', { name: 'Delete message' }).click();
    await del.getByRole('button', { name: 'Delete', exact: true }).click();
    await del.waitFor({ state: 'detached' });
    expectEqual(JSON.stringify(await callsOf(page, 'delete_message')), JSON.stringify([{ messageId: 'm-2', userId: 'u-self' }]), 'delete sent');
    await context.close();
  });

  for (const [locale, lang] of [['en-US', 'en'], ['ar', 'ar']]) {
    for (const skin of ['modern', 'terminal']) {
      await check(`composer screenshots: ${lang}, ${skin}: the reply bar and the edit bar`, async () => {
        const t = textsFor(locale);
        const { page, context } = await open({}, locale, skin);
        await action(page, QUESTION, t('chat:actions.reply'));
        await page.getByTestId('reply-bar').getByText(t('chat:composer.replyingTo', { name: 'ada' })).waitFor();
        await page.getByTestId('composer-input').fill('yes — @ada, see you there');
        await page.screenshot({ path: join(shotsDir, `composer-reply-${lang}-${skin}.png`) });
        await page.getByTestId('composer-input').fill('');
        await action(page, ANSWER, t('chat:actions.edit'));
        await page.getByTestId('edit-bar').getByText(t('chat:composer.editing'), { exact: true }).waitFor();
        await page.screenshot({ path: join(shotsDir, `composer-edit-${lang}-${skin}.png`) });
        await context.close();
      });
    }
  }
}
