import { act, useState } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, pressKey } from '../../auth/screenTesting';
import { deferred, mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import type { Message } from '../message';
import { messageOf } from './testMessages';
import type { ConversationTarget } from '../target';
import { Composer } from './Composer';
import { loadStandardEmoji } from './emojiData';
import { composerState } from './composerState';
import { MessageActions } from './MessageActions';
import { UnsentNotice } from './UnsentNotice';

const channel: ConversationTarget = { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' };
const dm: ConversationTarget = { kind: 'dm', conversationId: 'd1' };

const msg = (over: Partial<Message>): Message => messageOf({ sender_id: 'u2', sender_username: 'ada', content_decrypted: 'the plan for friday', ...over });

const WORLD = {
  new_message_id: { sequence: ['id-1', 'id-2', 'id-3', 'id-4', 'id-5'] },
  get_group_members: [
    { user_id: 'U', username: 'u', role: 'member', joined_at: '' },
    { user_id: 'u2', username: 'ada', display_name: 'Ada Lovelace', role: 'member', joined_at: '' },
    { user_id: 'u3', username: 'lin', role: 'member', joined_at: '' },
  ],
  list_group_aliases: [],
  list_dm_channels: [],
  publish_typing: { fail: 'publish_typing: not available in this build yet' },
};

function write(area: HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(area, value);
    area.setSelectionRange(value.length, value.length);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const escape = () => pressKey(document.body, 'Escape');
const input = (page: MountedPage) => page.host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
const testId = (page: MountedPage, id: string) => page.host.querySelector(`[data-testid="${id}"]`);

let page: MountedPage | null = null;
const open = async (node: () => React.ReactNode, script: Record<string, unknown> = {}) => {
  page = await mountPage(() => <>{node()}</>, '/here', '/here', { ...WORLD, ...script });
  await settleAll();
  return page;
};

beforeAll(prepareDom);
beforeEach(() => {
  signIn('U');
  composerState.enter(`fresh-${Math.random()}`);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  page?.unmount();
  page = null;
  vi.restoreAllMocks();
});

/**
 * A composer the test moves to another conversation or takes away, as the pages do: they keep
 * one composer mounted across conversations.
 */
function movableComposer() {
  const to = { show: (_t: ConversationTarget) => {}, hide: () => {} };
  function Host() {
    const [target, setTarget] = useState<ConversationTarget>(channel);
    const [shown, setShown] = useState(true);
    to.show = setTarget;
    to.hide = () => setShown(false);
    return shown ? <Composer target={target} /> : null;
  }
  return { Host, to };
}

describe('the composer', () => {
  it('sends on Enter with the trimmed text, not on Shift+Enter, and empties itself', async () => {
    const p = await open(() => <Composer target={channel} />, { send_message: null });
    write(input(p), '  hello all ');
    act(() => {
      input(p).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true, cancelable: true }));
    });
    expect(callsOf(p.transport, 'send_message')).toEqual([]);
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message')).toMatchObject([{ conversationId: 'c1', content: 'hello all', senderId: 'U', replyToId: null, threadId: null }]);
    expect(input(p).value).toBe('');
  });

  it('keeps a draft per conversation', async () => {
    let target: ConversationTarget = channel;
    const p = await open(() => <Composer target={target} />);
    write(input(p), 'half a thought');
    target = dm;
    p.rerender(<></>);
    await open(() => <Composer target={target} />);
    expect(input(page!).value).toBe('');
    page!.unmount();
    target = channel;
    await open(() => <Composer target={target} />);
    expect(input(page!).value).toBe('half a thought');
    write(input(page!), '');
  });

  it('suggests members for "@" and writes the chosen username', async () => {
    const p = await open(() => <Composer target={channel} />);
    const options = () => [...testId(p, 'suggestions')!.querySelectorAll('[role="option"]')].map((o) => o.textContent);
    write(input(p), 'hi @');
    expect(options()).toEqual(['@adaAda Lovelace', '@lin']);
    write(input(p), 'hi @lovel');
    expect(options()).toEqual(['@adaAda Lovelace']);
    pressKey(input(p), 'ArrowDown');
    pressKey(input(p), 'Enter');
    expect(input(p).value).toBe('hi @ada ');
    expect(callsOf(p.transport, 'send_message')).toEqual([]);
  });

  it.each([
    ['shows', 'ping @all!', true],
    ['does not show', 'ping @alligator', false],
  ])('%s the @all hint for %j', async (_, text, shown) => {
    const p = await open(() => <Composer target={channel} />);
    write(input(p), text);
    expect(!!testId(p, 'all-hint')).toBe(shown);
    write(input(p), '');
  });

  it('attaches picked files once, leaves folders out and sends them without text', async () => {
    const p = await open(() => <Composer target={channel} />, {
      send_message: null,
      pick_open_paths: ['/home/u/a.pdf', '/home/u/a.pdf', '/home/u/folder'],
      'plugin:fs|stat': (args: Record<string, unknown>) => ({ size: 1000, isFile: args.path !== '/home/u/folder', isDirectory: args.path === '/home/u/folder' }),
    });
    await click(p.host.querySelector('[aria-label="Add files"]'));
    await settleAll();
    const tiles = p.host.querySelectorAll('[data-testid="tray-tile"]');
    expect(Array.from(tiles).map((t) => t.getAttribute('title'))).toEqual(['a.pdf']);
    expect(callsOf(p.transport, 'pick_open_paths')).toEqual([{ options: { multiple: true, directory: false, title: 'Add files' } }]);
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message')).toMatchObject([
      { content: '', attachments: [{ path: '/home/u/a.pdf', filename: 'a.pdf', contentType: 'application/pdf', blurhash: null }] },
    ]);
    expect(testId(p, 'composer-tray')).toBeNull();
  });

  it('stages a dropped file once and discards it when its tile is removed', async () => {
    const p = await open(() => <Composer target={channel} />, { stage_attachment: { id: 'staged-1' }, discard_staged_attachment: null });
    const drop = (file: File) => {
      const event = new Event('drop', { bubbles: true, cancelable: true });
      Object.defineProperty(event, 'dataTransfer', { value: { files: [file], types: ['Files'] } });
      act(() => void testId(p, 'composer')!.dispatchEvent(event));
    };
    drop(new File([new Uint8Array([1, 2, 3])], 'photo.png', { type: 'image/png' }));
    await settleAll();
    drop(new File([new Uint8Array([4, 5, 6])], 'photo.png', { type: 'image/png' }));
    await settleAll();
    expect(p.host.querySelectorAll('[data-testid="tray-tile"]')).toHaveLength(1);
    expect(callsOf(p.transport, 'stage_attachment')).toHaveLength(1);
    await click(p.host.querySelector('[aria-label="Remove photo.png"]'));
    await settleAll();
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([{ stagedId: 'staged-1' }]);
    expect(testId(p, 'composer-tray')).toBeNull();
  });

  it('lets the files go when another conversation opens in the same composer, so none is sent there', async () => {
    const { Host, to } = movableComposer();
    const p = await open(() => <Host />, { stage_attachment: { id: 'staged-1' }, discard_staged_attachment: null, send_message: null });
    const event = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: { files: [new File([new Uint8Array([1, 2, 3])], 'photo.png', { type: 'image/png' })], types: ['Files'] } });
    act(() => void testId(p, 'composer')!.dispatchEvent(event));
    await settleAll();
    expect(p.host.querySelectorAll('[data-testid="tray-tile"]')).toHaveLength(1);
    act(() => to.show(dm));
    await settleAll();
    expect(testId(p, 'composer-tray')).toBeNull();
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([{ stagedId: 'staged-1' }]);
    write(input(p), 'hello');
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message')).toMatchObject([{ conversationId: 'd1', content: 'hello', attachments: [] }]);
  });
});

