// The data side of message-history copies as the sending device sees them: the requests of
// other devices of this user waiting for its approval, and the transfers it approved.
//
// The program's copy commands are not built yet: today `list_pending_history_transfer_requests`
// answers "list_pending_history_transfer_requests: not available in this build yet". This
// module is the one place the pages read requests through, and the pages take any failure as
// "no request": a request is shown only when the program lists one, never made up here.
import { invoke } from '../bridge/bridge';

export interface PendingHistoryRequest {
  transfer_id: string;
  requester_device_id: string;
  requester_device_name?: string | null;
  requester_added_at?: string | null;
  via: string;
  pin_required: boolean;
}

export type TransferState = 'awaiting_approval' | 'transferring' | 'paused' | 'completed' | 'declined' | 'cancelled' | 'expired' | 'failed';

export interface HistoryTransfer {
  transfer_id: string;
  role: 'receiver' | 'source';
  peer_device_id: string;
  peer_device_name?: string | null;
  via: string;
  state: TransferState;
  chunks_done: number;
  rows_done: number;
  rows_skipped: number;
  deferred_conversations: number;
  estimated_total?: number | null;
  error?: string | null;
  updated_at: string;
}

export const pendingHistoryRequestsKey = ['history-transfers', 'pending'] as const;

/** The requests waiting for this device; a null answer is an empty list. */
export async function listPendingHistoryRequests(): Promise<PendingHistoryRequest[]> {
  try {
    const answer = await invoke<PendingHistoryRequest[] | null>('list_pending_history_transfer_requests');
    return answer ?? [];
  } catch (e) {
    console.warn('[history] list_pending_history_transfer_requests failed:', e);
    throw e;
  }
}

/** The request of a device just linked: the one it filed itself, or, when its id is not
 *  known, the one that came by a link. */
export function requestOfLinkedDevice(requests: readonly PendingHistoryRequest[], deviceId: string | null): PendingHistoryRequest | null {
  if (deviceId) return requests.find((r) => r.requester_device_id === deviceId) ?? null;
  return requests.find((r) => r.via === 'link') ?? null;
}

export type DisplayedPhase = 'waiting' | 'paused' | 'done' | 'deferred' | 'declined' | 'cancelled' | 'expired' | 'failed';

/** The phase a transfer is shown in. Nothing on this device drives a copy, so one under way
 *  (or a receiver's copy still waiting to start) is shown as paused rather than as moving. */
export function displayedPhase(transfer: HistoryTransfer): DisplayedPhase {
  const { state, role } = transfer;
  if (state === 'awaiting_approval') return role === 'receiver' ? 'paused' : 'waiting';
  if (state === 'completed') return transfer.deferred_conversations > 0 ? 'deferred' : 'done';
  if (state === 'transferring') return 'paused';
  return state;
}
