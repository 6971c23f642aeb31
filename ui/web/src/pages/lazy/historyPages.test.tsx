import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, pressKey, settle } from '../../auth/screenTesting';
import { mountWithRunners as open, transfer, unmountWithRunners } from '../../history/historyTesting';
import { HistoryOfferScreen } from '../../history/OfferScreen';
import type { HistorySourceDevice, PendingHistoryRequest } from '../../history/requests';
import { HistoryTransferApproval } from './HistoryTransferApprovalPage';

const navigate = vi.fn();
vi.mock('@tanstack/react-router', () => ({ useNavigate: () => navigate, useParams: () => ({}) }));

beforeAll(prepareDom);

afterEach(() => {
  unmountWithRunners();
  navigate.mockReset();
});

const request = (over: Partial<PendingHistoryRequest> = {}): PendingHistoryRequest => ({
  transfer_id: 'T1', requester_device_id: 'B', requester_device_name: 'Laptop', via: 'sibling', pin_required: false, ...over,
});

/**
 * Lets answered calls and their renders go through until `shown` holds, within a deadline that
 * bounds only a page that never shows it (a loaded machine can take seconds to render).
 */
async function until(shown: () => boolean, what: string) {
  const deadline = Date.now() + 25_000;
  while (!shown()) {
    if (Date.now() > deadline) throw new Error(`never shown: ${what}`);
    await settle();
  }
}
const loaded = () => until(() => document.body.querySelector('.history-card') !== null && !document.body.querySelector('.spinner'), 'a card');

async function typePin(pin: string) {
  for (const k of pin) pressKey(document.activeElement!, k);
  for (let i = 0; i < 4; i += 1) await settle();
}

describe('the approval page', () => {
  it('approves with the PIN when one is asked, runs the copy as its sender and follows it to the end', async () => {
    const sent = transfer('completed', 'source', { transfer_id: 'T1', peer_device_name: 'Laptop', rows_done: 460, chunks_done: 12 });
    const { host, transport } = open(<HistoryTransferApproval transferId="T1" />, {
      list_pending_history_transfer_requests: [request({ pin_required: true })],
      list_history_transfers: [],
      approve_history_transfer: transfer('transferring', 'source', { transfer_id: 'T1', peer_device_name: 'Laptop' }),
      run_history_transfer: { stream: { arg: 'onProgress', messages: [transfer('transferring', 'source', { transfer_id: 'T1', peer_device_name: 'Laptop', rows_done: 200 })] }, then: sent },
    });
    await loaded();
    expect(host.querySelector('h3')?.textContent).toBe('Laptop wants to copy your message history');
    expect(buttonNamed(host, 'Approve')?.disabled).toBe(true);
    host.querySelector('input')!.focus();
    await typePin('2468');
    await click(buttonNamed(host, 'Approve'));
    await until(() => host.querySelector('[data-testid="history-status"]') !== null, 'the copy');
    expect(callsOf(transport, 'approve_history_transfer')).toEqual([{ transferId: 'T1', pin: '2468' }]);
    expect(callsOf(transport, 'run_history_transfer')).toHaveLength(1);
    expect(host.querySelector('[data-testid="history-status"] h3')?.textContent).toBe('Sent 460 messages to Laptop');
    await click(buttonNamed(host, 'Done'));
    expect(navigate).toHaveBeenCalledWith({ to: '/security' });
  });

  it('a failed approval of a request without a PIN asks for the PIN next time', async () => {
    const { host, transport } = open(<HistoryTransferApproval transferId="T1" />, {
      list_pending_history_transfer_requests: [request()],
      list_history_transfers: [],
      approve_history_transfer: { fail: 'approve_history_transfer: the request was withdrawn' },
    });
    await loaded();
    expect(host.querySelectorAll('input')).toHaveLength(0);
    await click(buttonNamed(host, 'Approve'));
    await settle();
    expect(callsOf(transport, 'approve_history_transfer')).toEqual([{ transferId: 'T1', pin: null }]);
    expect(host.textContent).toContain('approve_history_transfer: the request was withdrawn');
    expect(host.textContent).toContain("Enter this device's PIN to approve.");
    expect(host.querySelectorAll('input')).toHaveLength(4);
    expect(buttonNamed(host, 'Approve')?.disabled).toBe(true);
  });

  it('a decline says nothing was copied; a request no longer listed says it is not open', async () => {
    const declined = open(<HistoryTransferApproval transferId="T1" />, {
      list_pending_history_transfer_requests: [request()],
      list_history_transfers: [],
      decline_history_transfer: null,
    });
    await loaded();
    await click(buttonNamed(declined.host, 'Decline'));
    await settle();
    expect(callsOf(declined.transport, 'decline_history_transfer')).toEqual([{ transferId: 'T1' }]);
    expect(declined.host.textContent).toContain('You declined. Nothing was copied.');
    unmountWithRunners();
    const gone = open(<HistoryTransferApproval transferId="T1" />, {
      list_pending_history_transfer_requests: null,
      list_history_transfers: [transfer('awaiting_approval', 'source', { transfer_id: 'T1' })],
    });
    await loaded();
    expect(gone.host.textContent).toContain('This request is no longer open.');
    await click(buttonNamed(gone.host, 'Back to Security'));
    expect(navigate).toHaveBeenCalledWith({ to: '/security' });
  });
});