describe('a private request to an App', () => {
  const ASK = { botUserId: 'b1', botUsername: 'askbot', appName: 'asker', command: 'ask', description: 'asks privately', request: true, channels: ['c1'], needsTarget: false };

  it.each([
    ['another conversation opened meanwhile keeps its text, and the sent one comes back empty', 'switch', 'keep me', ''],
    ['text typed while it ran is kept', 'type', '/ask hi and more', '/ask hi and more'],
  ] as const)('%s', async (_, meanwhile, shownAfter, channelAfter) => {
    const answer = deferred();
    const { Host, to } = movableComposer();
    const p = await open(() => <Host />, { list_group_commands: [ASK], send_command_request: () => answer.promise });
    write(input(p), '/ask hi');
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_command_request')).toEqual([{ groupId: 'g1', channelId: 'c1', botUserId: 'b1', command: 'ask', args: 'hi' }]);
    if (meanwhile === 'switch') {
      act(() => to.show(dm));
      await settleAll();
      write(input(p), 'keep me');
    } else {
      write(input(p), '/ask hi and more');
    }
    answer.resolve(null);
    await settleAll();
    expect(input(p).value).toBe(shownAfter);
    if (meanwhile === 'switch') {
      act(() => to.show(channel));
      await settleAll();
    }
    expect(input(p).value).toBe(channelAfter);
    expect(callsOf(p.transport, 'send_message')).toEqual([]);
    write(input(p), '');
  });

  it('a refused request keeps the text, says nothing was posted and logs why', async () => {
    const p = await open(() => <Composer target={channel} />, { list_group_commands: [ASK], send_command_request: { fail: 'ds_post /v1/apps/request 503 Service Unavailable: down' } });
    write(input(p), '/ask hi');
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(input(p).value).toBe('/ask hi');
    expect(p.host.textContent).toContain("Couldn't send this command. Nothing was posted.");
    expect(console.error).toHaveBeenCalledWith('[ChatInput] send_command_request failed:', expect.anything());
    write(input(p), '');
  });
});

