import { describe, expect, it } from 'vitest';

import { DAY, JAN_2, batch, channel, history, plan, preview } from './importFixtures';
import {
  applyOptions,
  archivedCount,
  channelBlocks,
  channelHistory,
  emptyReplay,
  historyChannels,
  historyOverview,
  missingFiles,
  nothingToDo,
  percentHandled,
  pickOptions,
  previewSequence,
  replayChannels,
  replayFinished,
  standardEmojiMap,
  type HistoryBatch,
  type ReplayState,
} from './importModel';

describe('picking an export', () => {
  it.each([
    ['slack', 'zip', { directory: false, extensions: ['zip'] }],
    ['slack', 'folder', { directory: true, extensions: null }],
    ['telegram', 'file', { directory: false, extensions: ['json'] }],
    ['matrix', 'file', { directory: false, extensions: ['zip', 'json'] }],
    ['matrix', 'folder', { directory: true, extensions: null }],
  ] as const)('%s by %s', (source, way, want) => {
    const o = pickOptions(source, way, 'Title', 'Filter');
    expect(o.directory).toBe(want.directory);
    expect(o.multiple).toBe(false);
    expect(o.filters?.[0]?.extensions ?? null).toEqual(want.extensions);
  });
});

describe('the preview sequence', () => {
  it('lets only the newest request through, and none after a discard', () => {
    const s = previewSequence();
    const first = s.next();
    const second = s.next();
    expect(s.isLatest(first)).toBe(false);
    expect(s.isLatest(second)).toBe(true);
    s.discard();
    expect(s.isLatest(second)).toBe(false);
    expect(s.isLatest(s.next())).toBe(true);
  });
});

describe('the target and options', () => {
  const slackPlan = (people_with_email: number) => plan({ source: 'slack' }, { people_with_email });
  it.each([
    ['slack', true, 2, true],
    ['slack', false, 2, false],
    ['slack', true, 0, false],
    ['telegram', true, 2, false],
  ] as const)('%s, switch %s, %i with e-mail: invite_by_email %s', (source, on, withEmail, want) => {
    const p = preview(slackPlan(withEmail), { include_archived: true });
    expect(applyOptions(source, p, on)).toEqual({ include_archived: true, invite_by_email: want });
  });

  it('has nothing to do only for an existing target that gains nothing, without e-mail invites', () => {
    const complete = plan({ channels: [channel('C1', 'general', { exists: true })] });
    expect(nothingToDo(preview(complete, { target: { group_id: 'G' } }), false)).toBe(true);
    expect(nothingToDo(preview(complete, { target: { group_id: 'G' } }), true)).toBe(false);
    expect(nothingToDo(preview(complete), false)).toBe(false);
    for (const gap of [{ to_create_channels: 1 }, { to_create_categories: 1 }, { to_upload_emoji: 1 }])
      expect(nothingToDo(preview(plan({ channels: complete.channels }, gap), { target: { group_id: 'G' } }), false)).toBe(false);
  });

  it('counts the archived channels left out and those brought in', () => {
    expect(archivedCount(plan({}, { archived_skipped: 2 }))).toBe(2);
    expect(archivedCount(plan({ channels: [channel('a', 'a', { archived: true }), channel('b', 'b')] }, { archived_skipped: 1 }))).toBe(2);
  });
});

describe('the plan', () => {
  it("adds a channel's threads into its history: counts, sizes, the earliest first and latest last time", () => {
    const c = channel('C', 'general', {
      history: history(2, { first_ms: JAN_2 + DAY, last_ms: JAN_2 + 2 * DAY, files: 1, bytes: 100 }),
      threads: [
        { source_id: 't1', name: 'a', history: history(3, { first_ms: JAN_2, last_ms: JAN_2 + DAY, files: 2, bytes: 50, missing: ['x.png'] }) },
        { source_id: 't2', name: 'b', history: history(1, { first_ms: JAN_2 + 2 * DAY, last_ms: JAN_2 + 9 * DAY }) },
        { source_id: 't3', name: 'c', history: history(0) },
      ],
    });
    expect(channelHistory(c)).toEqual({ messages: 6, first_ms: JAN_2, last_ms: JAN_2 + 9 * DAY, media: { files: 3, bytes: 150, local_missing: ['x.png'] } });
  });

  it('blocks the channels: those in no category first, then each category, empty ones kept', () => {
    const p = plan({
      categories: [
        { source_id: 'k1', name: 'Work', exists: false },
        { source_id: 'k2', name: 'Empty', exists: true },
      ],
      channels: [channel('a', 'alpha', { category: 'Work' }), channel('b', 'beta'), channel('c', 'gamma', { category: 'Work' })],
    });
    expect(channelBlocks(p).map((b) => [b.category?.name ?? null, b.channels.map((c) => c.name)])).toEqual([
      [null, ['beta']],
      ['Work', ['alpha', 'gamma']],
      ['Empty', []],
    ]);
  });

  it('replays only text channels with messages, and sums them up', () => {
    const p = plan({
      channels: [
        channel('a', 'alpha', { history: history(4, { files: 2, bytes: 10, missing: ['a'] }), private: true }),
        channel('v', 'voice', { kind: 'voice', history: history(5) }),
        channel('e', 'empty'),
        channel('b', 'beta', { history: history(1) }),
      ],
    });
    expect(historyChannels(p).map((c) => c.channel.name)).toEqual(['alpha', 'beta']);
    const o = historyOverview(p);
    expect([o.history.messages, o.channels, o.privateChannels, o.missingFiles, o.history.media.bytes]).toEqual([5, 2, 1, 1, 10]);
  });

  it('maps each standard shortcode to its character, the first one winning', () => {
    expect(standardEmojiMap([{ shortcode: 'smile', emoji: '😄' }, { shortcode: 'smile', emoji: 'x' }, { shortcode: 'wave', emoji: '👋' }])).toEqual({ smile: '😄', wave: '👋' });
  });

  it('rounds the handled share to whole percent', () => {
    expect([percentHandled(1, 3), percentHandled(2, 3), percentHandled(0, 0)]).toEqual([33, 67, 100]);
  });
});

