import { QueryClientProvider } from '@tanstack/react-query';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, typeInto, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { queryClient } from '../../queries';
import { DangerZone, DevicesSection, deviceDisplayName, type UserDevice } from './AccountDevices';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  queryClient.clear();
});

const device = (id: string, name: string | null, current = false): UserDevice => ({
  device_id: id,
  device_name: name,
  created_at: null,
  last_seen: '2026-03-01T10:00:00Z',
  is_current: current,
});
const THIS = device('01J0THISDEVICE00000000000', 'ada-desktop', true);
const LAPTOP = device('01J0LAPTOP0000000000000000', 'Ada laptop');

const mountDevices = (script: Script) =>
  mount(
    <QueryClientProvider client={queryClient}>
      <DevicesSection userId="u1" />
    </QueryClientProvider>,
    script,
  );
const input = (host: HTMLElement) => host.querySelector('input') as HTMLInputElement;

describe('the devices section', () => {
  it('names a device by its name or the short form of its id', () => {
    const cases: Array<[string, string | null, string]> = [
      ['0123456789', null, '0123456789'],
      ['0123456789A', null, '012345…789A'],
      ['0123456789A', 'Work PC', 'Work PC'],
    ];
    for (const [id, name, shown] of cases) expect(deviceDisplayName(device(id, name))).toBe(shown);
  });

  it('offers revocation for every device but this one, behind the exact typed name', async () => {
    screen = mountDevices({
      list_user_devices: { sequence: [[THIS, LAPTOP], [THIS]] },
      revoke_device: null,
    });
    await settle();
    const rows = [...screen.host.querySelectorAll('.device-row')];
    expect(rows.map((r) => r.querySelector('strong')?.textContent)).toEqual(['ada-desktop', 'Ada laptop']);
    expect(rows.map((r) => buttonNamed(r, 'Revoke') !== null)).toEqual([false, true]);

    await click(buttonNamed(rows[1], 'Revoke'));
    expect(screen.host.textContent).toContain('Revoke Ada laptop? This cannot be undone.');
    expect(document.activeElement).toBe(input(screen.host));
    const confirm = () => buttonNamed(screen!.host, 'Revoke device') as HTMLButtonElement;
    typeInto(input(screen.host), 'ada laptop');
    expect(confirm().disabled).toBe(true);
    typeInto(input(screen.host), 'Ada laptop');
    expect(confirm().disabled).toBe(false);

    await click(confirm());
    await settle();
    expect(callsOf(screen.transport, 'revoke_device')).toEqual([{ userId: 'u1', deviceId: LAPTOP.device_id }]);
    expect(callsOf(screen.transport, 'list_user_devices')).toHaveLength(2);
    expect([...screen.host.querySelectorAll('.device-row strong')].map((n) => n.textContent)).toEqual(['ada-desktop']);
  });

  it('keeps the confirmation open with the error when the revocation fails, and Cancel clears it', async () => {
    screen = mountDevices({ list_user_devices: [THIS, LAPTOP], revoke_device: { fail: 'device not found for this user' } });
    await settle();
    await click(buttonNamed(screen.host.querySelectorAll('.device-row')[1], 'Revoke'));
    typeInto(input(screen.host), 'Ada laptop');
    await click(buttonNamed(screen.host, 'Revoke device'));
    await settle();
    expect(screen.host.querySelector('[data-testid="device-revoke-confirm"]')).not.toBeNull();
    expect(screen.host.textContent).toContain('device not found for this user');

    await click(buttonNamed(screen.host, 'Cancel'));
    expect(screen.host.querySelector('[data-testid="device-list"]')).not.toBeNull();
    await click(buttonNamed(screen.host.querySelectorAll('.device-row')[1], 'Revoke'));
    expect(input(screen.host).value).toBe('');
  });

  it('shows the load failure above an empty list', async () => {
    screen = mountDevices({ list_user_devices: { fail: 'ds_post /v1/read/devices 500 Internal Server Error' } });
    await settle();
    expect(screen.host.textContent).toContain('ds_post /v1/read/devices 500');
    expect(screen.host.textContent).toContain('No devices registered.');
  });
});

describe('the danger zone', () => {
  it('deletes only after the exact word, then tells the gate', async () => {
    const onDeleted = vi.fn();
    screen = mount(<DangerZone userId="u1" onDeleted={onDeleted} />, { delete_account: null });
    const button = () => buttonNamed(screen!.host, 'Delete my account') as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    typeInto(input(screen.host), 'delete');
    expect(button().disabled).toBe(true);
    typeInto(input(screen.host), 'DELETE');
    await click(button());
    await settle();
    expect(callsOf(screen.transport, 'delete_account')).toEqual([{ userId: 'u1' }]);
    expect(onDeleted).toHaveBeenCalledTimes(1);
  });

  it('shows the refusal and lets the user try again', async () => {
    const onDeleted = vi.fn();
    screen = mount(<DangerZone userId="u1" onDeleted={onDeleted} />, {
      delete_account: { fail: 'deletion refused by policy' },
    });
    typeInto(input(screen.host), 'DELETE');
    await click(buttonNamed(screen.host, 'Delete my account'));
    await settle();
    expect(screen.host.textContent).toContain('deletion refused by policy');
    expect((buttonNamed(screen.host, 'Delete my account') as HTMLButtonElement).disabled).toBe(false);
    expect(onDeleted).not.toHaveBeenCalled();
  });
});
