// @vitest-environment node
import { QueryClient } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createScriptedTransport, type Script, type ScriptedTransport } from '../../bridge/scripted';
import { setTransport } from '../../bridge/transport';
import { messageOf } from './testMessages';
import type { ConversationTarget } from '../target';
import { confirmDelete, discardMessage, messageIdPool, retryMessage, saveEdit, sendMessage, toggleMessageReaction, type MessagePage } from './actions';
import { composerState } from './composerState';
import { pendingChanges } from './pendingChanges';
import { canRetry } from './rules';

const channel: ConversationTarget = { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' };
const key = ['messages', 'channel', 'c1'];
const viewer = { id: 'me', username: 'robin' };
const flush = () => new Promise((r) => setTimeout(r, 0));

const msg = messageOf;

let qc: QueryClient;
let transport: ScriptedTransport;
let errors: ReturnType<typeof vi.spyOn>;
const use = (script: Script) => {
  transport = createScriptedTransport(script);
  setTransport(transport);
};
const page = () => qc.getQueryData<MessagePage>(key)!.messages;
const calls = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, unknown>);

beforeEach(() => {
  qc = new QueryClient();
  qc.setQueryData<MessagePage>(key, { messages: [msg({ id: 'old', sender_id: 'ada' })], next_cursor: null });
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  messageIdPool.clear();
  composerState.enter(`test-${Math.random()}`);
});
afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

let n = 0;
const ids = () => `id-${++n}`;
const stored = (a: Record<string, unknown>) => ({
  id: a.messageId,
  conversation_id: a.conversationId,
  sender_id: a.senderId,
  sender_username: null,
  content: a.content,
  reply_to_id: a.replyToId,
  thread_id: null,
  sent_at: '2026-12-18T03:00:00Z',
  undecryptable: false,
});

describe('sending files', () => {
  const picture = { id: 't1', source: { kind: 'staged' as const, id: 's1' }, name: 'p.png', size: 3, mimeType: 'image/png', type: 'image' as const, preview: 'blob:p', sensitive: false, loading: false };

  it('shows uploading tiles, then the stored references keeping the local picture', async () => {
    let release!: () => void;
    const content = JSON.stringify({ _att: [{ key: 'media/v2-ab.enc', url: 'u', name: 'p.png', ct: 'image/png', size: 3, hash: 'v2-ab', v: 2, sha: 'cd' }] });
    use({
      new_message_id: 'id-9',
      send_message: (a: Record<string, unknown>) => new Promise((r) => (release = () => r({ ...stored(a), content }))),
    });
    const sending = sendMessage(qc, { target: channel, viewer, text: '', replyTo: null, attachments: [picture] });
    await flush();
    const pending = page().find((m) => m.status === 'sending')!;
    expect(pending.attachments.map((a) => [a.id, a.filename, a.local_preview])).toEqual([['uploading-0', 'p.png', 'blob:p']]);
    expect(calls('send_message')[0].attachments).toEqual([{ stagedId: 's1', filename: 'p.png', contentType: 'image/png', blurhash: null }]);
    release();
    await sending;
    const sent = page().find((m) => m.id === 'id-9')!;
    expect(sent.attachments.map((a) => [a.id, a.local_preview])).toEqual([['media/v2-ab.enc', 'blob:p']]);
  });

  it('a send waiting for the file key stays pending and says so', async () => {
    use({
      new_message_id: 'id-10',
      send_message: { fail: "this conversation's file key has not reached this device yet \u2014 the attachment will send as soon as it does" },
      discard_staged_attachment: null,
    });
    await sendMessage(qc, { target: channel, viewer, text: 'see file', replyTo: null, attachments: [picture] });
    const row = page().find((m) => m.outbox_id === 'id-10')!;
    expect(row.status).toBe('sending');
    expect(row.awaiting_file_key).toBe(true);
  });
});

