// @vitest-environment node
import { QueryClient } from '@tanstack/react-query';
import { afterEach, describe, expect, it } from 'vitest';

import { createScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import { ingestConversation, IngestPacer } from './ingestPacing';
import { messageLink, parseMessageLink, resolveMessageLink } from './permalink';

afterEach(() => setTransport(null));

describe('ingest pacing', () => {
  it.each([
    ['twice within 5 s starts one ingest', [0, 4_999], false, 1],
    ['again after 5 s starts another', [0, 5_000], false, 2],
    ['after the connection comes back it may start at once', [0, 10], true, 2],
  ])('%s', async (_, times, back, expected) => {
    let now = 0;
    const pacer = new IngestPacer(() => now);
    let started = 0;
    for (const [i, t] of times.entries()) {
      now = t;
      if (i === 1 && back) pacer.connectionBack();
      await pacer.run('channel:c', async () => void started++);
    }
    expect(started).toBe(expected);
  });

  it('never runs two at the same time for one conversation, but does for two', async () => {
    let now = 0;
    const pacer = new IngestPacer(() => now);
    let release!: () => void;
    const first = pacer.run('a', () => new Promise<void>((r) => (release = r)));
    now = 6_000;
    expect(await pacer.run('a', async () => {})).toBe(false);
    expect(await pacer.run('b', async () => {})).toBe(true);
    release();
    expect(await first).toBe(true);
  });

  it('an ingest for news waits for the run in progress, then runs whatever the pace, and sets the pace', async () => {
    const pacer = new IngestPacer(() => 0);
    const order: string[] = [];
    let release!: () => void;
    const paced = pacer.run('a', () => new Promise<void>((r) => (release = r)).then(() => void order.push('paced done')));
    const news = pacer.runNow('a', async () => (order.push('news ran'), 7));
    await Promise.resolve();
    expect(order).toEqual([]);
    release();
    expect(await news).toBe(7);
    expect(await paced).toBe(true);
    expect(order).toEqual(['paced done', 'news ran']);
    expect(await pacer.run('a', async () => {})).toBe(false);
  });

  it('news of an arrival answers the new rows and re-reads what the event touches', async () => {
    const rows = [{ conversation_id: 'c1', sender_id: 'b' }];
    setTransport(createScriptedTransport({ ingest_channel_envelopes: rows }));
    const qc = new QueryClient();
    const keys = [['messages', 'channel', 'c1'], ['unread', 'counts', 'u'], ['last-message'], ['messages', 'thread', 't'], ['messages', 'thread-summaries', 'c1'], ['discordClaims'], ['ds-status']];
    for (const key of keys) qc.setQueryData(key, 1);
    expect(await ingestConversation(qc, { kind: 'channel', channelId: 'c1' }, 'u', 'now', new IngestPacer(() => 0))).toEqual(rows);
    expect(keys.map((k) => qc.getQueryState(k)?.isInvalidated)).toEqual([true, true, true, true, true, true, false]);
  });

  it('a failed ingest still re-reads the conversation, the unread counts and the status', async () => {
    const transport = createScriptedTransport({ ingest_dm_envelopes: { fail: 'offline' } });
    setTransport(transport);
    const qc = new QueryClient();
    for (const key of [['messages', 'conversation', 'd1'], ['unread', 'counts', 'u'], ['ds-status'], ['messages', 'conversation', 'd2']]) qc.setQueryData(key, 1);
    const pacer = new IngestPacer(() => 0);
    expect(await ingestConversation(qc, { kind: 'dm', conversationId: 'd1' }, 'u', 'paced', pacer)).toBe(true);
    expect(transport.calls).toEqual([{ cmd: 'ingest_dm_envelopes', args: { userId: 'u', dmChannelId: 'd1' } }]);
    const stale = (key: string[]) => qc.getQueryState(key)?.isInvalidated;
    expect([stale(['messages', 'conversation', 'd1']), stale(['unread', 'counts', 'u']), stale(['ds-status']), stale(['messages', 'conversation', 'd2'])]).toEqual([true, true, true, false]);
  });

  it("the paced ingest of a direct conversation re-reads its receipts, a channel's has none to read", async () => {
    setTransport(createScriptedTransport({ ingest_dm_envelopes: [], ingest_channel_envelopes: [] }));
    const qc = new QueryClient();
    const keys = [['receipts', 'd1'], ['receipts', 'd2'], ['receipts', 'c1']];
    for (const key of keys) qc.setQueryData(key, []);
    const pacer = new IngestPacer(() => 0);
    await ingestConversation(qc, { kind: 'dm', conversationId: 'd1' }, 'u', 'paced', pacer);
    await ingestConversation(qc, { kind: 'channel', channelId: 'c1' }, 'u', 'paced', pacer);
    expect(keys.map((k) => qc.getQueryState(k)?.isInvalidated)).toEqual([true, false, false]);
  });
});

describe('message links', () => {
  it.each([
    ['c-1', 'm_2', 'venlox://m/c-1/m_2'],
    ['c/1', 'm', null],
    ['', 'm', null],
    ['c', 'x'.repeat(65), null],
  ])('%s / %s', (c, m, link) => expect(messageLink(c, m)).toBe(link));

  it.each([
    ['venlox://m/c1/m1', { conversationId: 'c1', messageId: 'm1' }],
    ['venlox://m/c1/m1/x', null],
    ['https://m/c1/m1', null],
    ['venlox://m/c 1/m1', null],
  ])('reads %s', (link, want) => expect(parseMessageLink(link)).toEqual(want));

  it.each([
    ['found', { found: true, conversation_id: 'c1', message_id: 'm1' }, { conversationId: 'c1', messageId: 'm1' }],
    ['not found', { found: false }, null],
    ['a failure counts as not found', { fail: 'db locked' }, null],
  ])('resolving: %s', async (_, answer, want) => {
    setTransport(createScriptedTransport({ resolve_message_permalink: answer }));
    expect(await resolveMessageLink('venlox://m/c1/m1')).toEqual(want);
  });
});
