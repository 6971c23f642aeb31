// The three cached lists of the copy pages. The requests and the copies are read again whenever
// a copy's realtime event (or a failed run) marks them stale, so a request filed elsewhere shows
// up without a reload, and the runners keep the copies current in between; the devices are read
// afresh on every visit, since whether they are online changes unannounced.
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
  useQuery({ queryKey: pendingHistoryRequestsKey, queryFn: listPendingHistoryRequests, retry: false, staleTime: 30_000, enabled });

export const useHistoryTransfers = (enabled = true) =>
  useQuery({ queryKey: historyTransfersKey, queryFn: listHistoryTransfers, retry: false, staleTime: 30_000, enabled });

export const useHistorySources = (enabled = true) =>
  useQuery({ queryKey: historySourcesKey, queryFn: listHistorySources, retry: false, staleTime: 0, enabled });
