// The message-history duties of a signed-in session: the copies of this device are resumed
// when the layout opens, and a request from another device opens its approval page once.
import { useNavigate, useRouterState } from '@tanstack/react-router';
import { useEffect, useRef } from 'react';

import { usePendingHistoryRequests } from '../history/queries';
import type { PendingHistoryRequest } from '../history/requests';
import { historyRunners } from '../history/runners';

const LINK_PAGE = '/security/link-device';

/** The requests already shown to one user; a different user starts afresh. */
export interface HandledRequests {
  userId: string | null;
  ids: Set<string>;
}

/** The request whose approval page to open now, marked handled; none while the link page is
 *  open (it shows the request itself) or when every request was handled before. */
export function nextApprovalPage(handled: HandledRequests, userId: string, pending: readonly PendingHistoryRequest[], pathname: string): string | null {
  if (handled.userId !== userId) {
    handled.userId = userId;
    handled.ids = new Set();
  }
  if (pathname === LINK_PAGE) return null;
  const fresh = pending.find((r) => !handled.ids.has(r.transfer_id));
  if (!fresh) return null;
  handled.ids.add(fresh.transfer_id);
  return `/security/history-transfer/${fresh.transfer_id}`;
}

export function useHistoryDuties(userId: string | null) {
  const navigate = useNavigate();
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const where = useRef(pathname);
  where.current = pathname;
  const handled = useRef<HandledRequests>({ userId: null, ids: new Set() });
  const pending = usePendingHistoryRequests(userId !== null).data;

  useEffect(() => {
    if (userId) void historyRunners.resume();
  }, [userId]);

  useEffect(() => {
    if (!userId || !pending) return;
    const to = nextApprovalPage(handled.current, userId, pending, where.current);
    if (to) void navigate({ to });
  }, [userId, pending, navigate]);
}
