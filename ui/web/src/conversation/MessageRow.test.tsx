import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { click, prepareDom } from '../auth/screenTesting';
import { messageOf } from './composer/testMessages';
import { mountPage, settleAll, signIn, type MountedPage } from '../groups/pageTesting';
import type { Attachment } from './message';
import { MessageRow, type RowContext } from './MessageRow';

const ctx: RowContext = {
  target: { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' },
  skin: 'modern',
  lang: 'en',
  viewerId: 'me',
  viewerIsAdmin: false,
  viewerJoinedAt: null,
  people: new Map(),
  adminIds: new Set(),
  creatorId: null,
  groupId: 'g1',
  mention: { mentionable: new Set(), highlighted: new Set(), bots: new Set() },
  showPreviews: true,
  blocked: new Set(),
  onOpenThread: () => {},
  onJump: () => {},
};

const picture = (id: string, sensitive: boolean): Attachment => ({
  id, version: 1, filename: `${id}.png`, content_type: 'image/png', file_size: 3, sensitive, local_preview: `blob:${id}`,
});

let page: MountedPage | null = null;
beforeAll(prepareDom);
afterEach(() => {
  page?.unmount();
  page = null;
});

describe('a row with files', () => {
  it.each([
    ['while uploading', 'sending', ['uploading-0', 'uploading-1']],
    ['once sent', 'sent', ['media/a.enc', 'media/b.enc']],
  ] as const)('shows the own picture of a sensitive file blurred and any other in the clear, %s', async (_, status, ids) => {
    signIn('me');
    const m = messageOf({ status, attachments: [picture(ids[0], true), picture(ids[1], false)] });
    page = await mountPage(() => <MessageRow message={m} groupStart ctx={ctx} />, '/here', '/here', {});
    await settleAll();
    const shown = Array.from(page.host.querySelectorAll<HTMLImageElement>('img.attachment-preview')).map((img) => [img.getAttribute('src'), img.classList.contains('is-sensitive')]);
    expect(shown).toEqual([
      [`blob:${ids[0]}`, true],
      [`blob:${ids[1]}`, false],
    ]);
  });
});

describe('saving from the row menu', () => {
  it('offers "Save message", then "Remove bookmark" once the saved list holds the row', async () => {
    signIn('me');
    let saved: Array<{ message_id: string }> = [];
    const m = messageOf({ status: 'sent' });
    page = await mountPage(() => <MessageRow message={m} groupStart ctx={ctx} />, '/here', '/here', {
      list_saved_messages: () => saved,
      list_pinned_messages: [],
      toggle_saved_message: (a: { messageId: string }) => {
        saved = saved.length ? [] : [{ message_id: a.messageId }];
        return saved.length > 0;
      },
    });
    const menuItem = (name: string) => [...page!.host.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === name) ?? null;
    const more = () => page!.host.querySelector<HTMLElement>('[data-nav="more"]');
    await click(more());
    await settleAll();
    await click(menuItem('Save message'));
    await settleAll();
    expect(page.transport.calls.filter((c) => c.cmd === 'toggle_saved_message').map((c) => c.args)).toEqual([{ messageId: m.id }]);
    await click(more());
    await settleAll();
    expect(menuItem('Remove bookmark')).not.toBeNull();
    expect(page.host.textContent).not.toContain('not available');
  });
});
