// @vitest-environment node
import { describe, expect, it } from 'vitest';

import type { Message } from '../message';
import { messageOf } from './testMessages';
import { draftKey, type ConversationTarget } from '../target';
import {
  availableActions,
  canRetry,
  claimPageOf,
  commandQuery,
  completeShortcode,
  emojiQuery,
  escapeTarget,
  menuOpensUp,
  mentionInsert,
  mentionQuery,
  mentionsAll,
  neverSent,
  parseAppCommand,
  appCommandChoice,
  appCommandRequestFor,
  rankAppCommands,
  type AppCommandEntry,
  rankEmoji,
  rankMentions,
  replaceQuery,
  replySnippet,
  reportPath,
  sendArguments,
  toggleReaction,
  type ActionContext,
  type EscapeState,
} from './rules';

const channel: ConversationTarget = { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' };
const dm: ConversationTarget = { kind: 'dm', conversationId: 'd1' };
const thread: ConversationTarget = { kind: 'thread', conversationId: 'c1', threadId: 't1', groupId: 'g1', channelId: 'c1' };

describe('draft keys', () => {
  it.each([
    [channel, 'channel:c1'],
    [dm, 'conv:d1'],
    [thread, 'thread:t1'],
  ])('%o is kept under %s', (target, key) => expect(draftKey(target)).toBe(key));
});

// "|" marks the caret in each text.
const at = (s: string) => ({ text: s.replace('|', ''), caret: s.indexOf('|') });

describe('mention query', () => {
  it.each([
    ['@|', ''],
    ['@ad|', 'ad'],
    ['hi @ad.a-b_c|', 'ad.a-b_c'],
    ['line\n@lin|', 'lin'],
    ['@ada| later', 'ada'],
  ])('%j completes %j', (s, query) => expect(mentionQuery(at(s).text, at(s).caret)?.query).toBe(query));

  it.each(['mail@ad|', 'ad|', '@ada |', '(@ada|', 'a@|'])('%j completes nothing', (s) => expect(mentionQuery(at(s).text, at(s).caret)).toBeNull());

  it('writing the choice replaces the at sign and the word, keeping what follows', () => {
    const { text, caret } = at('hey @a| there');
    const q = mentionQuery(text, caret)!;
    const out = replaceQuery(text, q, mentionInsert('ada'));
    expect(out).toEqual({ text: 'hey @ada  there', caret: 'hey @ada '.length });
  });
});

describe('emoji query', () => {
  it.each([
    [':sm|', 'sm'],
    ['ok :+1|', '+1'],
    ['ok :thumbs_up-x|', 'thumbs_up-x'],
  ])('%j completes %j', (s, query) => expect(emojiQuery(at(s).text, at(s).caret)?.query).toBe(query));

  it.each([':s|', 'a:sm|', ':|', '10:30|'])('%j completes nothing (too short or not after whitespace)', (s) =>
    expect(emojiQuery(at(s).text, at(s).caret)).toBeNull(),
  );

  it('a closing colon after a known shortcode writes the emoji at once', () => {
    const known: Record<string, string> = { smile: '😄', party: '<:party:' + 'a'.repeat(64) + '>' };
    const { text, caret } = at('hi :smile:| there');
    expect(completeShortcode(text, caret, (s) => known[s])).toEqual({ text: 'hi 😄 there', caret: 'hi 😄'.length });
    expect(completeShortcode('hi :nope:', 9, (s) => known[s])).toBeNull();
    expect(completeShortcode('hi :smile', 9, (s) => known[s])).toBeNull();
  });
});

describe('command query', () => {
  it.each([
    ['/|', ''],
    ['/po|', 'po'],
    ['/poll| what', 'poll'],
  ])('%j completes %j', (s, query) => expect(commandQuery(at(s).text, at(s).caret)?.query).toBe(query));
  it.each(['/poll |x', 'x/po|', '/a/b|'])('%j completes nothing', (s) => expect(commandQuery(at(s).text, at(s).caret)).toBeNull());
});

describe('ranking', () => {
  const people = [
    { userId: '1', username: 'Zed', name: 'Adam', isBot: false },
    { userId: '2', username: 'bada', name: null, isBot: false },
    { userId: '3', username: 'ada', name: 'Ada Lovelace', isBot: false },
    { userId: '4', username: 'Lin', name: null, isBot: true },
  ];
  it.each([
    ['ad', ['ada', 'Zed', 'bada']],
    ['', ['ada', 'bada', 'Lin', 'Zed']],
    ['lin', ['Lin']],
    ['x', []],
  ])('mentions for %j rank prefix before substring, each by username', (q, names) =>
    expect(rankMentions(people, q).map((c) => c.username)).toEqual(names),
  );

  it('mentions list at most 8', () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ userId: `${i}`, username: `u${i}`, name: null, isBot: false }));
    expect(rankMentions(many, '')).toHaveLength(8);
  });

  it('emoji rank exact, prefix, substring; custom first, then shorter, then alphabetical', () => {
    const list = [
      { shortcode: 'smiley', emoji: '😃', custom: false },
      { shortcode: 'smile', emoji: '😄', custom: false },
      { shortcode: 'smile_cat', emoji: '😸', custom: false },
      { shortcode: 'smilecustom', emoji: '<c>', custom: true },
      { shortcode: 'grin_smile', emoji: '😁', custom: false },
      { shortcode: 'sad', emoji: '😢', custom: false },
    ];
    expect(rankEmoji(list, 'smile').map((c) => c.shortcode)).toEqual(['smile', 'smilecustom', 'smiley', 'smile_cat', 'grin_smile']);
  });
});

