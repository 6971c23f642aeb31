// A contact's safety number and the user's decision about it: the read behind the safety
// panel, the status words it shows, and the decision followed by fresh reads of every
// safety query (the number, the verification marks, the change notices).
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import type { KeyChangeNotice } from '../conversation/timeline';
import { timeMillis } from './model';

export interface SafetyNumber {
  safety_number: string;
  status: string;
  peer_identity_version: number;
  qr_payload: string;
}

export type SafetyStatus = 'verified' | 'unverified' | 'changed';

/** The status word the program answered; anything unknown reads as not verified. */
export function safetyStatusKey(status: string | undefined): SafetyStatus {
  return status === 'verified' || status === 'changed' ? status : 'unverified';
}

export const safetyNumberKey = (peerId: string) => ['safety', 'number', peerId];

export function safetyNumberQuery(viewerId: string, peerId: string) {
  return {
    queryKey: safetyNumberKey(peerId),
    enabled: !!viewerId && viewerId !== peerId,
    retry: false,
    queryFn: () => invoke<SafetyNumber>('get_safety_number', { myUserId: viewerId, peerUserId: peerId }),
  };
}

/** Records the decision, then reads every safety query again (a failure is thrown). */
export async function markContactVerified(qc: QueryClient, peerId: string, verified: boolean): Promise<void> {
  await invoke<null>('set_contact_verified', { peerUserId: peerId, verified });
  await qc.refetchQueries({ queryKey: ['safety'] });
}

/** The user read a peer's key-change notice and chose not to verify now; the lists stop marking the peer. */
export async function dismissKeyChange(qc: QueryClient, peerId: string): Promise<void> {
  await invoke<null>('dismiss_key_change', { peerUserId: peerId });
  await qc.refetchQueries({ queryKey: ['safety'] });
}

/**
 * The change notices of the given peers, their detection times in milliseconds. An answer
 * that is not a list is an error: read as "no notices" it would hide a changed key.
 */
export async function keyChangeNotices(peerUserIds: string[]): Promise<KeyChangeNotice[]> {
  const raw = await invoke<unknown>('list_key_change_notices', { peerUserIds });
  if (!Array.isArray(raw)) throw new Error('list_key_change_notices: the answer is not a list of notices');
  return (raw as Array<{ id: number; peer_user_id: string; detected_at: string }>).map((n) => ({ id: String(n.id), peer_user_id: n.peer_user_id, detected_at: timeMillis(n.detected_at) }));
}
