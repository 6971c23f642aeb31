// @vitest-environment node
import { QueryClient } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { createScriptedTransport, type Script, type ScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import { toGroup } from '../groups/model';
import { ingestPacer } from '../conversation/ingestPacing';
import { appStore } from '../state/appStore';
import { ActivityStore, IDLE_AFTER_MS, pushActivityReporter, type Clock } from './activity';
import { coalescingRunner } from './runners';
import { dsStatusKey, firstChannels, flushOutbox, offlineRefresh, processFirstChannelCommits, signInCatchUp, syncRound } from './sync';
import { DEFAULT_ICON, NOTIFICATION_ICON, Taskbar, type Platform } from './taskbar';
import { FIRST_CHECK_MS, RECHECK_MS, startUpdatePoller } from './updatePoller';
import { syncRunners } from './useBackgroundDuties';
import { voiceWarmer } from './voiceWarmUp';

let transport: ScriptedTransport;
const calls = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const script = (s: Script) => {
  transport = createScriptedTransport(s);
  setTransport(transport);
};

/** A clock driven by vitest's fake timers. */
const fakeClock = (): Clock => ({
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});

const GROUPS = [
  toGroup({ id: 'g1', name: 'Eng', channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }] }),
  toGroup({ id: 'g2', name: 'Empty', channels: [] }),
  toGroup({ id: 'g3', name: 'Garden', channels: [{ id: 'c9', name: 'plots' }] }),
];

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('the coalescing runner', () => {
  it('a call during a round asks for one more round and shares the running promise', async () => {
    const gates: Array<(v: string[]) => void> = [];
    const ended: string[][] = [];
    const run = coalescingRunner(() => new Promise<string[]>((r) => gates.push(r)), (all) => void ended.push(all));
    const first = run();
    const second = run();
    const third = run();
    expect(second).toBe(first);
    expect(third).toBe(first);
    gates[0](['a']);
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[1](['b']);
    await first;
    expect(gates).toHaveLength(2);
    expect(ended).toEqual([['a', 'b']]);
  });

  it('an empty run ends without handing anything on, and a later call starts afresh', async () => {
    const ended: unknown[][] = [];
    let n = 0;
    const run = coalescingRunner(async () => (n++ === 0 ? [] : ['x']), (all) => void ended.push(all));
    await run();
    expect(ended).toEqual([]);
    await run();
    expect(ended).toEqual([['x']]);
  });
});

describe('the read-cursor and verification syncs', () => {
  it('changed cursors reread the unread counts and clear the alert of a room now read', async () => {
    script({ refresh_read_cursors: ['d1'], get_unread_counts: [{ conversation_id: 'c1', count: 2 }], refresh_verifications: { fail: 'offline' } });
    appStore.setStatusBarAlert({ senderUsername: 'bob', roomId: 'd1', readable: true });
    const runners = syncRunners(new QueryClient(), 'u1');
    await runners.readCursors();
    await runners.verifications();
    expect(appStore.unreadCounts).toEqual({ c1: 2 });
    expect(appStore.statusBarAlert).toBeNull();
    expect(calls('get_unread_counts')).toEqual([{ userId: 'u1' }]);
    expect(console.warn).toHaveBeenCalledWith('verification sync skipped', 'offline');
  });

  it.each([
    ['nothing changed', [], 0],
    ['a failed round', { fail: 'locked' }, 0],
  ])('%s reads no counts', async (_n, answer, reads) => {
    script({ refresh_read_cursors: answer, get_unread_counts: [] });
    await syncRunners(new QueryClient(), 'u1').readCursors();
    expect(calls('get_unread_counts')).toHaveLength(reads);
  });
});

