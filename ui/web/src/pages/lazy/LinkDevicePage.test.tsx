import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, pressKey, settle, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { LinkDeviceFlow, secondsUntil } from './LinkDevicePage';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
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
  screen = mount(<LinkDeviceFlow title="Link a new device" userId="u-robin" onLeave={onLeave} />, script);
  return { host: screen.host, transport: screen.transport, onLeave };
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

  it('shows the text code that copies itself, and cancelling forgets the link', async () => {
    const { host, transport, onLeave } = open({
      create_device_link: HANDLE,
      await_device_link: () => new Promise(() => {}),
      write_clipboard_text: null,
      cancel_device_link: null,
    });
    await settle();
    await typePin('1234');
    expect(shown(host)).toBe('link-code');
    const code = host.querySelector<HTMLButtonElement>('[data-testid="link-code-text"]')!;
    expect(code.textContent).toBe(HANDLE.qr_payload);
    expect(host.querySelector('[data-testid="link-expiry"]')?.textContent).toMatch(/^Expires in (10:00|9:5\d)$/);
    expect(host.textContent).toContain('Click to copy');
    await click(code);
    await settle();
    expect(callsOf(transport, 'write_clipboard_text')).toEqual([{ text: HANDLE.qr_payload }]);
    expect(host.textContent).toContain('Copied');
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