describe('the tray', () => {
  const dropInto = (p: MountedPage, ...files: File[]) => {
    const event = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: { files, types: ['Files'] } });
    act(() => void testId(p, 'composer')!.dispatchEvent(event));
  };
  const png = (name: string) => new File([new Uint8Array([1, 2, 3])], name, { type: 'image/png' });
  const tileNames = (p: MountedPage) => Array.from(p.host.querySelectorAll('[data-testid="tray-tile"]')).map((t) => t.getAttribute('title'));

  it('reads a picked picture into the page for its preview only when it is at most 24 MiB, and refuses a path that names no file', async () => {
    const sizes: Record<string, number> = { '/p/at-limit.png': 25_165_824, '/p/over.png': 25_165_825, '/p/clip.mp4': 4_000_000_000 };
    const p = await open(() => <Composer target={channel} />, {
      pick_open_paths: ['/p/at-limit.png', '/p/over.png', '/p/clip.mp4', '/p/unreadable.png'],
      'plugin:fs|stat': ({ path }: { path: string }) => {
        if (!(path in sizes)) throw 'permission denied';
        return { size: sizes[path], isFile: true, isDirectory: false };
      },
      'plugin:fs|read_file': [1, 2, 3],
    });
    await click(p.host.querySelector('[aria-label="Add files"]'));
    await settleAll();
    // A picked path the shell cannot tell the size of names no file to attach: refused, by name.
    expect(tileNames(p)).toEqual(['at-limit.png', 'over.png', 'clip.mp4']);
    expect(p.host.querySelector('[data-testid="attach-refused"]')?.textContent).toBe("Couldn't attach “unreadable.png”: there is no file of that name.");
    expect(callsOf(p.transport, 'plugin:fs|read_file')).toEqual([{ path: '/p/at-limit.png' }]);
  });

  it('a send refused before anything was stored gives the files back with the text, staged bytes kept', async () => {
    const p = await open(() => <Composer target={channel} />, {
      stage_attachment: { id: 'staged-1' },
      discard_staged_attachment: null,
      send_message: { sequence: [{ fail: 'attachment is 109051905 bytes; the limit is 109051904 bytes' }, null] },
    });
    dropInto(p, png('photo.png'));
    await settleAll();
    write(input(p), 'look');
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(tileNames(p)).toEqual(['photo.png']);
    expect(input(p).value).toBe('look');
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([]);
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message').map((c) => (c as { attachments: unknown }).attachments)).toEqual([
      [expect.objectContaining({ stagedId: 'staged-1' })],
      [expect.objectContaining({ stagedId: 'staged-1' })],
    ]);
  });

  it('a refused send whose conversation was left meanwhile lets its files go instead of giving them to the next', async () => {
    const { Host, to } = movableComposer();
    let refuse!: () => void;
    const p = await open(() => <Host />, {
      stage_attachment: { id: 'staged-1' },
      discard_staged_attachment: null,
      send_message: () => new Promise((_, reject) => (refuse = () => reject('no staged attachment staged-1'))),
    });
    dropInto(p, png('photo.png'));
    await settleAll();
    pressKey(input(p), 'Enter');
    await settleAll();
    act(() => to.show(dm));
    await settleAll();
    refuse();
    await settleAll();
    expect(testId(p, 'composer-tray')).toBeNull();
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([{ stagedId: 'staged-1' }]);
  });

  // Several dropped files are staged one after another; the tray may let everything go while
  // the first is still staging.
  it.each([
    ['another conversation opens', (to: ReturnType<typeof movableComposer>['to']) => to.show(dm)],
    ['the composer goes', (to: ReturnType<typeof movableComposer>['to']) => to.hide()],
  ])('when %s during a drop of several files, none is staged after, and what was staged is discarded', async (_, letGo) => {
    const { Host, to } = movableComposer();
    const staging: Array<() => void> = [];
    let n = 0;
    const p = await open(() => <Host />, {
      stage_attachment: () => new Promise((resolve) => staging.push(() => resolve({ id: `staged-${++n}` }))),
      discard_staged_attachment: null,
    });
    dropInto(p, png('one.png'), png('two.png'), png('three.png'));
    await settleAll();
    expect(staging).toHaveLength(1);
    act(() => letGo(to));
    await settleAll();
    staging[0]();
    await settleAll();
    expect(callsOf(p.transport, 'stage_attachment')).toHaveLength(1);
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([{ stagedId: 'staged-1' }]);
    expect(testId(p, 'composer-tray')).toBeNull();
  });
});

