// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  displayedPhase,
  offeredAction,
  orderSources,
  preferredSource,
  progressPercent,
  type HistorySourceDevice,
} from './requests';
import { transfer } from './historyTesting';

describe('the phase a history copy is shown in and the action it offers', () => {
  it.each([
    // state, role, deferred conversations, running here, phase, action
    ['awaiting_approval', 'source', 0, true, 'waiting', null],
    ['awaiting_approval', 'source', 0, false, 'waiting', null],
    ['awaiting_approval', 'receiver', 0, true, 'waiting', null],
    ['awaiting_approval', 'receiver', 0, false, 'paused', 'resume'],
    ['transferring', 'source', 0, true, 'transferring', null],
    ['transferring', 'source', 0, false, 'paused', 'resume'],
    ['transferring', 'receiver', 0, true, 'transferring', null],
    ['transferring', 'receiver', 0, false, 'paused', 'resume'],
    ['paused', 'receiver', 0, false, 'paused', 'resume'],
    ['paused', 'source', 0, true, 'paused', null],
    ['completed', 'receiver', 0, false, 'done', null],
    ['completed', 'receiver', 2, false, 'deferred', 'request'],
    ['completed', 'source', 1, false, 'deferred', null],
    ['declined', 'receiver', 0, false, 'declined', null],
    ['declined', 'source', 0, false, 'declined', null],
    ['cancelled', 'receiver', 0, false, 'cancelled', 'request'],
    ['cancelled', 'source', 0, false, 'cancelled', null],
    ['expired', 'receiver', 0, false, 'expired', 'request'],
    ['expired', 'source', 0, false, 'expired', null],
    ['failed', 'receiver', 0, true, 'failed', 'request'],
    ['failed', 'source', 0, false, 'failed', null],
  ] as const)('%s (%s, %i deferred, running %s) is shown as %s offering %s', (state, role, deferred, running, phase, action) => {
    const t = transfer(state, role, { deferred_conversations: deferred });
    expect(displayedPhase(t, running)).toBe(phase);
    expect(offeredAction(t, running)).toBe(action);
  });
});

const source = (device_id: string, extra: Partial<HistorySourceDevice> = {}): HistorySourceDevice => ({
  device_id, online: false, approved_this_device: false, ...extra,
});

describe('the devices to copy from', () => {
  it('puts usable ones first, then online ones, then the most recently active; an unreadable time is the oldest', () => {
    const listed = [
      source('old', { last_active_at: '2026-01-01T00:00:00Z' }),
      source('unreadable', { last_active_at: 'yesterday' }),
      source('too-old', { online: true, supports_transfer: false }),
      source('recent', { last_active_at: '2026-12-01T00:00:00Z' }),
      source('unknown-support', { online: true, supports_transfer: null }),
      source('never'),
    ];
    expect(orderSources(listed).map((s) => s.device_id)).toEqual(['unknown-support', 'recent', 'old', 'unreadable', 'never', 'too-old']);
  });

  it.each([
    ['the device that approved this one', [source('a'), source('b', { approved_this_device: true })], 'b'],
    ['an approver too old to send is passed over for the only usable one', [source('a', { approved_this_device: true, supports_transfer: false }), source('b')], 'b'],
    ['two usable devices and no approver: none', [source('a', { online: true }), source('b')], null],
    ['one usable and one unusable: the usable one', [source('a', { supports_transfer: false }), source('b', { supports_transfer: null })], 'b'],
    ['nothing usable: none', [source('a', { supports_transfer: false })], null],
  ] as const)('the offer names %s', (_case, sources, preferred) => {
    expect(preferredSource(sources)?.device_id ?? null).toBe(preferred);
  });
});

describe('the progress of a copy', () => {
  it.each([
    [184, 460, 40],
    [1, 3, 33],
    [2, 3, 67],
    [500, 460, 100],
    [10, 0, null],
    [10, null, null],
  ] as const)('%i rows of %s estimated is %s %', (rows, total, percent) => {
    expect(progressPercent(transfer('transferring', 'receiver', { rows_done: rows, estimated_total: total }))).toBe(percent);
  });
});
