import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../auth/screenTesting';
import { jumpRequest } from '../conversation/jumpRequest';
import { mountPage, settleAll, signIn, type MountedPage } from '../groups/pageTesting';
import SavedPage from '../pages/lazy/SavedPage';
import type { SavedItem } from './model';

beforeAll(prepareDom);

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
  jumpRequest.consume();
});

const item = (id: string, over: Partial<SavedItem> = {}): SavedItem => ({
  message_id: id,
  conversation_id: 'dm1',
  saved_at: new Date(Date.now() - 3 * 60_000).toISOString(),
  available: true,
  content: `text of ${id}`,
  sender_id: 'bob',
  sent_at: '2026-01-01T10:00:00Z',
  ...over,
});

const open = async (saved: unknown, extra: Record<string, unknown> = {}) => {
  signIn('me');
  page = await mountPage(() => <SavedPage title="Saved messages" />, '/saved', '/saved', {
    list_saved_messages: saved,
    list_user_groups_with_channels: [],
    list_dm_channels: [{ id: 'dm1', members: [{ user_id: 'me', username: 'me' }, { user_id: 'bob', username: 'bob' }] }],
    ...extra,
  });
  await settleAll();
  return page;
};
const rows = () => Array.from(page!.host.querySelectorAll('[data-testid="saved-row"]')).map((r) => r.textContent);

describe('the saved messages page', () => {
  it('says how to save when nothing is saved, also for a null answer', async () => {
    await open(null);
    expect(page!.host.textContent).toContain('No saved messages. Use the bookmark action on a message to save it.');
  });

  it('lists the conversation, the sender, the text and the age, and a held-no-more item as such', async () => {
    await open([item('m2', { content: '{"_txt":"json words"}' }), item('m1', { available: false, content: null, sender_id: null })]);
    expect(rows()).toEqual(['bobbobjson words', 'bobYou do not have this message on this device.']);
    expect(page!.host.querySelector('em.saved-text')?.textContent).toBe('You do not have this message on this device.');
    expect(page!.host.querySelector('.saved-age')?.textContent).toBe('3m');
  });

  it('opens a held message in its conversation for highlighting, and shows the notice for one not held', async () => {
    await open([item('m1'), item('gone')], {
      resolve_message_permalink: (a: { messageId: string; conversationId: string }) =>
        a.messageId === 'm1' ? { found: true, conversation_id: a.conversationId, message_id: a.messageId } : { found: false, conversation_id: null, message_id: null },
    });
    const [held, gone] = Array.from(page!.host.querySelectorAll<HTMLElement>('.kb-list-row'));
    await click(gone);
    await settleAll();
    expect(page!.host.querySelector('.saved-missing')?.textContent).toBe('You do not have this message on this device.');
    expect(page!.path()).toBe('/saved');
    await click(held);
    await settleAll();
    expect(callsOf(page!.transport, 'resolve_message_permalink')).toEqual([
      { conversationId: 'dm1', messageId: 'gone' },
      { conversationId: 'dm1', messageId: 'm1' },
    ]);
    expect(page!.path()).toBe('/dms/dm1');
    expect(jumpRequest.pendingFor('dm1')).toBe('m1');
  });

  it('unsaves a row and reads the list again', async () => {
    let list = [item('m1'), item('m2')];
    await open(() => list, {
      unsave_message: (a: { messageId: string }) => {
        list = list.filter((s) => s.message_id !== a.messageId);
        return true;
      },
    });
    await click(buttonNamed(page!.host, 'Unsave'));
    await settleAll();
    expect(callsOf(page!.transport, 'unsave_message')).toEqual([{ messageId: 'm1' }]);
    expect(rows()).toEqual(['bobbobtext of m2']);
  });
});
