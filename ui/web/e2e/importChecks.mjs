// Browser checks of the group import page on the scripted bridge: reached from the groups
// list, a Telegram forum export read into its plan, imported into a new group, and its message
// history replayed (one channel done, one stopped by a failed message), drawn in both skins.
import { join } from 'node:path';

import { SKINS } from './skins.mjs';

const DAY = 86_400_000;
const history = (messages, files = 0, bytes = 0) => ({
  messages, system_messages: 0, first_ms: Date.UTC(2024, 0, 2), last_ms: Date.UTC(2024, 0, 2) + 40 * DAY, replies: 0, pinned: 0, edited: 0,
  reactions: 0, embeds: 0, stickers: 0, media: { files, bytes, local_present: files, local_missing: [], remote_only: 0, remote_names: [] }, undecryptable: 0,
});
const channel = (id, name, messages, over = {}) => ({
  source_id: id, source_name: name, name, kind: 'text', category: null, description: null, exists: false, private: false, archived: false,
  overwrites: [], history: history(messages), threads: [], notes: [], ...over,
});
const PLAN = {
  source: 'telegram',
  group: { name: 'Forum Crew', icon: null },
  categories: [],
  channels: [
    channel('1234567890', 'general', 2, { notes: [{ kind: 'forum' }] }),
    channel('1234567890:2', 'Announcements', 1, { history: history(1, 2, 310_000) }),
    channel('1234567890:4', 'Random', 2),
  ],
  skipped_channels: [],
  emoji: [],
  roles: [],
  permissions_known: false,
  people: [{ source_id: 'user42', username: 'ann', display_name: 'Ann', is_bot: false, admin: false, roles: [], email: null, channels: [], messages: 5, first_ms: null, last_ms: null }],
  user_groups: [],
  totals: {
    categories: 0, channels: 3, to_create_categories: 0, to_create_channels: 3, to_upload_emoji: 0, threads: 0, messages: 5, system_messages: 2,
    first_ms: null, last_ms: null, media_files: 2, media_bytes: 310_000, media_missing: 0, media_remote_only: 0, emoji: 0, people: 1, overwrites: 0,
    private_channels: 0, archived_skipped: 0, people_with_email: 0, user_groups: 0, undecryptable: 0,
  },
  notes: [{ kind: 'no_emails' }, { kind: 'history_importable', messages: 5, files: 2, bytes: 310_000 }],
  warnings: ['messages[9]: an unknown message type "poll" was left out'],
};
const PATH = '/home/robin/Downloads/Telegram Desktop/ChatExport_2024-02-11';
const PREVIEW = { source: 'telegram', path: PATH, plan: PLAN, invite_sheet: 'username,display_name\nann,Ann\n', target: null, candidates: [], include_archived: false };
const APPLIED = {
  group_id: 'g-forum', group_name: 'Forum Crew', created_group: true, icon_set: false, categories_created: 0, channels_created: 3, channels_moved: 0, emoji_uploaded: 0,
  categories_existing: 0, channels_existing: 0, emoji_existing: 0, failures: [], email_invites: [], invite_link_existing: false,
  invite_link: { id: 'L1', token: 't'.repeat(60), url: `https://venlox.example/invite/${'t'.repeat(60)}`, expires_at: '2027-01-05T06:00:00Z', max_uses: null },
};
const batch = (channel, over) => ({
  channel, channel_id: `c-${channel}`, channel_name: channel, total: 2, handled: 2, posted: 2, already_posted: 0, pinned: 0, files_uploaded: 0,
  files_missing: [], files_missing_unlisted: 0, failures: [], done: true, ...over,
});
// The channels answer in the page's order: general in one batch, the announcements' message fails
// to send, and Random in one batch with a file the export did not hold.
const HISTORY = {
  sequence: [
    batch('general'),
    batch('Announcements', { total: 1, handled: 0, posted: 0, done: false, failures: [{ kind: 'message', name: '3', error: 'the channel refused the message' }] }),
    batch('Random', { files_missing: [{ message_id: '6', name: 'photo_2024.jpg', size_bytes: 88_000, reason: 'not_in_export' }], files_missing_unlisted: 3 }),
  ],
};

export async function importChecks({ check, openPage, callsOf, expectEqual, shots }) {
  for (const skin of Object.keys(SKINS)) {
    await check(`the import page reads a Telegram export, imports it and replays its history (${skin} skin)`, async () => {
      const { page, context, problems } = await openPage({
        overrides: {
          get_preferences: SKINS[skin],
          pick_open_paths: PATH,
          import_preview: PREVIEW,
          import_apply: APPLIED,
          import_channel_history: HISTORY,
          write_clipboard_text: true,
        },
      });
      await page.getByTestId('main-layout').waitFor();
      await page.evaluate(() => window.__venloxDebug.navigate('/groups'));
      await page.getByRole('menuitem', { name: 'Import from another app' }).click();
      const body = page.getByTestId('import-page');
      await body.getByRole('radio', { name: 'Telegram' }).click();
      await body.getByRole('button', { name: 'Choose export folder…' }).click();
      await body.getByText('Forum Crew: 3 channels, 0 emoji, 1 person').waitFor();
      await body.getByText('#Announcements').waitFor();
      await body.getByText('1 message, Jan 2, 2024 to Feb 11, 2024 · 2 files, 302.7 KiB').waitFor();
      await body.getByText('messages[9]: an unknown message type "poll" was left out').waitFor();
      await body.getByRole('button', { name: 'Copy invite sheet' }).click();
      await body.getByRole('button', { name: 'Copied' }).waitFor();
      await body.getByTestId('import-summary').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `import-plan-${skin}.png`) });

      await body.getByRole('button', { name: 'Import', exact: true }).click();
      await body.getByText('Imported into Forum Crew').waitFor();
      await body.getByText('3 channels and 0 emoji added.').waitFor();
      await body.getByTestId('created-link-url').waitFor();
      await body.getByText('5 messages in 3 channels, from Jan 2, 2024 to Feb 11, 2024.').waitFor();
      await body.getByTestId('import-result').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `import-result-${skin}.png`) });

      await body.getByRole('button', { name: 'Import messages' }).click();
      await body.getByText('Stopped. Continue importing to pick up where it left off.').waitFor();
      await body.getByText('Stopped: the channel refused the message').waitFor();
      await body.getByText('and 3 more').waitFor();
      await body.getByRole('button', { name: 'Continue importing' }).waitFor();
      await page.locator('[data-testid="import-history"]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `import-history-${skin}.png`) });

      const asked = await callsOf(page, 'import_channel_history');
      expectEqual(JSON.stringify(asked.map((a) => [a.channel, a.groupId, a.limit, a.path])), JSON.stringify(PLAN.channels.map((c) => [c.source_id, 'g-forum', 25, PATH])), 'history calls');
      expectEqual(JSON.stringify(await callsOf(page, 'import_apply')), JSON.stringify([{ source: 'telegram', path: PATH, userId: 'u-self', target: 'new', options: { include_archived: false, invite_by_email: false } }]), 'import_apply');
      if (problems.length) throw new Error(problems.join('\n'));
      await context.close();
    });
  }
}