describe('the @all hint', () => {
  it.each([
    ['hey @all', true],
    ['@ALL!!', true],
    ['ping @all, please', true],
    ['@alls', false],
    ['email@all', false],
    ['nobody', false],
  ])('%j -> %s', (text, shown) => expect(mentionsAll(text)).toBe(shown));
});

describe('app commands', () => {
  it.each([
    ['/poll lunch?', { command: 'poll', target: null, args: 'lunch?' }],
    ['  /POLL  ', { command: 'poll', target: null, args: '' }],
    ['/ask @helper how are you', { command: 'ask', target: 'helper', args: 'how are you' }],
    ['/a-b_9', { command: 'a-b_9', target: null, args: '' }],
  ])('%j parses', (text, call) => expect(parseAppCommand(text)).toEqual(call));
  it.each(['hello', '/9lives', '/' + 'a'.repeat(33), '/', '/ space'])('%j is no command', (text) => expect(parseAppCommand(text)).toBeNull());
});

describe('app command suggestions and lookups', () => {
  const entry = (command: string, app: string, over: Partial<AppCommandEntry> = {}): AppCommandEntry => ({
    botUserId: `b-${app}`, botUsername: `${app}bot`, appName: app, command, description: '', request: false, channels: ['c1'], needsTarget: false, ...over,
  });
  const LIST = [
    entry('echo', 'echo', { description: 'Repeat a line' }),
    entry('ask', 'oracle', { request: true, description: 'Ask privately' }),
    entry('poll', 'votes', { needsTarget: true }),
    entry('poll', 'tally', { needsTarget: true }),
    entry('deploy', 'ship', { channels: ['c2'], description: 'echo it to prod' }),
    entry('report', 'elsewhere', { channels: ['c2'], request: true }),
  ];

  it('offers this channel\'s commands, prefix matches first, then matches inside the command or its description', () => {
    expect(rankAppCommands(LIST, 'ec', 'c1').map((c) => c.command)).toEqual(['echo']);
    expect(rankAppCommands(LIST, 'line', 'c1').map((c) => c.command)).toEqual(['echo']);
    expect(rankAppCommands(LIST, 'o', 'c1').map((c) => `${c.command}/${c.appName}`)).toEqual(['echo/echo', 'poll/tally', 'poll/votes']);
    expect(rankAppCommands(LIST, 'ec', 'c3')).toEqual([]);
  });

  it.each([
    ['/ec', entry('echo', 'echo'), '/echo ', 6],
    ['/ec hi there', entry('echo', 'echo'), '/echo hi there', 6],
    ['/po', entry('poll', 'votes', { needsTarget: true }), '/poll @votesbot ', 16],
  ])('choosing for %j writes %j', (text, chosen, written, caret) => {
    expect(appCommandChoice(text, chosen)).toEqual({ text: written, caret });
  });

  it.each([
    ['hello there', { kind: 'none' }],
    ['/nosuch thing', { kind: 'none' }],
    ['/echo hi', { kind: 'posted', entry: LIST[0] }],
    ['/ask what now?', { kind: 'request', entry: LIST[1], args: 'what now?' }],
    ['/poll lunch', { kind: 'ambiguous', command: 'poll' }],
    ['/poll @TallyBot lunch', { kind: 'posted', entry: LIST[3] }],
    ['/poll @nobody lunch', { kind: 'none' }],
    ['/report from afar', { kind: 'request', entry: LIST[5], args: 'from afar' }],
  ])('%j in c1 -> %o', (text, lookup) => {
    expect(appCommandRequestFor(text, LIST, 'c1')).toEqual(lookup);
  });

  it('prefers the command of this channel over another App\'s elsewhere', () => {
    const both = [entry('echo', 'echo'), entry('echo', 'parrot', { channels: ['c2'] })];
    expect(appCommandRequestFor('/echo hi', both, 'c1')).toEqual({ kind: 'posted', entry: both[0] });
    expect(appCommandRequestFor('/echo hi', both, 'c3')).toEqual({ kind: 'ambiguous', command: 'echo' });
  });
});

