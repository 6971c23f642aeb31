// A copy record for tests: every field at its plainest, the named ones as given.
import type { HistoryTransfer, TransferState } from './requests';

export const transfer = (state: TransferState, role: 'source' | 'receiver', extra: Partial<HistoryTransfer> = {}): HistoryTransfer => ({
  transfer_id: 'T', role, peer_device_id: 'D', via: 'link', state,
  chunks_done: 0, rows_done: 0, rows_skipped: 0, deferred_conversations: 0, updated_at: '', ...extra,
});
