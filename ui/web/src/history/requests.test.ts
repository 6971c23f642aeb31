import { describe, expect, it } from 'vitest';

import { displayedPhase, type HistoryTransfer, type TransferState } from './requests';

const transfer = (state: TransferState, role: 'source' | 'receiver', deferred = 0): HistoryTransfer => ({
  transfer_id: 'T', role, peer_device_id: 'D', via: 'link', state,
  chunks_done: 0, rows_done: 0, rows_skipped: 0, deferred_conversations: deferred, updated_at: '',
});

describe('the phase a history copy is shown in', () => {
  it.each([
    // state, role, deferred conversations, running here, phase
    ['awaiting_approval', 'source', 0, false, 'waiting'],
    ['awaiting_approval', 'receiver', 0, true, 'waiting'],
    ['awaiting_approval', 'receiver', 0, false, 'paused'],
    ['transferring', 'source', 0, true, 'transferring'],
    ['transferring', 'source', 0, false, 'paused'],
    ['paused', 'receiver', 0, true, 'paused'],
    ['completed', 'receiver', 0, false, 'done'],
    ['completed', 'receiver', 2, false, 'deferred'],
    ['declined', 'source', 0, false, 'declined'],
    ['expired', 'receiver', 0, true, 'expired'],
    ['failed', 'source', 0, false, 'failed'],
  ] as const)('%s (%s, %i deferred, running %s) is shown as %s', (state, role, deferred, running, phase) => {
    expect(displayedPhase(transfer(state, role, deferred), running)).toBe(phase);
  });
});
