import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import type { Script } from '../bridge/scripted';
import { buttonNamed, callsOf, click, mount, prepareDom, settle, typeInto, type Mounted } from '../auth/screenTesting';
import { showIn, showInEnglish } from '../i18n/languageTesting';
import { ApprovalPrompt } from './ApprovalPrompt';
import { EnrollmentScreen } from './EnrollmentScreen';
import { countdownText, filterCode, secondsLeft, shortDeviceId } from './enrollmentCode';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

describe('the verification code and its helpers', () => {
  it('filters typed codes to the alphabet, upper-cased, eight at most', () => {
    const cases: Array<[string, string]> = [
      ['abcd-efgh', 'ABCDEFGH'],
      ['OIL U0 1', '01'],
      ['123456789', '12345678'],
      ['z z', 'ZZ'],
    ];
    for (const [typed, kept] of cases) expect(filterCode(typed)).toBe(kept);
  });

  it('counts down in whole seconds as m:ss and stops at zero', () => {
    const now = Date.parse('2026-12-15T12:00:00Z');
    expect(secondsLeft('2026-12-15T12:10:00.000+00:00', now)).toBe(600);
    expect(secondsLeft('2026-12-15T11:59:00+00:00', now)).toBe(0);
    expect(secondsLeft('not a time', now)).toBe(0);
    expect([countdownText(600), countdownText(61), countdownText(9)]).toEqual(['10:00', '1:01', '0:09']);
  });

  it('shortens device ids longer than ten characters', () => {
    expect(shortDeviceId('0123456789')).toBe('0123456789');
    expect(shortDeviceId('0123456789A')).toBe('012345…789A');
  });
});

const started = { request_id: '01J0000000000000000000000-PQ1-ABC', verification_code: 'K7M2P9QX', expires_at: '2999-01-01T00:00:00+00:00' };

describe('the enrollment screen', () => {
  function open(script: Script) {
    const handlers = { onEnrolled: vi.fn(), onCancel: vi.fn() };
    screen = mount(<EnrollmentScreen userId="u-robin" linked={false} {...handlers} />, script);
    return { host: screen.host, transport: screen.transport, ...handlers };
  }

  it('shows the code and a countdown while it waits, and reports enrolled on approval', async () => {
    let approve: (v: unknown) => void = () => {};
    const { host, transport, onEnrolled } = open({
      start_device_enrollment: started,
      await_enrollment_approval: () => new Promise((r) => (approve = r)),
    });
    await click(buttonNamed(host, 'Approve from another device'));
    await settle();
    expect(callsOf(transport, 'start_device_enrollment')).toEqual([{ userId: 'u-robin' }]);
    expect(host.querySelector('[data-testid="enrollment-code"]')?.textContent).toBe('K7M2P9QX');
    expect(host.querySelector('[data-testid="enrollment-countdown"]')?.textContent).toMatch(/Waiting for approval… \(\d+:\d\d left\)/);
    expect(callsOf(transport, 'await_enrollment_approval')).toEqual([{ requestId: started.request_id }]);
    approve({ status: 'approved', approved_by_device_id: 'd1' });
    await settle();
    expect(onEnrolled).toHaveBeenCalledWith(true);
  });

  it('shows a rejection, an expiry, a failed wait as an expiry, and a session error offers signing in again', async () => {
    const outcomes: Array<[Script[string], string]> = [
      [{ status: 'rejected' }, 'Request rejected'],
      [{ status: 'expired' }, 'Request expired'],
      [{ fail: 'read/enrollment 500 Internal Server Error: boom' }, 'Request expired'],
    ];
    for (const [answer, heading] of outcomes) {
      const { host } = open({ start_device_enrollment: started, await_enrollment_approval: answer });
      await click(buttonNamed(host, 'Approve from another device'));
      await settle();
      expect(host.querySelector('h2')?.textContent).toBe(heading);
      expect(buttonNamed(host, 'Try again')).not.toBeNull();
      screen?.unmount();
      screen = null;
    }
    const { host, onCancel } = open({
      start_device_enrollment: { fail: 'Your sign-in session expired. Please sign in again to enroll this device.' },
    });
    await click(buttonNamed(host, 'Approve from another device'));
    await settle();
    expect(host.querySelector('[data-testid="enrollment-error"]')?.textContent).toContain('session expired');
    await click(buttonNamed(host, 'Sign in again'));
    expect(onCancel).toHaveBeenCalled();
  });

  it('drops the answer of a wait that was cancelled', async () => {
    let answer: (v: unknown) => void = () => {};
    const { host, onEnrolled } = open({
      start_device_enrollment: started,
      await_enrollment_approval: () => new Promise((r) => (answer = r)),
    });
    await click(buttonNamed(host, 'Approve from another device'));
    await settle();
    await click(buttonNamed(host, 'Cancel'));
    answer({ status: 'approved' });
    await settle();
    expect(onEnrolled).not.toHaveBeenCalled();
    expect(buttonNamed(host, 'Approve from another device')).not.toBeNull();
  });
});