describe('the taskbar', () => {
  function harness(platform: Platform, loadFails = 0) {
    const seen: string[] = [];
    let failures = loadFails;
    const taskbar = new Taskbar(platform, {
      setBadgeCount: async (n) => void seen.push(`badge:${n}`),
      setIcon: async (path) => void seen.push(`icon:${path}`),
      loadIcon: async (path) => {
        seen.push(`load:${path}`);
        if (failures-- > 0) throw new Error('not served');
        return 'png';
      },
      setTrayUnread: async (n, tooltip) => void seen.push(`tray:${n}:${tooltip}`),
    });
    return { taskbar, seen };
  }

  it.each([
    ['linux', [`badge:3`, `load:${NOTIFICATION_ICON}`, `icon:${NOTIFICATION_ICON}`, 'tray:3:Venlox — 3 unread', 'badge:null', `load:${DEFAULT_ICON}`, `icon:${DEFAULT_ICON}`, 'tray:0:Venlox — 0 unread']],
    ['windows', [`load:${NOTIFICATION_ICON}`, `icon:${NOTIFICATION_ICON}`, 'tray:3:Venlox — 3 unread', `load:${DEFAULT_ICON}`, `icon:${DEFAULT_ICON}`, 'tray:0:Venlox — 0 unread']],
    ['macos', ['badge:3', 'badge:null']],
  ] as const)('on %s, 3 unread then none', async (platform, expected) => {
    const { taskbar, seen } = harness(platform);
    void taskbar.update(3, 'Venlox — 3 unread');
    await taskbar.update(0, 'Venlox — 0 unread');
    expect(seen).toEqual(expected);
  });

  it('icons are loaded once per path, and a failed load is tried again', async () => {
    const { taskbar, seen } = harness('windows', 1);
    await taskbar.update(1, null);
    await taskbar.update(2, null);
    await taskbar.update(3, null);
    expect(seen).toEqual([`load:${NOTIFICATION_ICON}`, `load:${NOTIFICATION_ICON}`, `icon:${NOTIFICATION_ICON}`, `icon:${NOTIFICATION_ICON}`]);
  });
});

describe('activity', () => {
  beforeEach(() => vi.useFakeTimers());

  it('120 s without input makes the user idle; input makes them active again', () => {
    const store = new ActivityStore(fakeClock());
    store.recordInput();
    vi.advanceTimersByTime(IDLE_AFTER_MS - 1);
    expect(store.isActive).toBe(true);
    vi.advanceTimersByTime(1);
    expect([store.idle, store.isActive, store.presenceActive]).toEqual([true, false, false]);
    store.recordInput();
    expect(store.isActive).toBe(true);
  });

  it.each([
    [{ focused: false, visible: true }, false, true],
    [{ focused: true, visible: false }, false, false],
    [{ focused: true, visible: true }, true, true],
  ])('%j: active %s, present %s', (flags, active, present) => {
    const store = new ActivityStore(fakeClock());
    store.setFocused(flags.focused);
    store.setVisible(flags.visible);
    expect([store.isActive, store.presenceActive]).toEqual([active, present]);
  });

  it('input is recorded at most once a second unless the user was idle', () => {
    const store = new ActivityStore(fakeClock());
    const start = store.lastInputAt;
    vi.advanceTimersByTime(400);
    store.recordInput();
    expect(store.lastInputAt).toBe(start);
    vi.advanceTimersByTime(600);
    store.recordInput();
    expect(store.lastInputAt).toBe(start + 1000);
  });

  it('activity is reported the first time, on change, and while active once a minute', () => {
    const sent: boolean[] = [];
    const report = pushActivityReporter((a) => void sent.push(a), () => Date.now());
    report(true);
    vi.advanceTimersByTime(59_999);
    report(true);
    vi.advanceTimersByTime(1);
    report(true);
    report(false);
    vi.advanceTimersByTime(120_000);
    report(false);
    report(true);
    expect(sent).toEqual([true, true, false, true]);
  });
});

describe('the update poller', () => {
  beforeEach(() => vi.useFakeTimers());

  it('checks 30 s after mounting, then on waking only after 15 minutes', async () => {
    let checks = 0;
    const found: Array<string | null> = [];
    const poller = startUpdatePoller(async () => (++checks === 1 ? '2.0.0' : null), (v) => void found.push(v), fakeClock());
    poller.wake();
    vi.advanceTimersByTime(FIRST_CHECK_MS - 1);
    expect(checks).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(found).toEqual(['2.0.0']);
    vi.advanceTimersByTime(RECHECK_MS - 1);
    poller.wake();
    expect(checks).toBe(1);
    vi.advanceTimersByTime(1);
    poller.wake();
    await vi.advanceTimersByTimeAsync(0);
    expect(found).toEqual(['2.0.0', null]);
    poller.stop();
    vi.advanceTimersByTime(RECHECK_MS);
    poller.wake();
    expect(checks).toBe(2);
  });

  it('a failed check is logged and sets nothing', async () => {
    const found: Array<string | null> = [];
    startUpdatePoller(async () => Promise.reject(new Error('no route')), (v) => void found.push(v), fakeClock());
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(found).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith('[updatePoller] check failed:', expect.any(Error));
  });
});