describe('sending', () => {
  it('with an empty pool: one extra id call, the row appears at once and the stored row replaces it', async () => {
    n = 0;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    use({ new_message_id: ids, send_message: async (a: Record<string, unknown>) => (await gate, stored(a)) });
    composerState.startReply(msg({ id: 'old', sender_id: 'ada' }));
    const sent = sendMessage(qc, { target: channel, viewer, text: '  hi there ', replyTo: composerState.replyTo }, 5000);
    const row = page()[1];
    expect(row).toMatchObject({ content_decrypted: 'hi there', status: 'sending', sender_id: 'me', reply_to_message_id: 'old', created_at: 5000 });
    expect(row.id).toMatch(/^pending-5000-/);
    expect(composerState.replyTo).toBeNull();
    await flush();
    expect(page()[1].outbox_id).toBe('id-4');
    release();
    await sent;
    expect(calls('new_message_id')).toHaveLength(4);
    expect(calls('send_message')).toEqual([
      { conversationId: 'c1', senderId: 'me', content: 'hi there', replyToId: 'old', threadId: null, senderUsername: 'robin', messageId: 'id-4', attachments: [], linkPreview: null },
    ]);
    expect(page().map((m) => [m.id, m.status, m.sender_username])).toEqual([
      ['old', 'sent', undefined],
      ['id-4', 'sent', 'robin'],
    ]);
    expect(qc.getQueryData(['reactions', 'id-4'])).toEqual([]);
  });

  it('with a ready id: no extra call, and taking it starts a refill', async () => {
    n = 0;
    use({ new_message_id: ids, send_message: stored });
    messageIdPool.topUp();
    await flush();
    const before = calls('new_message_id').length;
    await sendMessage(qc, { target: channel, viewer, text: 'x', replyTo: null });
    expect(calls('send_message')[0].messageId).toBe('id-1');
    expect(calls('new_message_id').length).toBe(before + 1);
  });

  it('a blank text sends nothing', async () => {
    use({ new_message_id: ids, send_message: stored });
    expect(await sendMessage(qc, { target: channel, viewer, text: ' \n ', replyTo: null })).toBeNull();
    expect(transport.calls).toEqual([]);
    expect(page()).toHaveLength(1);
  });

  it.each([
    ['the send fails', { new_message_id: ids, send_message: { fail: 'network down' } }, true, 1],
    ['no id can be had', { new_message_id: { fail: 'locked' }, send_message: stored }, false, 0],
  ])('when %s the row stays, marked failed', async (_, script, retryable, sends) => {
    use(script as Script);
    await sendMessage(qc, { target: channel, viewer, text: 'x', replyTo: null });
    expect(page()[1].status).toBe('failed');
    expect(canRetry(page()[1])).toBe(retryable);
    expect(calls('send_message')).toHaveLength(sends);
    expect(errors).toHaveBeenCalledWith('Failed to send message:', expect.anything());
  });
});

describe('a failed send with no row to show it', () => {
  const thread: ConversationTarget = { kind: 'thread', groupId: 'g1', channelId: 'c1', conversationId: 'c1', threadId: 't1' };
  const unloaded: ConversationTarget = { kind: 'dm', conversationId: 'd9' };
  it.each([
    ['a thread, send fails', thread, { new_message_id: ids, send_message: { fail: 'down' } }, [' keep me ']],
    ['a thread, no id', thread, { new_message_id: { fail: 'locked' }, send_message: stored }, [' keep me ']],
    ['a log not loaded yet', unloaded, { new_message_id: ids, send_message: { fail: 'down' } }, [' keep me ']],
    ['a loaded log keeps the failed row instead', channel, { new_message_id: ids, send_message: { fail: 'down' } }, []],
    ['a thread send that succeeds', thread, { new_message_id: ids, send_message: stored }, []],
  ])('%s', async (_, target, script, restored) => {
    use(script as Script);
    const back: string[] = [];
    await sendMessage(qc, { target, viewer, text: ' keep me ', replyTo: null, restore: (t) => back.push(t) });
    expect(back).toEqual(restored.map((t) => t.trim()));
  });

  it('a log re-read while the send waited shows the stored unsent row, so the text is not given back as well', async () => {
    // The paced ingest re-reads the page during a slow send: the optimistic row is replaced
    // by the program's own row for the message, which then carries "Not sent" and Retry.
    use({
      new_message_id: ids,
      send_message: (a: Record<string, unknown>) => {
        qc.setQueryData<MessagePage>(key, (p) => ({
          messages: [...p!.messages.filter((m) => !m.id.startsWith('pending-')), msg({ id: String(a.messageId), status: 'failed', outbox_id: String(a.messageId) })],
          next_cursor: null,
        }));
        throw 'network down';
      },
    });
    const back: string[] = [];
    await sendMessage(qc, { target: channel, viewer, text: 'only once', replyTo: null, restore: (t) => back.push(t) });
    expect(back).toEqual([]);
    expect(page().filter((m) => m.status === 'failed')).toHaveLength(1);
  });
});