describe('the bars', () => {
  it('a reply bar names the author and the text, and is dismissed', async () => {
    const p = await open(() => <Composer target={channel} />);
    act(() => composerState.startReply(msg({ content_decrypted: 'x'.repeat(90) })));
    const bar = testId(p, 'reply-bar')!;
    expect(bar.textContent).toContain('replying to ada');
    expect(bar.textContent).toContain('x'.repeat(80) + '...');
    expect(appStore.replyToMessageId).toBe('m1');
    await click(bar.querySelector('[aria-label="Dismiss reply"]'));
    expect(testId(p, 'reply-bar')).toBeNull();
    expect(appStore.replyToMessageId).toBeNull();
  });

  it.each([
    ['an alias in the conversation', new Map([['ada', { alias: 'Captain A' }]]), 'replying to Captain A'],
    ['no alias', new Map(), 'replying to ada'],
  ])('a reply bar names the author as the row does: %s', async (_, people, line) => {
    const p = await open(() => <Composer target={channel} people={people} />);
    act(() => composerState.startReply(msg({ sender_id: 'ada' })));
    expect(testId(p, 'reply-bar')!.textContent).toContain(line);
  });

  it('a reply goes out with the reply id and the bar closes', async () => {
    const p = await open(() => <Composer target={channel} />, { send_message: null });
    act(() => composerState.startReply(msg({})));
    write(input(p), 'yes');
    pressKey(input(p), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message')).toMatchObject([{ replyToId: 'm1', content: 'yes' }]);
    expect(testId(p, 'reply-bar')).toBeNull();
  });

  it('Escape closes the edit bar, then the message delete bar, leaves the channel delete bar, then the reply', async () => {
    const p = await open(() => <Composer target={channel} />);
    act(() => {
      composerState.startReply(msg({ id: 'r' }));
      composerState.startDelete(msg({ id: 'd', sender_id: 'U' }));
      composerState.startEdit(msg({ id: 'e', sender_id: 'U' }));
    });
    // Opening an edit closes the delete question; reopen it beneath the edit.
    act(() => {
      composerState.deleting = msg({ id: 'd', sender_id: 'U' });
      appStore.setPendingDeleteChannelId('c1');
    });
    expect(testId(p, 'edit-bar')).not.toBeNull();
    escape();
    expect([!!testId(p, 'edit-bar'), !!testId(p, 'delete-bar')]).toEqual([false, true]);
    escape();
    expect(testId(p, 'delete-bar')).toBeNull();
    expect(testId(p, 'reply-bar')).not.toBeNull();
    escape();
    expect(appStore.pendingDeleteChannelId).toBe('c1');
    expect(testId(p, 'reply-bar')).not.toBeNull();
    act(() => appStore.setPendingDeleteChannelId(null));
    escape();
    expect(testId(p, 'reply-bar')).toBeNull();
  });

  it('the edit bar saves on Enter with the new text', async () => {
    const p = await open(() => <Composer target={channel} />, { edit_message: null });
    act(() => composerState.startEdit(msg({ sender_id: 'U', content_decrypted: 'old' })));
    const field = testId(p, 'edit-bar')!.querySelector('textarea')!;
    expect(field.value).toBe('old');
    expect(document.activeElement).toBe(field);
    write(field, 'new');
    pressKey(field, 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'edit_message')).toEqual([{ conversationId: 'c1', messageId: 'm1', userId: 'U', newContent: 'new', linkPreview: null }]);
    expect(testId(p, 'edit-bar')).toBeNull();
  });

  it.each([
    ['own', 'U', false, 'delete message', 'Delete'],
    ['someone else’s, as admin', 'u2', true, 'remove message (admin)', 'Remove'],
  ])('the delete bar for an %s message asks and deletes', async (_, sender, admin, title, confirm) => {
    const p = await open(() => <Composer target={channel} viewerIsAdmin={admin} />, { delete_message: null });
    act(() => composerState.startDelete(msg({ sender_id: sender })));
    const bar = testId(p, 'delete-bar')!;
    expect(bar.querySelector('strong')?.textContent).toBe(title);
    await click(buttonNamed(bar, confirm));
    await settleAll();
    expect(callsOf(p.transport, 'delete_message')).toEqual([{ messageId: 'm1', userId: 'U' }]);
    expect(testId(p, 'delete-bar')).toBeNull();
  });
});