describe('Escape order', () => {
  const none: EscapeState = { editing: false, deletingMessage: false, deletingChannel: false, replying: false };
  it.each([
    [{ editing: true, deletingMessage: true, deletingChannel: true, replying: true }, 'edit'],
    [{ deletingMessage: true, deletingChannel: true, replying: true }, 'delete-message'],
    [{ deletingChannel: true, replying: true }, 'delete-channel'],
    [{ replying: true }, 'reply'],
    [{}, null],
  ])('%o closes %s first', (open, closes) => expect(escapeTarget({ ...none, ...open })).toBe(closes));
});

describe('send arguments', () => {
  it.each([
    [
      { target: channel, text: '  hi  ', replyToId: null },
      { conversationId: 'c1', content: 'hi', replyToId: null, threadId: null },
    ],
    [
      { target: dm, text: 'yo', replyToId: 'm9' },
      { conversationId: 'd1', content: 'yo', replyToId: 'm9', threadId: null },
    ],
    [
      { target: thread, text: 'in thread', replyToId: null },
      { conversationId: 'c1', content: 'in thread', replyToId: null, threadId: 't1' },
    ],
  ])('%o', (given, expected) => {
    const args = sendArguments({ ...given, senderId: 'u1', senderUsername: null, messageId: 'mid' });
    expect(args).toEqual({ ...expected, senderId: 'u1', senderUsername: null, messageId: 'mid', attachments: [], linkPreview: null });
  });
});

const msg = messageOf;