describe('a refused send in a loaded log', () => {
  const picture = { id: 't1', source: { kind: 'staged' as const, id: 's1' }, name: 'p.png', size: 3, mimeType: 'image/png', type: 'image' as const, preview: 'blob:p', sensitive: false, loading: false };
  const wire = (id: string, extra: Record<string, unknown> = {}) => ({ id, conversation_id: 'c1', sender_id: 'me', content: 'look', sent_at: '2026-12-18T03:00:00Z', ...extra });
  // What the program's newest page answers after the refusal, for the message id it was given.
  it.each([
    ['nothing was stored: the files and the text come back, their bytes kept', (_id: string) => ({ messages: [wire('old')], next_cursor: null }), true],
    ['the row was stored and failed: it owns the bytes, nothing comes back', (id: string) => ({ messages: [wire(id, { send_state: 'failed' })], next_cursor: null }), false],
    ['the page cannot be read: nothing comes back', (_id: string) => Promise.reject('database is locked'), false],
  ])('%s', async (_, read, givenBack) => {
    let sent = '';
    use({
      new_message_id: ids,
      send_message: (a: Record<string, unknown>) => {
        sent = String(a.messageId);
        throw 'attachment is 109051905 bytes; the limit is 109051904 bytes';
      },
      read_channel_messages: () => read(sent),
      discard_staged_attachment: null,
    });
    const back: Array<[string, unknown[]]> = [];
    await sendMessage(qc, { target: channel, viewer, text: 'look', replyTo: null, attachments: [picture], restore: (t, f) => back.push([t, f]) });
    await flush();
    expect(back).toEqual(givenBack ? [['look', [picture]]] : []);
    expect(calls('discard_staged_attachment')).toEqual(givenBack ? [] : [{ stagedId: 's1' }]);
    expect(page().filter((m) => m.status === 'failed')).toHaveLength(1);
  });
});

describe('unsent rows', () => {
  it('retry shows sending, and failed again when the retry fails', async () => {
    const failed = msg({ id: 'o1', status: 'failed', outbox_id: 'o1' });
    qc.setQueryData<MessagePage>(key, { messages: [failed], next_cursor: null });
    let seen: string | undefined;
    use({ retry_message: () => ((seen = page()[0].status), Promise.reject('still offline')) });
    await retryMessage(qc, channel, failed);
    expect(seen).toBe('sending');
    expect(page()[0].status).toBe('failed');
    expect(calls('retry_message')).toEqual([{ messageId: 'o1' }]);
  });

  it('discard removes the row at once and drops it from the outbox', async () => {
    const failed = msg({ id: 'pending-1-a', status: 'failed', outbox_id: 'o1' });
    qc.setQueryData<MessagePage>(key, { messages: [msg({}), failed], next_cursor: null });
    use({ discard_unsent_message: true });
    const done = discardMessage(qc, channel, failed);
    expect(page().map((m) => m.id)).toEqual(['m1']);
    await done;
    expect(calls('discard_unsent_message')).toEqual([{ messageId: 'o1' }]);
  });
});

describe('editing', () => {
  it.each([
    [msg({}), 'm1'],
    [msg({ outbox_id: 'o7' }), 'o7'],
  ])('saves under the outbox id or the id, and shows the new text at once', async (m, sentId) => {
    qc.setQueryData<MessagePage>(key, { messages: [m], next_cursor: null });
    let during: unknown;
    use({ edit_message: () => (during = pendingChanges.pendingEdits.get('m1')) && null });
    composerState.startEdit(m);
    expect(await saveEdit(qc, channel, viewer, m, ' new text ', 9000)).toBe(true);
    expect(during).toEqual({ content: 'new text' });
    expect(calls('edit_message')).toEqual([{ conversationId: 'c1', messageId: sentId, userId: 'me', newContent: 'new text', linkPreview: null }]);
    expect(page()[0]).toMatchObject({ content_decrypted: 'new text', edited_at: 9000 });
    expect(pendingChanges.pendingEdits.size).toBe(0);
    expect(composerState.editing).toBeNull();
  });

  it('an empty text does nothing', async () => {
    use({});
    composerState.startEdit(msg({}));
    expect(await saveEdit(qc, channel, viewer, msg({}), '   ')).toBe(false);
    expect(transport.calls).toEqual([]);
    expect(composerState.editing).not.toBeNull();
  });

  it.each([
    ['reopens with the text', {}, 'new text'],
    ['stays closed when the re-read row says the edit is unsent', { edit_unsent: true }, null],
  ])('a failed edit rolls back and %s', async (_, reread, reopened) => {
    qc.setQueryData<MessagePage>(key, { messages: [msg(reread)], next_cursor: null });
    use({ edit_message: { fail: 'offline' } });
    composerState.startEdit(msg({}));
    expect(await saveEdit(qc, channel, viewer, msg({}), 'new text')).toBe(false);
    expect(pendingChanges.pendingEdits.size).toBe(0);
    expect(page()[0].content_decrypted).toBe('hello');
    expect(composerState.editing ? composerState.editText : null).toBe(reopened);
    expect(errors).toHaveBeenCalledWith('Failed to edit message:', expect.anything());
  });
});

