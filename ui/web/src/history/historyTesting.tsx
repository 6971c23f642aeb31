// What the copy tests share: a copy record at its plainest, and a mounted page or card with its
// own query cache, runners on the scripted bridge, and channels that reach their callbacks.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';

import { mount, type Mounted } from '../auth/screenTesting';
import type { Script } from '../bridge/scripted';
import type { HistoryTransfer, TransferState } from './requests';
import { bridgeRunners, HistoryRunnersContext, type HistoryRunners } from './runners';

export const transfer = (state: TransferState, role: 'source' | 'receiver', extra: Partial<HistoryTransfer> = {}): HistoryTransfer => ({
  transfer_id: 'T', role, peer_device_id: 'D', via: 'link', state,
  chunks_done: 0, rows_done: 0, rows_skipped: 0, deferred_conversations: 0, updated_at: '', ...extra,
});

let mounted: Mounted | null = null;

export function mountWithRunners(node: ReactNode, script: Script, prepare?: (client: QueryClient) => void) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  prepare?.(client);
  const runners: HistoryRunners = bridgeRunners(client);
  mounted = mount(
    <QueryClientProvider client={client}>
      <HistoryRunnersContext.Provider value={runners}>{node}</HistoryRunnersContext.Provider>
    </QueryClientProvider>,
    script,
  );
  window.__VENLOX_TRANSPORT__ = mounted.transport;
  return { host: mounted.host, transport: mounted.transport, client, runners };
}

/** For afterEach: takes the mounted tree and its transport down. */
export function unmountWithRunners() {
  delete window.__VENLOX_TRANSPORT__;
  mounted?.unmount();
  mounted = null;
}