describe('row rules', () => {
  const ctx = (over: Partial<Message>, rest: Partial<ActionContext> = {}): ActionContext => ({
    message: msg(over),
    viewerId: 'me',
    viewerIsAdmin: false,
    inGroup: true,
    ...rest,
  });
  it.each([
    ['own sent', ctx({}), ['reply', 'react', 'edit', 'thread', 'copy-link', 'save', 'pin', 'delete']],
    ['other sent', ctx({ sender_id: 'x' }), ['reply', 'react', 'thread', 'copy-link', 'save', 'pin', 'report']],
    ['other, admin', ctx({ sender_id: 'x' }, { viewerIsAdmin: true }), ['reply', 'react', 'thread', 'copy-link', 'save', 'pin', 'report', 'delete-admin']],
    [
      'forwarded from discord',
      ctx({ sender_id: 'bot', origin: { source: 'discord', author_id: 'a', author_name: 'A', author_username: null, author_is_bot: false, sent_at: 1, reactions: [] } }),
      ['reply', 'react', 'thread', 'copy-link', 'save', 'pin', 'claim', 'report'],
    ],
    [
      'forwarded from discord, its author claimed by the viewer',
      ctx({ sender_id: 'bot', origin: { source: 'discord', author_id: 'a', author_name: 'A', author_username: null, author_is_bot: false, sent_at: 1, reactions: [] } }, { originClaimedByViewer: true }),
      ['reply', 'react', 'thread', 'copy-link', 'save', 'pin', 'report'],
    ],
    [
      'forwarded from discord, outside a group',
      ctx({ sender_id: 'bot', origin: { source: 'discord', author_id: 'a', author_name: 'A', author_username: null, author_is_bot: false, sent_at: 1, reactions: [] } }, { inGroup: false }),
      ['reply', 'react', 'thread', 'copy-link', 'save', 'pin', 'report'],
    ],
    [
      'imported from slack',
      ctx({ sender_id: 'bot', origin: { source: 'slack', author_id: 'a', author_name: 'A', author_username: null, author_is_bot: false, sent_at: 1, reactions: [] } }),
      ['reply', 'react', 'thread', 'copy-link', 'save', 'pin', 'report'],
    ],
    ['sending with outbox id', ctx({ status: 'sending', outbox_id: 'o1', id: 'pending-1-a' }), ['reply', 'edit', 'delete']],
    ['sending, no outbox id yet', ctx({ status: 'sending', id: 'pending-1-a' }), []],
    ['failed', ctx({ status: 'failed', outbox_id: 'o1' }), []],
    ['deleted', ctx({ deleted_at: 5 }), []],
  ])('%s', (_, c, actions) => expect(availableActions(c)).toEqual(actions));

  it.each([
    [{ status: 'failed', outbox_id: 'o' }, true],
    [{ status: 'failed', outbox_id: 'o', retryable: false }, false],
    [{ status: 'failed', outbox_id: 'o', rejected: true }, false],
    [{ status: 'failed' }, true],
    [{ status: 'failed', id: 'pending-1-a' }, false],
    [{ status: 'sending', outbox_id: 'o' }, false],
  ] as const)('retry offered for %o: %s', (over, ok) => expect(canRetry(msg(over as Partial<Message>))).toBe(ok));

  it.each([
    [{ id: 'pending-1-x' }, true],
    [{ id: 'm', status: 'failed', outbox_id: 'm' }, true],
    [{ id: 'm', status: 'sent', outbox_id: 'm' }, false],
    [{ id: 'm' }, false],
  ] as const)('%o was never sent: %s', (over, yes) => expect(neverSent(msg(over as Partial<Message>))).toBe(yes));

  it.each([
    [{ content_decrypted: 'short' }, { kind: 'text', text: 'short' }],
    [{ content_decrypted: 'x'.repeat(81) }, { kind: 'text', text: 'x'.repeat(80) + '...' }],
    [{ content_decrypted: 'x'.repeat(80) }, { kind: 'text', text: 'x'.repeat(80) }],
    [{ content_decrypted: '', attachments: [{ id: 'a', version: 1, sensitive: false, filename: 'plan.pdf' }] }, { kind: 'file', text: 'plan.pdf' }],
    [{ content_decrypted: undefined }, { kind: 'undecryptable', text: '' }],
  ] as const)('reply snippet of %o', (over, snippet) => expect(replySnippet(msg(over as Partial<Message>))).toEqual(snippet));

  it.each([
    [0, true],
    [219, true],
    [220, false],
    [600, false],
  ])('menu with %i px below opens up: %s', (px, up) => expect(menuOpensUp(px)).toBe(up));

  const fromDiscord = (author_id: string, source: 'discord' | 'telegram' = 'discord') => ({
    origin: { source, author_id, author_name: 'A', author_username: null, author_is_bot: false, sent_at: 1, reactions: [] },
  });
  it.each([
    ['a channel', { kind: 'channel', groupId: 'g/1', channelId: 'c1', conversationId: 'c1' }, fromDiscord('5002'), { to: '/groups/g%2F1/discord-claims', search: { channel: 'c1', author: '5002' } }],
    ['a thread of a group', { kind: 'thread', conversationId: 'c2', threadId: 't1', groupId: 'g1', channelId: 'c2' }, fromDiscord('77'), { to: '/groups/g1/discord-claims', search: { channel: 'c2', author: '77' } }],
    ['a thread without its group', { kind: 'thread', conversationId: 'c2', threadId: 't1' }, fromDiscord('77'), null],
    ['a direct message', { kind: 'dm', conversationId: 'd1' }, fromDiscord('77'), null],
    ['a message imported from elsewhere', { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' }, fromDiscord('77', 'telegram'), null],
    ["the group's own message", { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' }, {}, null],
  ] as const)('"Claim your messages" in %s leads to %o', (_, target, m, page) => expect(claimPageOf(target, m)).toEqual(page));

  it.each([
    ['u/1', 'c1', 'm1', '/report/u%2F1/c1/m1'],
    ['u1', null, 'm1', '/report/u1'],
  ])('report path for %s %s %s', (u, c, m, path) => expect(reportPath(u, c, m)).toBe(path));
});

describe('reaction toggle', () => {
  const list = [
    { emoji: '👍', user_ids: ['a', 'me'], count: 2 },
    { emoji: '🎉', user_ids: ['me'], count: 1 },
  ];
  it.each([
    ['👍', false, [{ emoji: '👍', user_ids: ['a'], count: 1 }, list[1]]],
    ['🎉', false, [list[0]]],
    ['🔥', true, [...list, { emoji: '🔥', user_ids: ['me'], count: 1 }]],
  ])('toggling %s (adding: %s)', (emoji, adding, after) => expect(toggleReaction(list, emoji, 'me')).toEqual({ list: after, adding }));

  it('adds the viewer to an emoji others used', () =>
    expect(toggleReaction([{ emoji: '👍', user_ids: ['a'], count: 1 }], '👍', 'me').list).toEqual([{ emoji: '👍', user_ids: ['a', 'me'], count: 2 }]));
});
