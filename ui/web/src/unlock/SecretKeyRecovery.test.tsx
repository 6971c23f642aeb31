import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import type { Script } from '../bridge/scripted';
import { buttonNamed, callsOf, click, mount, prepareDom, settle, typeInto, type Mounted } from '../auth/screenTesting';
import { emailConfirmed, SecretKeyRecovery } from './SecretKeyRecovery';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

function open(script: Script) {
  const handlers = { onRecovered: vi.fn(), onReset: vi.fn(), onBack: vi.fn() };
  screen = mount(<SecretKeyRecovery userId="u-robin" email="Robin@Example.org" {...handlers} />, script);
  return { host: screen.host, transport: screen.transport, ...handlers };
}
const field = (host: HTMLElement, id: string) => host.querySelector<HTMLInputElement>(`[data-testid="${id}"]`)!;
const button = (host: HTMLElement, name: string) => buttonNamed(host, name) as HTMLButtonElement;

describe('the address an identity reset asks for', () => {
  it('matches after trimming and lower-casing, never an account without an address', () => {
    const cases: Array<[string, string, boolean]> = [
      ['robin@example.org', 'robin@example.org', true],
      ['  ROBIN@example.ORG ', 'Robin@Example.org', true],
      ['robin@example.org.', 'robin@example.org', false],
      ['rob in@example.org', 'robin@example.org', false],
      ['', '', false],
    ];
    for (const [typed, account, want] of cases) expect(emailConfirmed(typed, account)).toBe(want);
  });
});

describe('the Secret Key recovery', () => {
  it('sends the trimmed key and reports the restored identity', async () => {
    const { host, transport, onRecovered } = open({ recover_with_secret_key: null });
    expect(button(host, 'Restore with Secret Key').disabled).toBe(true);
    typeInto(field(host, 'recovery-secret-key'), '\ta3-abcde fghjk\n');
    await click(button(host, 'Restore with Secret Key'));
    await settle();
    expect(callsOf(transport, 'recover_with_secret_key')).toEqual([{ userId: 'u-robin', secretKey: 'a3-abcde fghjk' }]);
    expect(onRecovered).toHaveBeenCalledTimes(1);
  });

  it('shows the failure text, or "Recovery failed" when it has none, and stays', async () => {
    const cases: Array<[string, string]> = [
      ['Crypto error: aes-256-gcm decrypt: bad tag', 'Crypto error: aes-256-gcm decrypt: bad tag'],
      ['', 'Recovery failed'],
    ];
    for (const [fail, shown] of cases) {
      const { host, onRecovered } = open({ recover_with_secret_key: { fail } });
      typeInto(field(host, 'recovery-secret-key'), 'A3-WRONG');
      await click(button(host, 'Restore with Secret Key'));
      await settle();
      expect(field(host, 'recovery-error').textContent).toBe(shown);
      expect(onRecovered).not.toHaveBeenCalled();
      screen?.unmount();
      screen = null;
    }
  });

  it('resets only after the acknowledgement and the account address, and hands on the new key', async () => {
    const key = 'A3-ABCDE-FGHJK-MNPQR-STVWX-YZ012-34567';
    const { host, transport, onReset } = open({ reset_identity_and_recover: key });
    await click(button(host, "I've lost my Secret Key — reset my account"));
    const reset = () => button(host, 'Reset my account');
    expect(reset().disabled).toBe(true);
    typeInto(field(host, 'reset-email'), ' ROBIN@EXAMPLE.ORG ');
    expect(reset().disabled).toBe(true);
    await click(field(host, 'reset-acknowledge'));
    expect(reset().disabled).toBe(false);
    typeInto(field(host, 'reset-email'), 'someone@example.org');
    expect(reset().disabled).toBe(true);
    typeInto(field(host, 'reset-email'), 'robin@example.org');
    await click(reset());
    await settle();
    expect(callsOf(transport, 'reset_identity_and_recover')).toEqual([{ userId: 'u-robin', confirmEmail: 'robin@example.org' }]);
    expect(onReset).toHaveBeenCalledWith(key);
  });
});
