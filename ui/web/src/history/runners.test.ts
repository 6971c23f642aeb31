// @vitest-environment node
import { QueryClient } from '@tanstack/react-query';
import { describe, expect, it, vi } from 'vitest';

import { historyTransfersKey, type HistoryTransfer, type TransferState } from './requests';
import { transfer } from './historyTesting';
import { HistoryRunners } from './runners';

/** A copy command whose calls stay open until the test answers them. */
function world(list: HistoryTransfer[] | Error = []) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const calls: Array<{ id: string; progress(t: HistoryTransfer): void; answer(t: HistoryTransfer | null): void; fail(e: unknown): void }> = [];
  const runners = new HistoryRunners({
    queryClient: client,
    run: (id, progress) => new Promise((answer, fail) => calls.push({ id, progress, answer, fail })),
    request: async (sourceDeviceId, via) => transfer('awaiting_approval', 'receiver', { transfer_id: 'NEW', peer_device_id: sourceDeviceId, via }),
    list: async () => {
      if (list instanceof Error) throw list;
      return list;
    },
  });
  const cached = () => client.getQueryData<HistoryTransfer[]>(historyTransfersKey) ?? [];
  return { client, calls, runners, cached };
}

/** Lets the runner's awaited steps go through. */
const settle = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
};

describe('the runner of one copy', () => {
  it.each([
    // state of the first answer, calls made in all
    ['transferring', 2],
    ['paused', 2],
    ['completed', 1],
    ['failed', 1],
    ['cancelled', 1],
  ] as const)('started twice during a call answered %s makes %i calls', async (state: TransferState, total) => {
    const { calls, runners } = world();
    const first = runners.start('T1');
    const second = runners.start('T1');
    expect(second).toBe(first);
    expect(calls).toHaveLength(1);
    expect(runners.isRunning('T1')).toBe(true);
    calls[0].answer(transfer(state, 'receiver', { transfer_id: 'T1' }));
    await settle();
    if (total === 2) {
      expect(calls).toHaveLength(2);
      calls[1].answer(transfer('transferring', 'receiver', { transfer_id: 'T1' }));
    }
    await first;
    expect(calls).toHaveLength(total);
    expect(runners.isRunning('T1')).toBe(false);
  });

  it('puts every progress message and the answer at the front of the cached list', async () => {
    const { client, calls, runners, cached } = world();
    client.setQueryData(historyTransfersKey, [transfer('completed', 'receiver', { transfer_id: 'OLD' }), transfer('transferring', 'receiver', { transfer_id: 'T1' })]);
    const run = runners.start('T1');
    calls[0].progress(transfer('transferring', 'receiver', { transfer_id: 'T1', rows_done: 40 }));
    expect(cached().map((t) => [t.transfer_id, t.rows_done])).toEqual([['T1', 40], ['OLD', 0]]);
    calls[0].answer(transfer('completed', 'receiver', { transfer_id: 'T1', rows_done: 460 }));
    await run;
    expect(cached().map((t) => [t.transfer_id, t.state, t.rows_done])).toEqual([['T1', 'completed', 460], ['OLD', 'completed', 0]]);
  });

  it('a failed call marks the entry with the error, the list stale, and ends', async () => {
    const { client, calls, runners, cached } = world();
    client.setQueryData(historyTransfersKey, [transfer('transferring', 'receiver', { transfer_id: 'T1' })]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const run = runners.start('T1');
    runners.start('T1');
    calls[0].fail('history transfer: the service is unreachable');
    await run;
    warn.mockRestore();
    expect(calls).toHaveLength(1);
    expect(cached()[0].error).toBe('history transfer: the service is unreachable');
    expect(client.getQueryState(historyTransfersKey)?.isInvalidated).toBe(true);
    expect(runners.isRunning('T1')).toBe(false);
  });
});

describe('resuming copies', () => {
  const listed = [
    transfer('transferring', 'receiver', { transfer_id: 'R-RUN' }),
    transfer('awaiting_approval', 'receiver', { transfer_id: 'R-WAIT' }),
    transfer('awaiting_approval', 'source', { transfer_id: 'S-UNAPPROVED' }),
    transfer('paused', 'source', { transfer_id: 'S-PAUSED' }),
    transfer('completed', 'receiver', { transfer_id: 'R-DONE' }),
  ];

  it('resume all runs every active copy once, passing over ended ones and requests not yet approved', async () => {
    const { calls, runners } = world(listed);
    void runners.start('R-RUN');
    await runners.resume();
    expect(calls.map((c) => c.id).sort()).toEqual(['R-RUN', 'R-WAIT', 'S-PAUSED']);
  });

  it('a realtime word restarts a running copy for one more call and resumes an idle one', async () => {
    const { calls, runners } = world(listed);
    const running = runners.start('R-RUN');
    expect(runners.advance('R-RUN')).toBe(running);
    expect(calls.map((c) => c.id)).toEqual(['R-RUN']);
    await runners.advance('S-PAUSED');
    await runners.advance('R-DONE');
    expect(calls.map((c) => c.id)).toEqual(['R-RUN', 'S-PAUSED']);
    calls[0].answer(transfer('transferring', 'receiver', { transfer_id: 'R-RUN' }));
    await settle();
    expect(calls.map((c) => c.id)).toEqual(['R-RUN', 'S-PAUSED', 'R-RUN']);
    calls[2].answer(transfer('completed', 'receiver', { transfer_id: 'R-RUN' }));
    await running;
  });

  it.each([
    // role, the word, whether it is this device's own
    ['source', 'chunk_stored', true],
    ['source', 'accepted', true],
    ['source', 'chunk_acked', false],
    ['source', 'cancelled', false],
    ['receiver', 'chunk_acked', true],
    ['receiver', 'completed', true],
    ['receiver', 'chunk_stored', false],
  ] as const)('a %s given the word "%s" (its own: %s) goes round once more only for the other device', async (role, word, own) => {
    const { client, calls, runners } = world([transfer('paused', role, { transfer_id: 'T1' })]);
    client.setQueryData(historyTransfersKey, [transfer('transferring', role, { transfer_id: 'T1' })]);
    const running = runners.start('T1');
    void runners.advance('T1', word);
    calls[0].answer(transfer('paused', role, { transfer_id: 'T1' }));
    await settle();
    expect(calls).toHaveLength(own ? 1 : 2);
    if (!own) calls[1].answer(transfer('paused', role, { transfer_id: 'T1' }));
    await running;
    // Stopped, the copy is taken up again by the other device's word alone.
    await runners.advance('T1', word);
    await settle();
    expect(calls).toHaveLength(own ? 1 : 3);
  });

  it('a failed list read starts nothing', async () => {
    const { calls, runners } = world(new Error('list_history_transfers: locked'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await runners.resume();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
    expect(calls).toHaveLength(0);
    expect(runners.running.size).toBe(0);
  });

  it('asking for a copy stores it first in the list and runs it', async () => {
    const { calls, runners, cached } = world();
    const fresh = await runners.request('SRC', 'sibling');
    expect(fresh).toMatchObject({ transfer_id: 'NEW', peer_device_id: 'SRC', via: 'sibling' });
    expect(cached()[0].transfer_id).toBe('NEW');
    expect(calls.map((c) => c.id)).toEqual(['NEW']);
    expect(runners.isRunning('NEW')).toBe(true);
  });
});