describe('voice warm-up', () => {
  beforeEach(() => vi.useFakeTimers());

  it('one per channel in flight, none again within 2 s', async () => {
    const started: string[] = [];
    const warm = voiceWarmer(async (c) => void started.push(c), () => Date.now());
    expect([warm('v1', 'u', 'n'), warm('v1', 'u', 'n'), warm('v2', 'u', 'n')]).toEqual([true, false, true]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(warm('v1', 'u', 'n')).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(warm('v1', 'u', 'n')).toBe(true);
    expect(started).toEqual(['v1', 'v2', 'v1']);
  });
});

describe('catch-up, outbox and commits', () => {
  it('the first channel of each group that has one', () => {
    expect(firstChannels(GROUPS)).toEqual([{ groupId: 'g1', channelId: 'c1' }, { groupId: 'g3', channelId: 'c9' }]);
  });

  it('the sync shortcut asks the welcomes once and the commits of each group\'s first channel by conversation', async () => {
    script({ poll_mls_welcomes: null, process_pending_commits: { fail: 'group not found' } });
    await syncRound(new QueryClient(), 'u1', GROUPS);
    expect(calls('poll_mls_welcomes')).toEqual([{ userId: 'u1' }]);
    expect(calls('process_pending_commits')).toEqual([{ conversationId: 'c1', userId: 'u1' }, { conversationId: 'c9', userId: 'u1' }]);
    expect(console.warn).toHaveBeenCalledWith('[mls] process_pending_commits on sync for g3:', 'group not found');
  });

  it('pending commits after a change of groups log per group', async () => {
    script({ process_pending_commits: { fail: 'locked' } });
    await processFirstChannelCommits('u1', GROUPS);
    expect(calls('process_pending_commits')).toHaveLength(2);
    expect(console.warn).toHaveBeenCalledWith('[mls] process_pending_commits for group g1:', 'locked');
  });

  it.each([
    ['a catch-up that works', null],
    ['a catch-up that fails', { fail: 'server unreachable' }],
  ])('%s shows syncing, clears it and then flushes', async (_n, answer) => {
    script({ catch_up_all_mls_groups: answer, flush_outbox: { delivered: [], failed: [], edits_delivered: [], edits_failed: [] } });
    const shown: boolean[] = [];
    await signInCatchUp(new QueryClient(), 'u1', (on) => void shown.push(on));
    expect(shown).toEqual([true, false]);
    expect(transport.calls.map((c) => c.cmd)).toEqual(['catch_up_all_mls_groups', 'flush_outbox']);
  });

  it.each([
    [{ delivered: ['m1'], failed: [], edits_delivered: [], edits_failed: [] }, 2],
    [{ delivered: [], failed: [], edits_delivered: [], edits_failed: ['e1'] }, 2],
    [{ delivered: [], failed: [], edits_delivered: [], edits_failed: [] }, 0],
    [{ fail: 'database locked' }, 0],
  ])('a flush answering %j refetches %i query families', async (answer, refetches) => {
    script({ flush_outbox: answer });
    const client = new QueryClient();
    const spy = vi.spyOn(client, 'refetchQueries');
    await flushOutbox(client);
    expect(spy).toHaveBeenCalledTimes(refetches);
  });

  it('the offline refresh forgets the ingest pacing and asks the status last', async () => {
    ingestPacer.record('channel:c1');
    const client = new QueryClient();
    const asked: string[] = [];
    vi.spyOn(client, 'refetchQueries').mockImplementation(async (f) => void asked.push(JSON.stringify((f as { queryKey: unknown }).queryKey)));
    await offlineRefresh(client);
    expect(await ingestPacer.run('channel:c1', async () => {})).toBe(true);
    expect(asked).toEqual(['["groups"]', '["dm-conversations"]', '["messages"]', '["last-message"]', JSON.stringify(dsStatusKey)]);
  });
});
