import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, pressKey, settle, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { decodeDrawing } from '../../components/qrTesting';
import { bridgeRunners, HistoryRunnersContext } from '../../history/runners';
import { LinkDeviceFlow, secondsUntil } from './LinkDevicePage';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  delete window.__VENLOX_TRANSPORT__;
  screen?.unmount();
  screen = null;
});

const HANDLE = {
  link_id: '01J0LINK0000000000000000AB',
  qr_payload: 'venlox-link:v1:01J0LINK0000000000000000AB:' + 'A'.repeat(43),
  expires_at: Math.floor(Date.now() / 1000) + 600,
};

function open(script: Script) {
  const onLeave = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  screen = mount(
    <QueryClientProvider client={client}>
      <HistoryRunnersContext.Provider value={bridgeRunners(client)}>
        <LinkDeviceFlow title="Link a new device" userId="u-robin" onLeave={onLeave} />
      </HistoryRunnersContext.Provider>
    </QueryClientProvider>,
    script,
  );
  return { host: screen.host, transport: screen.transport, onLeave, client };
}

const shown = (host: HTMLElement) => host.querySelector('.form-page')?.getAttribute('data-testid');
async function typePin(pin: string) {
  for (const k of pin) pressKey(document.activeElement!, k);
  for (let i = 0; i < 4; i += 1) await settle();
}

describe('the link code countdown', () => {
  it('counts whole seconds to the Unix expiry and stops at zero', () => {
    const cases: Array<[number, number, number]> = [
      [1000, 400_000, 600],
      [1000, 999_500, 0],
      [1000, 1_200_000, 0],
    ];
    for (const [expires, now, left] of cases) expect(secondsUntil(expires, now)).toBe(left);
  });
});

