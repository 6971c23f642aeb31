import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, settle } from '../auth/screenTesting';
import type { Script } from '../bridge/scripted';
import { mountWithRunners, transfer, unmountWithRunners } from './historyTesting';
import { historyTransfersKey, type HistoryTransfer } from './requests';
import { TransferStatusCard } from './StatusCard';

beforeAll(prepareDom);
afterEach(unmountWithRunners);

function show(copy: HistoryTransfer, script: Script = {}, running = false) {
  const retried: HistoryTransfer[] = [];
  // A runner that is running is one whose call is still open.
  if (running) script = { run_history_transfer: () => new Promise(() => {}), ...script };
  const { host, client, runners, transport } = mountWithRunners(
    <TransferStatusCard transfer={copy} onDone={() => {}} onRetried={(t) => retried.push(t)} />,
    script,
    (c) => c.setQueryData(historyTransfersKey, [copy]),
  );
  if (running) void runners.start(copy.transfer_id);
  const card = () => host.querySelector('[data-testid="history-status"]')!;
  return { card, client, runners, retried, transport };
}

const named = { peer_device_name: 'Desk' };

describe('the status card of a copy', () => {
  it.each([
    // copy, running, title, line under it, count line, buttons
    [transfer('awaiting_approval', 'receiver', named), true, 'Approve on Desk', 'Open Venlox there.', null, ['Cancel']],
    [transfer('awaiting_approval', 'receiver', named), false, 'Waiting for Desk', 'Keep Venlox open on both devices.', '0 messages copied · 0 batches', ['Resume', 'Cancel']],
    [transfer('transferring', 'receiver', { ...named, rows_done: 1, chunks_done: 1 }), true, 'Copying message history from Desk', null, '1 message copied · 1 batch', ['Cancel']],
    [transfer('transferring', 'source', { rows_done: 460, chunks_done: 12 }), true, 'Sending message history to Another device', null, '460 messages sent · 12 batches', ['Cancel']],
    [transfer('completed', 'receiver', { ...named, rows_done: 1 }), false, 'Copied 1 message', null, null, ['Done']],
    [transfer('completed', 'receiver', { ...named, rows_done: 460, deferred_conversations: 2 }), false, 'Copied 460 messages', "2 conversations weren't ready yet. Try again later.", null, ['Try again', 'Done']],
    [transfer('completed', 'receiver', { ...named, rows_done: 3, deferred_conversations: 1 }), false, 'Copied 3 messages', "1 conversation wasn't ready yet. Try again later.", null, ['Try again', 'Done']],
    [transfer('completed', 'source', { ...named, rows_done: 1 }), false, 'Sent 1 message to Desk', null, null, ['Done']],
    [transfer('completed', 'source', { ...named, rows_done: 460 }), false, 'Sent 460 messages to Desk', null, null, ['Done']],
    [transfer('declined', 'receiver', named), false, 'Declined on Desk', 'Nothing was copied.', null, ['Done']],
    [transfer('cancelled', 'receiver', named), false, 'Copy cancelled', null, null, ['Try again', 'Done']],
    [transfer('expired', 'receiver', named), false, "Desk didn't answer", 'Open Venlox on Desk. It may need an update.', null, ['Try again', 'Done']],
    [transfer('failed', 'receiver', { ...named, error: 'a chunk did not open', rows_done: 5, chunks_done: 1 }), false, "Couldn't copy message history", 'a chunk did not open', '5 messages copied · 1 batch', ['Try again', 'Done']],
    [transfer('failed', 'source', { error: 'the service refused', rows_done: 0 }), false, "Couldn't send message history", 'the service refused', null, ['Done']],
  ] as const)('%j running %s reads "%s"', async (copy, running, title, line, count, buttons) => {
    const { card } = show(copy, {}, running);
    await settle();
    expect(card().querySelector('h3')?.textContent).toBe(title);
    expect(card().querySelector('h3')?.classList.contains('danger')).toBe(copy.state === 'failed');
    expect(card().querySelector('h3 + p')?.textContent ?? null).toBe(line);
    expect(card().querySelector('[data-testid="history-count"]')?.textContent ?? null).toBe(count);
    expect([...card().querySelectorAll('button')].map((b) => b.textContent)).toEqual(buttons);
  });

  it.each([
    [184, 460, '40'],
    [460, 400, '100'],
  ] as const)('a running copy at %i of an estimated %i rows shows a progress bar at %s %', async (rows, total, percent) => {
    const { card } = show(transfer('transferring', 'receiver', { rows_done: rows, estimated_total: total }), {}, true);
    await settle();
    const bar = card().querySelector('progress');
    expect(bar?.getAttribute('aria-label')).toBe('Copy progress');
    expect(String(bar?.value)).toBe(percent);
    expect(card().querySelector('[data-testid="history-spinner"]')).toBeNull();
  });

  it('a running copy without a known total spins instead', async () => {
    const { card } = show(transfer('transferring', 'receiver', { rows_done: 5 }), {}, true);
    await settle();
    expect(card().querySelector('progress')).toBeNull();
    expect(card().querySelector('[data-testid="history-spinner"]')).not.toBeNull();
  });

  it('Resume runs the copy here, and the card follows it', async () => {
    const { card, transport } = show(transfer('paused', 'receiver', named), { run_history_transfer: () => new Promise(() => {}) });
    await click(buttonNamed(card(), 'Resume'));
    await settle();
    expect(callsOf(transport, 'run_history_transfer')).toHaveLength(1);
    expect(card().getAttribute('data-phase')).toBe('paused');
    expect(buttonNamed(card(), 'Resume')).toBeNull();
  });

  it('Try again asks the same device the same way and hands the new copy over; a refusal says so', async () => {
    const fresh = transfer('awaiting_approval', 'receiver', { transfer_id: 'T2' });
    const { card, transport, retried } = show(transfer('expired', 'receiver', { ...named, via: 'sibling' }), {
      request_history_transfer: { sequence: [{ fail: 'request_history_transfer: the device is gone' }, fresh] },
      run_history_transfer: () => new Promise(() => {}),
    });
    await click(buttonNamed(card(), 'Try again'));
    await settle();
    expect(card().querySelector('[data-testid="auth-error"]')?.textContent).toContain("Couldn't ask that device. Try again.");
    expect(retried).toEqual([]);
    await click(buttonNamed(card(), 'Try again'));
    await settle();
    expect(callsOf(transport, 'request_history_transfer')).toEqual([
      { sourceDeviceId: 'D', via: 'sibling' },
      { sourceDeviceId: 'D', via: 'sibling' },
    ]);
    expect(retried.map((t) => t.transfer_id)).toEqual(['T2']);
  });

  it('Cancel marks the copy cancelled in the list, or says it could not', async () => {
    const { card, client, transport } = show(transfer('paused', 'receiver', named), {
      cancel_history_transfer: { sequence: [{ fail: 'locked' }, null] },
    });
    await click(buttonNamed(card(), 'Cancel'));
    await settle();
    expect(card().querySelector('[data-testid="auth-error"]')?.textContent).toContain("Couldn't cancel. Try again.");
    expect(client.getQueryData<HistoryTransfer[]>(historyTransfersKey)?.[0].state).toBe('paused');
    await click(buttonNamed(card(), 'Cancel'));
    await settle();
    expect(callsOf(transport, 'cancel_history_transfer')).toEqual([{ transferId: 'T' }, { transferId: 'T' }]);
    expect(client.getQueryData<HistoryTransfer[]>(historyTransfersKey)?.[0].state).toBe('cancelled');
  });
});