describe('deleting', () => {
  it.each([
    ['a pending row', msg({ id: 'pending-1-a', status: 'sending', outbox_id: 'o1' })],
    ['a failed row', msg({ id: 'o2', status: 'failed', outbox_id: 'o2' })],
  ])('%s is discarded without delete_message', async (_, m) => {
    qc.setQueryData<MessagePage>(key, { messages: [m], next_cursor: null });
    use({ discard_unsent_message: true, delete_message: null });
    composerState.startDelete(m);
    await confirmDelete(qc, channel, viewer, m);
    expect(calls('delete_message')).toEqual([]);
    expect(calls('discard_unsent_message')).toEqual([{ messageId: m.outbox_id }]);
    expect(page()).toEqual([]);
    expect(composerState.deleting).toBeNull();
  });

  it('a sent row is a tombstone at once and after', async () => {
    qc.setQueryData<MessagePage>(key, { messages: [msg({})], next_cursor: null });
    let during = false;
    use({ delete_message: () => ((during = pendingChanges.pendingDeletions.has('m1')), null) });
    await confirmDelete(qc, channel, viewer, msg({}), 7000);
    expect(during).toBe(true);
    expect(calls('delete_message')).toEqual([{ messageId: 'm1', userId: 'me' }]);
    expect(page()[0]).toMatchObject({ content_decrypted: undefined, deleted_at: 7000, attachments: [] });
    expect(pendingChanges.pendingDeletions.size).toBe(0);
  });

  it('a failed delete restores the row and says so above the composer', async () => {
    qc.setQueryData<MessagePage>(key, { messages: [msg({})], next_cursor: null });
    use({ delete_message: { fail: 'forbidden' } });
    composerState.startDelete(msg({}));
    expect(await confirmDelete(qc, channel, viewer, msg({}))).toBe(false);
    expect(page()[0].content_decrypted).toBe('hello');
    expect(page()[0].deleted_at).toBeUndefined();
    expect(pendingChanges.pendingDeletions.size).toBe(0);
    expect(composerState.deleteFailed).toBe(true);
    expect(errors).toHaveBeenCalledWith('Failed to delete message:', expect.anything());
  });
});

describe('reactions', () => {
  it.each([
    ['adds', [], 'add_reaction', [{ emoji: '👍', user_ids: ['me'], count: 1 }]],
    ['removes', [{ emoji: '👍', user_ids: ['me'], count: 1 }], 'remove_reaction', []],
  ])('%s at once', async (_, before, cmd, after) => {
    qc.setQueryData(['reactions', 'm1'], before);
    let during: unknown;
    use({ [cmd]: () => ((during = qc.getQueryData(['reactions', 'm1'])), null) });
    await toggleMessageReaction(qc, viewer, 'm1', '👍');
    expect(during).toEqual(after);
    expect(calls(cmd)).toEqual([{ messageId: 'm1', userId: 'me', emoji: '👍' }]);
  });

  it('restores the list when the command fails', async () => {
    const before = [{ emoji: '🎉', user_ids: ['ada'], count: 1 }];
    qc.setQueryData(['reactions', 'm1'], before);
    use({ add_reaction: { fail: 'offline' } });
    await toggleMessageReaction(qc, viewer, 'm1', '🎉');
    expect(qc.getQueryData(['reactions', 'm1'])).toEqual(before);
  });
});