describe('message actions', () => {
  const noop = () => {};
  const actionsOf = (m: Message, admin = false) => () => (
    <MessageActions message={m} target={channel} viewerIsAdmin={admin} onOpenThread={noop} />
  );

  it.each([
    ['failed, retryable', { status: 'failed', outbox_id: 'o1' }, "It'll send automatically when Venlox reconnects.", ['Retry', 'Discard']],
    ['rejected', { status: 'failed', outbox_id: 'o1', rejected: true }, "This message couldn't be delivered.", ['Discard']],
    ['failed before it had an id', { status: 'failed', retryable: false }, "This message couldn't be delivered.", ['Discard']],
  ] as const)('an own %s row shows the unsent notice and no actions', async (_, over, text, buttons) => {
    const m = msg({ sender_id: 'U', ...(over as Partial<Message>) });
    const p = await open(() => (
      <>
        <UnsentNotice message={m} target={channel} />
        {actionsOf(m)()}
      </>
    ));
    const notice = testId(p, 'unsent-notice')!;
    expect(notice.textContent).toContain('[Not sent]');
    expect(notice.textContent).toContain(text);
    expect([...notice.querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
    expect(testId(p, 'message-actions')).toBeNull();
  });

  it.each([
    ['strict with no relay directory', { relays: 'none', circuit: null, reason: 'no relay directory is configured' },
      'Strict network privacy is on and no relay directory is configured, so this waits rather than going direct.'],
    ['strict with no relay reachable', { relays: 'configured', circuit: 'down', reason: 'overlay: relay pool exhausted with no endpoints' },
      'Strict network privacy is on and no relay is reachable, so this waits rather than going direct (overlay: relay pool exhausted with no endpoints).'],
    ['strict through the relays', { relays: 'configured', circuit: 'up', reason: null }, "It'll send automatically when Venlox reconnects."],
  ] as const)('a failed row under %s says why it waits', async (_, over, text) => {
    const m = msg({ sender_id: 'U', status: 'failed', outbox_id: 'o1' });
    const status = { mode: 'strict', circuits_opened: 0, went_direct: 0, went_direct_reason: null, ...over };
    const p = await open(() => <UnsentNotice message={m} target={channel} />, { get_overlay_status: status });
    await settleAll();
    expect(testId(p, 'unsent-notice')!.textContent).toContain(text);
  });

  it.each([
    ['Retry', 'retry_message'],
    ['Discard', 'discard_unsent_message'],
  ])('%s calls %s with the outbox id', async (button, cmd) => {
    const m = msg({ sender_id: 'U', status: 'failed', outbox_id: 'o1' });
    const p = await open(() => <UnsentNotice message={m} target={channel} />, { retry_message: null, discard_unsent_message: true });
    await click(buttonNamed(testId(p, 'unsent-notice')!, button));
    await settleAll();
    expect(callsOf(p.transport, cmd)).toEqual([{ messageId: 'o1' }]);
  });

  it('Reply and Edit start their bars; the menu lists the rest and Delete asks', async () => {
    const m = msg({ sender_id: 'U' });
    const p = await open(() => <MessageActions message={m} target={channel} viewerIsAdmin={false} onOpenThread={noop} />);
    await click(p.host.querySelector('[aria-label="Reply"]'));
    expect(composerState.replyTo?.id).toBe('m1');
    await click(p.host.querySelector('[aria-label="Edit message"]'));
    expect(composerState.editing?.id).toBe('m1');
    await click(p.host.querySelector('[aria-label="More actions"]'));
    const menu = p.host.querySelector('[role="menu"]')!;
    expect([...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent)).toEqual([
      'Reply in thread',
      'Copy link to message',
      'Save message',
      'Pin message',
      'Delete message',
    ]);
    await click(buttonNamed(menu, 'Delete message'));
    expect(composerState.deleting?.id).toBe('m1');
    expect(p.host.querySelector('[role="menu"]')).toBeNull();
  });

  it('Pin message pins at once, reads the list again and then offers Unpin message', async () => {
    const pinned = { id: 'p1', conversation_id: 'c1', message_id: 'm1', pinned_by: 'U', pinned_at: '2026-03-01T10:00:00Z', content: 'the plan for friday', sender_id: 'u2', sender_username: 'ada', sent_at: '2026-03-01T09:00:00Z' };
    const p = await open(() => <MessageActions message={msg({})} target={channel} viewerIsAdmin={false} onOpenThread={noop} />, {
      list_pinned_messages: { sequence: [[], [pinned]] },
      pin_message: null,
    });
    await click(p.host.querySelector('[aria-label="More actions"]'));
    await settleAll();
    await click(buttonNamed(p.host.querySelector('[role="menu"]')!, 'Pin message'));
    await settleAll();
    expect(callsOf(p.transport, 'pin_message')).toEqual([{ conversationId: 'c1', messageId: 'm1', userId: 'U' }]);
    expect(callsOf(p.transport, 'list_pinned_messages').length).toBe(2);
    await click(p.host.querySelector('[aria-label="More actions"]'));
    await settleAll();
    const labels = [...p.host.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent);
    expect(labels).toContain('Unpin message');
    expect(labels).not.toContain('Pin message');
  });

  it('a refused pin shows the reason and leaves the list as it was', async () => {
    const refusal = 'pin key not yet available on this device \u2014 try again after the conversation syncs';
    const p = await open(() => <MessageActions message={msg({})} target={channel} viewerIsAdmin={false} onOpenThread={noop} />, {
      list_pinned_messages: [],
      pin_message: { fail: refusal },
    });
    await click(p.host.querySelector('[aria-label="More actions"]'));
    await settleAll();
    await click(buttonNamed(p.host.querySelector('[role="menu"]')!, 'Pin message'));
    await settleAll();
    expect(p.host.querySelector('[role="status"]')?.textContent).toContain('pin key not yet available on this device');
    await click(p.host.querySelector('[aria-label="More actions"]'));
    await settleAll();
    expect([...p.host.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent)).toContain('Pin message');
  });

  it('Report opens the report page for the message', async () => {
    const p = await open(actionsOf(msg({})));
    await click(p.host.querySelector('[aria-label="More actions"]'));
    await click(buttonNamed(p.host.querySelector('[role="menu"]')!, 'Report'));
    await settleAll();
    expect(p.path()).toBe('/report/u2/c1/m1');
  });

  it.each([
    ['written', true, 'Link copied'],
    ['refused', false, "Couldn't copy link"],
    ['failing', { fail: 'no clipboard' }, "Couldn't copy link"],
  ])('Copy link with the clipboard %s says so', async (_, answer, text) => {
    const p = await open(actionsOf(msg({})), { write_clipboard_text: answer });
    await click(p.host.querySelector('[aria-label="More actions"]'));
    await click(buttonNamed(p.host.querySelector('[role="menu"]')!, 'Copy link to message'));
    await settleAll();
    expect(callsOf(p.transport, 'write_clipboard_text')).toEqual([{ text: 'venlox://m/c1/m1' }]);
    expect(p.host.querySelector('[role="status"]')?.textContent).toBe(text);
  });
});

describe('the terminal skin', () => {
  afterEach(() => {
    delete document.documentElement.dataset.skin;
  });

  it('shows the rest of the best completion after the caret and takes it with Tab', async () => {
    document.documentElement.dataset.skin = 'terminal';
    const p = await open(() => <Composer target={channel} />);
    write(input(p), 'ping @li');
    expect(testId(p, 'suggestions')).toBeNull();
    expect(testId(p, 'composer-ghost')?.textContent).toBe('ping @lin');
    expect(testId(p, 'composer-ghost')?.querySelector('.composer-ghost-rest')?.textContent).toBe('n');
    pressKey(input(p), 'Tab');
    expect(input(p).value).toBe('ping @lin ');
    expect(testId(p, 'composer-ghost')).toBeNull();
  });

  it("completes a group's emoji added since the list was read, before a standard one of the same start", async () => {
    document.documentElement.dataset.skin = 'terminal';
    const boat = { group_id: 'g1', group_name: 'Crew', shortcode: 'boat', content_hash: 'ab'.repeat(32), content_type: 'image/png', animated: false, size_bytes: 10, created_by: 'U' };
    // The standard list is at hand, so the ranking meets both kinds.
    expect((await loadStandardEmoji('en')).some((e) => e.shortcode === 'boar')).toBe(true);
    // The group's emoji was added by another member after this composer first read the list.
    const p = await open(() => <Composer target={channel} />, { list_usable_emoji: { sequence: [[], [boat]] } });
    expect(callsOf(p.transport, 'list_usable_emoji')).toHaveLength(1);
    write(input(p), ':boa');
    await settleAll();
    expect(testId(p, 'composer-ghost')?.querySelector('.composer-ghost-rest')?.textContent).toBe('t');
    expect(callsOf(p.transport, 'list_usable_emoji')).toHaveLength(2);
    pressKey(input(p), 'Tab');
    expect(input(p).value).toBe(`<:boat:${'ab'.repeat(32)}> `);
  });

});