describe('the approval prompt', () => {
  function open(script: Script) {
    const onResolved = vi.fn();
    screen = mount(<ApprovalPrompt requestId="r1" newDeviceId="dev-0123456789" onResolved={onResolved} />, script);
    return { host: screen.host, transport: screen.transport, onResolved };
  }
  const field = (host: HTMLElement) => host.querySelector<HTMLInputElement>('[data-testid="approval-code"]')!;

  describe('in each language', () => {
    afterEach(async () => {
      screen?.unmount();
      screen = null;
      await showInEnglish();
    });

    // The code's length is a count: the hint reads it in the form the language gives eight.
    it.each([
      ['en', '8 characters. Letters and digits only; O, I, L and U never appear.'],
      ['ru', '8 символов. Только буквы и цифры; O, I, L и U не встречаются.'],
      ['ar', '8 أحرف. أحرف وأرقام فقط؛ لا تظهر الأحرف O وI وL وU أبدًا.'],
    ])('%s: the hint names the length of the code', async (code, hint) => {
      await showIn(code);
      expect(open({}).host.querySelector('small.muted')?.textContent).toBe(hint);
    });
  });

  it('names the device shortly, takes only code characters and approves at eight', async () => {
    const { host, transport, onResolved } = open({ approve_device_enrollment: null });
    expect(host.querySelector('code')?.textContent).toBe('dev-01…6789');
    typeInto(field(host), 'k7m-2p9ol');
    expect(field(host).value).toBe('K7M2P9');
    expect(buttonNamed(host, 'Yes, this is me — approve')!.disabled).toBe(true);
    typeInto(field(host), 'K7M2P9QXZ');
    expect(field(host).value).toBe('K7M2P9QX');
    await click(buttonNamed(host, 'Yes, this is me — approve'));
    await settle();
    expect(callsOf(transport, 'approve_device_enrollment')).toEqual([{ requestId: 'r1', verificationCode: 'K7M2P9QX' }]);
    expect(onResolved).toHaveBeenCalledTimes(1);
  });

  it('shows a failed approval and empties the field; a rejection resolves the prompt', async () => {
    const { host, transport, onResolved } = open({
      approve_device_enrollment: { fail: 'verification code does not match' },
      reject_device_enrollment: null,
    });
    typeInto(field(host), 'AAAAAAAA');
    await click(buttonNamed(host, 'Yes, this is me — approve'));
    await settle();
    expect(host.querySelector('[data-testid="approval-error"]')?.textContent).toBe('verification code does not match');
    expect(field(host).value).toBe('');
    expect(onResolved).not.toHaveBeenCalled();
    await click(buttonNamed(host, 'Not me — reject'));
    await settle();
    expect(callsOf(transport, 'reject_device_enrollment')).toEqual([{ requestId: 'r1' }]);
    expect(onResolved).toHaveBeenCalledTimes(1);
  });
});