const source = (device_id: string, over: Partial<HistorySourceDevice> = {}): HistorySourceDevice => ({
  device_id, online: false, approved_this_device: false, ...over,
});

describe('the offer after enrolment', () => {
  it('names the only usable device and asks it by the link', async () => {
    const onContinue = vi.fn();
    const { host, transport } = open(
      <HistoryOfferScreen sources={[source('OLD', { device_name: 'Old phone', supports_transfer: false }), source('A', { device_name: 'Desk' })]} onContinue={onContinue} />,
      {
        request_history_transfer: transfer('awaiting_approval', 'receiver', { transfer_id: 'T1', peer_device_name: 'Desk' }),
        run_history_transfer: () => new Promise(() => {}),
        list_history_transfers: { fail: 'locked' },
      },
    );
    expect(host.querySelector('h1')?.textContent).toBe('Copy your message history from Desk?');
    expect(host.querySelector('[data-testid="history-sources"]')).toBeNull();
    await click(buttonNamed(host, 'Copy history'));
    await settle();
    expect(callsOf(transport, 'request_history_transfer')).toEqual([{ sourceDeviceId: 'A', via: 'link' }]);
    expect(host.querySelector('[data-testid="history-status"] h3')?.textContent).toBe('Approve on Desk');
    expect(host.textContent).toContain('The copy carries on');
    expect(buttonNamed(host, 'Continue to Venlox')?.className).toContain('btn-secondary');
    await click(buttonNamed(host, 'Continue to Venlox'));
    expect(onContinue).toHaveBeenCalled();
  });

  it('with two usable devices and no approver, offers the picker on the usable one seen last', async () => {
    const { host, transport } = open(
      <HistoryOfferScreen
        sources={[
          source('OLD', { device_name: 'Old phone', supports_transfer: false, online: true }),
          source('A', { device_name: 'Desk', last_active_at: '2026-12-01T10:00:00Z' }),
          source('B', { device_name: 'Tablet', online: true }),
        ]}
        onContinue={() => {}}
      />,
      { request_history_transfer: { fail: 'request_history_transfer: no such device' } },
    );
    expect(host.querySelector('h1')?.textContent).toBe('Copy your message history from another device?');
    const options = [...host.querySelectorAll<HTMLInputElement>('[data-testid="history-sources"] input')];
    expect(options.map((o) => o.closest('label')?.textContent)).toEqual([
      'Tablet Online',
      `Desk Last active ${new Date('2026-12-01T10:00:00Z').toLocaleString('en')}`,
      'Old phone Update Venlox on this device',
    ]);
    expect(options.map((o) => [o.checked, o.disabled])).toEqual([[true, false], [false, false], [false, true]]);
    await click(options[1]);
    await click(buttonNamed(host, 'Copy history'));
    await settle();
    expect(callsOf(transport, 'request_history_transfer')).toEqual([{ sourceDeviceId: 'A', via: 'link' }]);
    expect(host.textContent).toContain("Couldn't ask that device. Try again.");
  });
});