describe('the link-device page', () => {
  it('follows the link from the code to the approval, and the approved device is linked', async () => {
    const { host, transport, onLeave } = open({
      create_device_link: HANDLE,
      await_device_link: {
        sequence: [
          { state: 'claimed', device_name: 'Venlox on Linux' },
          { state: 'ready_to_approve', device_name: 'Venlox on Linux', new_device_id: 'D2', request_id: 'R1' },
        ],
      },
      approve_device_link: null,
      write_clipboard_text: null,
    });
    await settle();
    expect(shown(host)).toBe('link-pin');
    await typePin('1234');
    expect(callsOf(transport, 'create_device_link')).toEqual([{ userId: 'u-robin', pin: '1234' }]);
    expect(callsOf(transport, 'await_device_link')).toEqual([
      { userId: 'u-robin', linkId: HANDLE.link_id, since: 'open' },
      { userId: 'u-robin', linkId: HANDLE.link_id, since: 'claimed' },
    ]);
    expect(shown(host)).toBe('link-ready');
    expect(host.textContent).toContain('Venlox on Linux wants to sign in');
    await click(buttonNamed(host, 'Approve'));
    await settle();
    expect(callsOf(transport, 'approve_device_link')).toEqual([{ userId: 'u-robin', linkId: HANDLE.link_id }]);
    expect(shown(host)).toBe('link-linked');
    await click(buttonNamed(host, 'Done'));
    expect(onLeave).toHaveBeenCalled();
  });

  it('shows the code as a QR symbol first, and as text that copies itself on the other tab; cancelling forgets the link', async () => {
    const { host, transport, onLeave } = open({
      create_device_link: HANDLE,
      await_device_link: () => new Promise(() => {}),
      write_clipboard_text: null,
      cancel_device_link: null,
    });
    await settle();
    await typePin('1234');
    expect(shown(host)).toBe('link-code');
    const tab = (which: string) => host.querySelector<HTMLButtonElement>(`[data-testid="link-tab-${which}"]`)!;
    expect([tab('qr').textContent, tab('qr').getAttribute('aria-selected'), tab('text').getAttribute('aria-selected')]).toEqual(['QR code', 'true', 'false']);
    const qr = host.querySelector<SVGSVGElement>('[data-testid="link-qr"]')!;
    expect(qr.getAttribute('width')).toBe('208');
    expect(decodeDrawing(qr)?.data).toBe(HANDLE.qr_payload);
    expect(host.textContent).toContain('On the new device, tap Sign in with another device.');
    expect(host.querySelector('[data-testid="link-code-text"]')).toBeNull();
    await click(tab('text'));
    expect(tab('text').getAttribute('aria-selected')).toBe('true');
    expect(host.querySelector('[data-testid="link-qr"]')).toBeNull();
    expect(host.textContent).toContain('Copy this code and paste it on the new device.');
    const code = host.querySelector<HTMLButtonElement>('[data-testid="link-code-text"]')!;
    expect(code.textContent).toBe(HANDLE.qr_payload);
    expect(host.querySelector('[data-testid="link-expiry"]')?.textContent).toMatch(/^Expires in (10:00|9:5\d)$/);
    expect(host.textContent).toContain('Click to copy');
    await click(code);
    await settle();
    expect(callsOf(transport, 'write_clipboard_text')).toEqual([{ text: HANDLE.qr_payload }]);
    expect(host.textContent).toContain('Copied');
    // The arrow keys move between the two tabs and take the focus along.
    pressKey(tab('text'), 'ArrowRight');
    expect([tab('qr').getAttribute('aria-selected'), document.activeElement]).toEqual(['true', tab('qr')]);
    pressKey(tab('qr'), 'ArrowLeft');
    expect([tab('text').getAttribute('aria-selected'), document.activeElement]).toEqual(['true', tab('text')]);
    await click(buttonNamed(host, 'Cancel'));
    await settle();
    expect(callsOf(transport, 'cancel_device_link')).toEqual([{ linkId: HANDLE.link_id }]);
    expect(onLeave).toHaveBeenCalled();
  });

  it('ends in its own words for a wrong PIN, a tampered or expired link, a failed approval, and a rejection', async () => {
    const wrongPin = open({ create_device_link: { fail: '' } });
    await settle();
    await typePin('9999');
    expect(wrongPin.host.querySelector('[data-testid="auth-error"]')?.textContent).toContain("That PIN isn't right.");
    screen?.unmount();

    const ends: Array<[Script[string], string, string]> = [
      [{ state: 'tampered' }, 'link-tampered', "Something's not right"],
      [{ state: 'expired' }, 'link-expired', 'This code expired'],
    ];
    for (const [status, id, heading] of ends) {
      const { host } = open({ create_device_link: HANDLE, await_device_link: status });
      await settle();
      await typePin('1234');
      expect(shown(host)).toBe(id);
      expect(host.querySelector('h2')?.textContent).toBe(heading);
      await click(buttonNamed(host, 'Get a new code'));
      expect(shown(host)).toBe('link-pin');
      screen?.unmount();
      screen = null;
    }

    const ready = { state: 'ready_to_approve', device_name: null, new_device_id: 'D2', request_id: 'R1' };
    const failing = open({
      create_device_link: HANDLE,
      await_device_link: ready,
      approve_device_link: { fail: "This sign-in request was altered in transit and can't be approved." },
    });
    await settle();
    await typePin('1234');
    expect(failing.host.textContent).toContain('A new device wants to sign in');
    await click(buttonNamed(failing.host, 'Approve'));
    await settle();
    expect(shown(failing.host)).toBe('link-error');
    expect(failing.host.textContent).toContain("This sign-in request was altered in transit and can't be approved.");
    screen?.unmount();

    const rejecting = open({
      create_device_link: HANDLE,
      await_device_link: ready,
      reject_device_enrollment: null,
      cancel_device_link: null,
    });
    await settle();
    await typePin('1234');
    await click(buttonNamed(rejecting.host, 'Reject'));
    await settle();
    expect(callsOf(rejecting.transport, 'reject_device_enrollment')).toEqual([{ requestId: 'R1' }]);
    expect(callsOf(rejecting.transport, 'cancel_device_link')).toEqual([{ linkId: HANDLE.link_id }]);
    expect(rejecting.onLeave).toHaveBeenCalled();
  });
});