describe('the channel queue', () => {
  const five = ['c1', 'c2', 'c3', 'c4', 'c5'].map((id) => ({ sourceId: id, name: id, total: 50 }));
  // Each channel holds 50 messages: two batches of 25.
  function driver(opts: { stopAfter?: { channel: string; call: number }; fail?: Record<string, 'call' | 'message'>; pins?: string } = {}) {
    const calls: string[] = [];
    const handled: Record<string, number> = {};
    let stop = false;
    return {
      calls,
      requestStop: () => (stop = true),
      driver: {
        stopRequested: () => stop,
        update: () => {},
        describe: (e: unknown) => String(e),
        batch: async (id: string): Promise<HistoryBatch> => {
          calls.push(id);
          if (opts.fail?.[id] === 'call') throw 'network down';
          const n = calls.filter((c) => c === id).length;
          if (opts.stopAfter?.channel === id && opts.stopAfter.call === n) stop = true;
          if (opts.fail?.[id] === 'message') return batch({ channel_name: id, handled: handled[id] ?? 0, total: 50, failures: [{ kind: 'message', error: 'send refused' }] });
          handled[id] = (handled[id] ?? 0) + 25;
          const pins = opts.pins === id && n === 1 ? [{ kind: 'pin' as const, error: 'pin refused' }] : [];
          return batch({ channel_name: id, posted: 25, handled: handled[id], total: 50, done: handled[id] >= 50, failures: pins });
        },
      },
    };
  }

  it('stopped during the third of five channels, finishes that batch, and continues from the first unfinished channel', async () => {
    const d = driver({ stopAfter: { channel: 'c3', call: 1 } });
    const stopped = await replayChannels(five, emptyReplay(), d.driver);
    expect(d.calls).toEqual(['c1', 'c1', 'c2', 'c2', 'c3']);
    expect(stopped.channels.c3).toEqual({ state: 'waiting', handled: 25, total: 50 });
    expect(replayFinished(stopped, five.map((c) => c.sourceId))).toBe(false);
    expect(stopped.posted).toBe(125);

    d.calls.length = 0;
    const d2 = { ...d.driver, stopRequested: () => false };
    const done = await replayChannels(five, stopped, d2);
    expect(d.calls).toEqual(['c3', 'c4', 'c4', 'c5', 'c5']);
    expect(replayFinished(done, five.map((c) => c.sourceId))).toBe(true);
    expect(done.posted).toBe(250);
  });

  it('stops only the channel whose call fails or whose message fails, and goes on', async () => {
    const d = driver({ fail: { c2: 'call', c4: 'message' } });
    const end = await replayChannels(five, emptyReplay(), d.driver);
    expect(d.calls).toEqual(['c1', 'c1', 'c2', 'c3', 'c3', 'c4', 'c5', 'c5']);
    expect(end.channels.c2).toEqual({ state: 'stopped', handled: 0, total: 50, error: 'network down' });
    expect(end.channels.c4).toEqual({ state: 'stopped', handled: 0, total: 50, error: 'send refused' });
    expect(['c1', 'c3', 'c5'].map((id) => end.channels[id].state)).toEqual(['done', 'done', 'done']);
    expect(replayFinished(end, five.map((c) => c.sourceId))).toBe(false);
  });

  it('counts pin failures without stopping, and keeps each channel’s latest missing-file report', async () => {
    const d = driver({ pins: 'c1' });
    let calls = 0;
    const reports = (id: string) => ({ files: [{ message_id: `${id}-${calls}`, name: 'a.png', size_bytes: 10, reason: 'not_in_export' as const }], unlisted: calls });
    const end = await replayChannels(five.slice(0, 2), emptyReplay(), {
      ...d.driver,
      batch: async (id) => {
        calls += 1;
        const b = await d.driver.batch(id);
        const r = reports(id);
        return { ...b, files_missing: r.files, files_missing_unlisted: r.unlisted };
      },
    });
    expect(end.pinFailures).toBe(1);
    expect(end.channels.c1.state).toBe('done');
    const missing = missingFiles(end);
    expect(missing.files.map((f) => [f.message_id, f.channel])).toEqual([['c1-2', 'c1'], ['c2-4', 'c2']]);
    expect(missing.unlisted).toBe(6);
  });

  it('asks nothing once a stop is requested before the first call', async () => {
    const d = driver();
    d.requestStop();
    const start: ReplayState = emptyReplay();
    const end = await replayChannels(five, start, d.driver);
    expect(d.calls).toEqual([]);
    expect(end.channels.c1).toEqual({ state: 'waiting', handled: 0, total: 50 });
  });
});
