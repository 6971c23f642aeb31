import { useQuery } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';

/** Where the running overlay's traffic went (the program's get_overlay_status). */
export type OverlayStatus = {
  mode: string;
  relays: 'configured' | 'none';
  circuit: 'up' | 'down' | null;
  reason: string | null;
  circuits_opened: number;
  went_direct: number;
  went_direct_reason: string | null;
};
export const OVERLAY_STATUS_KEY = ['overlay', 'status'] as const;

/** The running overlay's status, read again every two seconds while shown: a send elsewhere
 * opens (or fails to open) the circuits it reports. */
export function useOverlayStatus(enabled = true) {
  return useQuery({
    queryKey: OVERLAY_STATUS_KEY,
    queryFn: () => invoke<OverlayStatus>('get_overlay_status'),
    refetchInterval: 2000,
    enabled,
  });
}

/** Why strict mode holds sends back now: no relay can be used, or none answered. None when the
 * overlay is not strict or its relays carry the traffic. */
export function strictHold(status: OverlayStatus | null | undefined): { noDirectory: boolean; reason: string } | null {
  if (!status || status.mode !== 'strict') return null;
  if (status.relays === 'none') return { noDirectory: true, reason: status.reason ?? '' };
  if (status.circuit === 'down') return { noDirectory: false, reason: status.reason ?? '' };
  return null;
}

/** What the page and the status bar say while strict holds sends back (the settings
 * namespace's text), or none while it does not. */
export function strictHoldText(
  status: OverlayStatus | null | undefined,
  t: (key: string, options?: Record<string, unknown>) => string,
): string | null {
  const held = strictHold(status);
  if (!held) return null;
  return held.noDirectory
    ? t('preferences.networkPrivacyStatus.noRelaysStrict')
    : t('preferences.networkPrivacyStatus.unreachableStrict', { reason: held.reason });
}