describe('leaving the link-device page', () => {
  it.each([
    ['with the code shown, the link is cancelled', false, [{ linkId: HANDLE.link_id }]],
    ['after the approval, nothing is cancelled', true, []],
  ])('%s', async (_, approveFirst, cancels) => {
    const { host, transport } = open({
      create_device_link: HANDLE,
      await_device_link: approveFirst ? { state: 'ready_to_approve', device_name: 'Laptop', new_device_id: 'D2', request_id: 'R1' } : () => new Promise(() => {}),
      approve_device_link: null,
      cancel_device_link: null,
    });
    await settle();
    await typePin('1234');
    if (approveFirst) {
      await click(buttonNamed(host, 'Approve'));
      await settle();
    }
    expect(callsOf(transport, 'cancel_device_link')).toEqual([]);
    screen?.unmount();
    screen = null;
    await settle();
    expect(callsOf(transport, 'cancel_device_link')).toEqual(cancels);
  });

  it('before a link was made, nothing is cancelled', async () => {
    const { transport } = open({ create_device_link: HANDLE, cancel_device_link: null });
    await settle();
    screen?.unmount();
    screen = null;
    await settle();
    expect(callsOf(transport, 'cancel_device_link')).toEqual([]);
  });
});

describe('after linking, the history request of the new device', () => {
  const READY = { state: 'ready_to_approve', device_name: 'Laptop', new_device_id: 'D2', request_id: 'R1' };
  const request = (over: Record<string, unknown> = {}) => ({
    transfer_id: 'T1',
    requester_device_id: 'D2',
    requester_device_name: null,
    requester_added_at: null,
    via: 'link',
    pin_required: false,
    ...over,
  });
  const transfer = (state: string, rows = 0) => ({
    transfer_id: 'T1', role: 'source', peer_device_id: 'D2', peer_device_name: 'Laptop', via: 'link', state,
    chunks_done: rows > 0 ? 1 : 0, rows_done: rows, rows_skipped: 0, deferred_conversations: 0, estimated_total: null, error: null, updated_at: '2026-12-18T07:00:00Z',
  });

  async function linked(script: Script, ready: Record<string, unknown> = READY) {
    const opened = open({ create_device_link: HANDLE, await_device_link: ready, approve_device_link: null, ...script });
    await settle();
    await typePin('1234');
    await click(buttonNamed(opened.host, 'Approve'));
    for (let i = 0; i < 4; i += 1) await settle();
    expect(shown(opened.host)).toBe('link-linked');
    return opened;
  }
  const card = (host: HTMLElement) => host.querySelector('[data-testid="history-approval"]');

  it.each([
    ['the program cannot list requests yet', { fail: 'list_pending_history_transfer_requests: not available in this build yet' }, READY],
    ['it lists none', null, READY],
    ['the only request comes from another device', [request({ requester_device_id: 'D9' })], READY],
    ['without the new device id, the only request came another way', [request({ requester_device_id: 'D9', via: 'sibling' })], { ...READY, new_device_id: undefined }],
  ])('shows nothing when %s', async (_, answer, ready) => {
    const { host, transport } = await linked({ list_pending_history_transfer_requests: answer as Script[string] }, ready);
    expect(callsOf(transport, 'list_pending_history_transfer_requests')).toHaveLength(1);
    expect(host.querySelector('h2')?.textContent).toBe('Laptop is signed in');
    expect(card(host)).toBeNull();
    expect(host.querySelector('[data-testid="history-status"]')).toBeNull();
    expect(buttonNamed(host, 'Done')).not.toBeNull();
  });

  it.each([
    ['its own device id', [request({ requester_device_id: 'D9', transfer_id: 'T9' }), request()], READY],
    ['the link it came by, when the id is unknown', [request({ requester_device_id: 'D9', via: 'sibling', transfer_id: 'T9' }), request({ requester_device_id: 'D7' })], { ...READY, new_device_id: undefined }],
  ])('finds the request by %s and approves it without a PIN when none is asked', async (_, list, ready) => {
    const { host, transport } = await linked(
      {
        list_pending_history_transfer_requests: list,
        approve_history_transfer: transfer('transferring'),
        // The copy is under way: its call streams progress and stays open.
        run_history_transfer: { stream: { arg: 'onProgress', messages: [transfer('transferring', 2)] }, then: () => new Promise(() => {}) },
      },
      ready,
    );
    // Channels reach their callbacks only through a transport the page was handed.
    window.__VENLOX_TRANSPORT__ = transport;
    expect(card(host)?.textContent).toContain('Laptop wants to copy your message history');
    expect(card(host)?.textContent).toContain('It will be able to read all your past messages.');
    expect(card(host)?.querySelectorAll('input')).toHaveLength(0);
    await click(buttonNamed(card(host)!, 'Approve'));
    await settle();
    expect(callsOf(transport, 'approve_history_transfer')).toEqual([{ transferId: 'T1', pin: null }]);
    expect(card(host)).toBeNull();
    // This device sends, so the approval starts its runner at once and the card follows it.
    expect(callsOf(transport, 'run_history_transfer')).toEqual([{ transferId: 'T1', onProgress: expect.anything() }]);
    const status = host.querySelector('[data-testid="history-status"]');
    expect(status?.getAttribute('data-phase')).toBe('transferring');
    expect(status?.textContent).toContain('Sending message history to Laptop');
    expect(status?.textContent).toContain('2 messages sent · 1 batch');
  });

  it('a request filed after the link shows up once the pending list is read again', async () => {
    const { host, client } = await linked({ list_pending_history_transfer_requests: { sequence: [[], [request({ requester_device_name: 'Robin phone', requester_added_at: '2026-12-18T07:00:00Z' })]] } });
    expect(card(host)).toBeNull();
    await client.invalidateQueries({ queryKey: ['history-transfers', 'pending'] });
    await settle();
    expect(card(host)?.querySelector('h3')?.textContent).toBe('Robin phone wants to copy your message history');
    expect(card(host)?.textContent).toContain(`Added ${new Date('2026-12-18T07:00:00Z').toLocaleString()}`);
  });

  it('a failed approval shows why and asks for the PIN from then on; a decline says nothing was copied', async () => {
    const { host, transport } = await linked({
      list_pending_history_transfer_requests: [request()],
      approve_history_transfer: { fail: 'approve_history_transfer: not available in this build yet' },
      decline_history_transfer: null,
    });
    await click(buttonNamed(card(host)!, 'Approve'));
    await settle();
    expect(card(host)?.querySelector('[data-testid="auth-error"]')?.textContent).toContain('approve_history_transfer: not available in this build yet');
    expect(card(host)?.textContent).toContain("Enter this device's PIN to approve.");
    expect(buttonNamed(card(host)!, 'Approve')?.disabled).toBe(true);
    card(host)!.querySelector('input')!.focus();
    await typePin('4321');
    expect(buttonNamed(card(host)!, 'Approve')?.disabled).toBe(false);
    await click(buttonNamed(card(host)!, 'Approve'));
    await settle();
    expect(callsOf(transport, 'approve_history_transfer')).toEqual([
      { transferId: 'T1', pin: null },
      { transferId: 'T1', pin: '4321' },
    ]);
    await click(buttonNamed(card(host)!, 'Decline'));
    await settle();
    expect(callsOf(transport, 'decline_history_transfer')).toEqual([{ transferId: 'T1' }]);
    expect(card(host)).toBeNull();
    expect(host.querySelector('[data-testid="history-declined"]')?.textContent).toBe('You declined. Nothing was copied.');
  });
});
