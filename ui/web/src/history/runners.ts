// The runners of this device's message-history copies. A copy moves only while a device runs
// it, so each active copy gets one runner that calls `run_history_transfer` until the copy
// stops; the set of ids being run is observable, and the status cards read it.
import type { QueryClient } from '@tanstack/react-query';
import { makeAutoObservable, runInAction } from 'mobx';
import { createContext, useContext } from 'react';

import { Channel, invoke } from '../bridge/bridge';
import { errorMessage } from '../errors/describeError';
import { queryClient as appQueryClient } from '../queries';
import { historyTransfersKey, isActive, isTerminal, listHistoryTransfers, type HistoryTransfer } from './requests';

export interface RunnerDeps {
  queryClient: QueryClient;
  /** One call of the copy command; progress messages go to `onProgress` as they come. */
  run(transferId: string, onProgress: (t: HistoryTransfer) => void): Promise<HistoryTransfer | null>;
  request(sourceDeviceId: string, via: string): Promise<HistoryTransfer>;
  list(): Promise<HistoryTransfer[]>;
}

/** The service's words that this device's own calls bring about, by its role in the copy. */
const OWN_WORDS: Record<HistoryTransfer['role'], ReadonlySet<string>> = {
  source: new Set(['accepted', 'declined', 'chunk_stored']),
  receiver: new Set(['requested', 'chunk_acked', 'completed']),
};

/** Puts a copy at the front of the cached list, in place of its older entry. */
export function storeTransfer(client: QueryClient, transfer: HistoryTransfer) {
  client.setQueryData<HistoryTransfer[]>(historyTransfersKey, (list) => [
    transfer,
    ...(list ?? []).filter((t) => t.transfer_id !== transfer.transfer_id),
  ]);
}

export class HistoryRunners {
  /** The ids of the copies a runner is driving right now. */
  running = new Set<string>();
  readonly #loops = new Map<string, Promise<void>>();
  readonly #again = new Set<string>();
  readonly #deps: RunnerDeps;

  constructor(deps: RunnerDeps) {
    this.#deps = deps;
    makeAutoObservable(this, {}, { autoBind: true });
  }

  isRunning(transferId: string) {
    return this.running.has(transferId);
  }

  /** Starts the copy's runner; one already running is asked for one more call instead. */
  start(transferId: string): Promise<void> {
    const open = this.#loops.get(transferId);
    if (open) {
      this.#again.add(transferId);
      return open;
    }
    this.#setRunning(transferId, true);
    const loop = this.#loop(transferId).finally(() => {
      this.#loops.delete(transferId);
      this.#again.delete(transferId);
      this.#setRunning(transferId, false);
    });
    this.#loops.set(transferId, loop);
    return loop;
  }

  async #loop(transferId: string) {
    const { queryClient, run } = this.#deps;
    for (;;) {
      this.#again.delete(transferId);
      let answer: HistoryTransfer | null;
      try {
        answer = await run(transferId, (t) => storeTransfer(queryClient, t));
      } catch (e) {
        console.warn(`[history] run_history_transfer ${transferId} failed:`, e);
        const error = errorMessage(e, String(e));
        queryClient.setQueryData<HistoryTransfer[]>(historyTransfersKey, (list) =>
          list?.map((t) => (t.transfer_id === transferId ? { ...t, error } : t)),
        );
        void queryClient.invalidateQueries({ queryKey: historyTransfersKey });
        return;
      }
      if (answer) storeTransfer(queryClient, answer);
      if (!answer || isTerminal(answer.state) || !this.#again.has(transferId)) return;
    }
  }

  #setRunning(transferId: string, on: boolean) {
    runInAction(() => (on ? this.running.add(transferId) : this.running.delete(transferId)));
  }

  /** Reads the list afresh and starts a runner for every active copy (or only `onlyId`) not
   *  being run. */
  async resume(onlyId?: string): Promise<void> {
    let list: HistoryTransfer[];
    try {
      list = await this.#deps.queryClient.fetchQuery({ queryKey: historyTransfersKey, queryFn: this.#deps.list, staleTime: 0 });
    } catch (e) {
      console.warn('[history] resuming the copies failed:', e);
      return;
    }
    for (const t of list)
      if ((onlyId === undefined || t.transfer_id === onlyId) && isActive(t) && !this.#loops.has(t.transfer_id)) void this.start(t.transfer_id);
  }

  /** A realtime word about a copy: one being run goes round once more, another is resumed.
   *  A word that this device's own call brought about (its chunk stored, say) is passed over:
   *  the other device did nothing, and another call would only wait for it once more. */
  advance(transferId: string, word?: string): Promise<void> {
    const known = this.#deps.queryClient.getQueryData<HistoryTransfer[]>(historyTransfersKey)?.find((t) => t.transfer_id === transferId);
    if (known && word !== undefined && OWN_WORDS[known.role].has(word)) return this.#loops.get(transferId) ?? Promise.resolve();
    return this.#loops.has(transferId) ? this.start(transferId) : this.resume(transferId);
  }

  /** Asks a device for its history; the new copy is stored, run, and handed back. */
  async request(sourceDeviceId: string, via: string): Promise<HistoryTransfer> {
    const transfer = await this.#deps.request(sourceDeviceId, via);
    storeTransfer(this.#deps.queryClient, transfer);
    void this.start(transfer.transfer_id);
    return transfer;
  }
}

/** Runners on the program's own commands, keeping `client`'s lists. */
export const bridgeRunners = (client: QueryClient) =>
  new HistoryRunners({
  queryClient: client,
  run: (transferId, onProgress) =>
    invoke<HistoryTransfer | null>('run_history_transfer', { transferId, onProgress: new Channel<HistoryTransfer>(onProgress) as Channel<never> }),
  request: (sourceDeviceId, via) => invoke<HistoryTransfer>('request_history_transfer', { sourceDeviceId, via }),
  list: listHistoryTransfers,
});

/** The runners of the interface. */
export const historyRunners = bridgeRunners(appQueryClient);

/** What the cards and pages run copies with: the interface's runners, or a test's own. */
export const HistoryRunnersContext = createContext(historyRunners);
export const useHistoryRunners = () => useContext(HistoryRunnersContext);
