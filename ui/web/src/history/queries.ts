// The three cached lists of the copy pages. Each is read again whenever a copy's realtime
// event (or a failed run) marks it stale, so a request filed elsewhere shows up without a reload.
import { useQuery } from '@tanstack/react-query';

import {
  historySourcesKey,
  historyTransfersKey,
  listHistorySources,
  listHistoryTransfers,
  listPendingHistoryRequests,
  pendingHistoryRequestsKey,
} from './requests';

export const usePendingHistoryRequests = (enabled = true) =>
  useQuery({ queryKey: pendingHistoryRequestsKey, queryFn: listPendingHistoryRequests, retry: false, staleTime: 0, enabled });

export const useHistoryTransfers = (enabled = true) =>
  useQuery({ queryKey: historyTransfersKey, queryFn: listHistoryTransfers, retry: false, staleTime: 0, enabled });

export const useHistorySources = (enabled = true) =>
  useQuery({ queryKey: historySourcesKey, queryFn: listHistorySources, retry: false, staleTime: 0, enabled });
