// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { displayedPhase, type HistoryTransfer, type TransferState } from './requests';

const transfer = (state: TransferState, role: 'source' | 'receiver', deferred = 0): HistoryTransfer => ({
  transfer_id: 'T', role, peer_device_id: 'D', via: 'link', state,
  chunks_done: 0, rows_done: 0, rows_skipped: 0, deferred_conversations: deferred, updated_at: '',
});

describe('the phase a history copy is shown in', () => {
  it.each([
    // state, role, deferred conversations, phase
    ['awaiting_approval', 'source', 0, 'waiting'],
    ['awaiting_approval', 'receiver', 0, 'paused'],
    ['transferring', 'source', 0, 'paused'],
    ['transferring', 'receiver', 0, 'paused'],
    ['paused', 'receiver', 0, 'paused'],
    ['completed', 'receiver', 0, 'done'],
    ['completed', 'receiver', 2, 'deferred'],
    ['completed', 'source', 1, 'deferred'],
    ['declined', 'source', 0, 'declined'],
    ['cancelled', 'receiver', 0, 'cancelled'],
    ['expired', 'receiver', 0, 'expired'],
    ['failed', 'source', 0, 'failed'],
  ] as const)('%s (%s, %i deferred) is shown as %s', (state, role, deferred, phase) => {
    expect(displayedPhase(transfer(state, role, deferred))).toBe(phase);
  });
});
