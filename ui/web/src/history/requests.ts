// The records of message-history copies as the program lists them, and the plain rules the
// pages show them by: the phase a copy is shown in, the action it offers, the order of the
// devices to copy from and the one the offer screen names.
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

export interface HistorySourceDevice {
  device_id: string;
  device_name?: string | null;
  online: boolean;
  last_active_at?: string | null;
  /** Null (or missing) when the program cannot tell: only false rules a device out. */
  supports_transfer?: boolean | null;
  approved_this_device: boolean;
}

export const pendingHistoryRequestsKey = ['history-transfers', 'pending'] as const;
export const historyTransfersKey = ['history-transfers', 'list'] as const;
export const historySourcesKey = ['history-transfers', 'sources'] as const;

async function listed<T>(command: 'list_pending_history_transfer_requests' | 'list_history_transfers' | 'list_history_transfer_sources'): Promise<T[]> {
  try {
    const answer = await invoke<T[] | null>(command);
    return Array.isArray(answer) ? answer : [];
  } catch (e) {
    console.warn(`[history] ${command} failed:`, e);
    throw e;
  }
}

/** The requests waiting for this device; a null answer is an empty list. */
export const listPendingHistoryRequests = () => listed<PendingHistoryRequest>('list_pending_history_transfer_requests');
/** This device's copies, either side; a null answer is an empty list. */
export const listHistoryTransfers = () => listed<HistoryTransfer>('list_history_transfers');
/** The other devices of the account that could send their history here. */
export const listHistorySources = () => listed<HistorySourceDevice>('list_history_transfer_sources');

/** The request of a device just linked: the one it filed itself, or, when its id is not
 *  known, the one that came by a link. */
export function requestOfLinkedDevice(requests: readonly PendingHistoryRequest[], deviceId: string | null): PendingHistoryRequest | null {
  if (deviceId) return requests.find((r) => r.requester_device_id === deviceId) ?? null;
  return requests.find((r) => r.via === 'link') ?? null;
}

const TERMINAL: ReadonlySet<TransferState> = new Set(['completed', 'declined', 'cancelled', 'expired', 'failed']);

export const isTerminal = (state: TransferState) => TERMINAL.has(state);

/** A copy this device still has work in: not ended, and not a request it has yet to approve. */
export const isActive = (t: HistoryTransfer) => !isTerminal(t.state) && !(t.role === 'source' && t.state === 'awaiting_approval');

export type DisplayedPhase = 'waiting' | 'transferring' | 'paused' | 'done' | 'deferred' | 'declined' | 'cancelled' | 'expired' | 'failed';

/** The phase a copy is shown in. A copy moves only while this device runs it, so one under way
 *  that nothing here drives (or a receiver's copy still waiting) reads as paused. */
export function displayedPhase(transfer: HistoryTransfer, running: boolean): DisplayedPhase {
  const { state, role } = transfer;
  const phase: DisplayedPhase =
    state === 'awaiting_approval' ? 'waiting' : state === 'completed' ? (transfer.deferred_conversations > 0 ? 'deferred' : 'done') : state;
  if (!running && (phase === 'transferring' || (phase === 'waiting' && role === 'receiver'))) return 'paused';
  return phase;
}

export type OfferedAction = 'resume' | 'request' | null;

const ASK_AGAIN: ReadonlySet<DisplayedPhase> = new Set(['failed', 'expired', 'deferred', 'cancelled']);

/** What the copy's card offers: to run it again here, or (receiving side) to ask anew. */
export function offeredAction(transfer: HistoryTransfer, running: boolean): OfferedAction {
  const phase = displayedPhase(transfer, running);
  if (phase === 'paused') return running ? null : 'resume';
  if (transfer.role === 'receiver' && ASK_AGAIN.has(phase)) return 'request';
  return null;
}

export const isUsableSource = (s: HistorySourceDevice) => s.supports_transfer !== false;

const lastActive = (s: HistorySourceDevice) => {
  const at = s.last_active_at ? Date.parse(s.last_active_at) : Number.NaN;
  return Number.isNaN(at) ? Number.NEGATIVE_INFINITY : at;
};

/** Usable devices first, then those online, then the most recently active. */
export function orderSources(sources: readonly HistorySourceDevice[]): HistorySourceDevice[] {
  return [...sources].sort(
    (a, b) => Number(isUsableSource(b)) - Number(isUsableSource(a)) || Number(b.online) - Number(a.online) || lastActive(b) - lastActive(a),
  );
}

/** The device the offer screen names: the one that approved this device, else the only usable one. */
export function preferredSource(sources: readonly HistorySourceDevice[]): HistorySourceDevice | null {
  const usable = sources.filter(isUsableSource);
  return usable.find((s) => s.approved_this_device) ?? (usable.length === 1 ? usable[0] : null);
}

/** The progress bar's percentage, or null when there is no known total. */
export function progressPercent(transfer: HistoryTransfer): number | null {
  const total = transfer.estimated_total ?? 0;
  if (total <= 0) return null;
  return Math.min(100, Math.round((transfer.rows_done * 100) / total));
}
