import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import type { Script } from '../bridge/scripted';
import { decodeDrawing } from '../components/qrTesting';
import type { SignInResult } from '../shell/gateContext';
import { EmailSignInScreen } from './EmailSignInScreen';
import type { KnownAccount } from './knownAccounts';
import { buttonNamed, callsOf, click, mount, paste, prepareDom, pressKey, settle, typeInto, type Mounted } from './screenTesting';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

const SIGNED_IN = { id: 'u-robin', email: 'robin@example.org', username: 'robin', new_secret_key: 'A3-XXXXX' };

function open(script: Script, options: { accounts?: KnownAccount[]; notice?: string; onSignedIn?: (r: SignInResult) => Promise<void> } = {}) {
  const onSignedIn = vi.fn(options.onSignedIn ?? (async () => {}));
  screen = mount(<EmailSignInScreen knownAccounts={options.accounts ?? []} notice={options.notice} onSignedIn={onSignedIn} />, script);
  return { host: screen.host, transport: screen.transport, onSignedIn };
}

const emailField = (host: HTMLElement) => host.querySelector<HTMLInputElement>('input[type="email"]')!;
const codeBoxes = (host: HTMLElement) => [...host.querySelectorAll<HTMLInputElement>('.code-box')];
const shownCode = (host: HTMLElement) => codeBoxes(host).map((b) => b.value || '.').join('');
const errorText = (host: HTMLElement) => host.querySelector('[data-testid="auth-error"] p')?.textContent ?? null;

async function toCodeStep(host: HTMLElement, address = ' robin@example.org ') {
  typeInto(emailField(host), address);
  await click(buttonNamed(host, 'Continue'));
  await settle();
}

/** Types into whichever box has the focus, as the keyboard does. */
function typeCode(digits: string) {
  for (const d of digits) pressKey(document.activeElement!, d);
}

describe('the address step', () => {
  it('asks for the address; Continue stays off until the trimmed field has text and sends the trimmed address with the language', async () => {
    const { host, transport } = open({ request_otp: null });
    expect(host.textContent).toContain('Enter your email to continue');
    expect(document.activeElement).toBe(emailField(host));
    typeInto(emailField(host), '   ');
    expect(buttonNamed(host, 'Continue')!.disabled).toBe(true);
    await toCodeStep(host);
    expect(callsOf(transport, 'request_otp')).toEqual([{ email: 'robin@example.org', lang: 'en' }]);
    expect(host.textContent).toContain('Enter the code we emailed you');
    expect(host.querySelector('.accent')?.textContent).toBe('robin@example.org');
    expect(host.textContent).toContain('Code sent to robin@example.org');
    expect(codeBoxes(host)).toHaveLength(6);
    expect(document.activeElement).toBe(codeBoxes(host)[0]);
  });

  it.each([
    ['a refusal of the server', 'ds_post_plain /v1/auth/request-otp 429 Too Many Requests: {}', 'Too many requests. Wait a moment, then try again.'],
    ['a coded error', 'core_error:email_required: Email required', 'Enter your email address.'],
    ['a failure without text', '', 'Failed to send code'],
  ])('shows %s in an error block with the copy-diagnostics button and stays on the address', async (_, failure, shown) => {
    const { host } = open({ request_otp: { fail: failure } });
    await toCodeStep(host);
    expect(errorText(host)).toBe(shown);
    expect(host.querySelector('[data-testid="auth-error"] [data-testid="copy-diagnostics"]')?.textContent).toBe('Copy');
    expect(emailField(host).value).toBe('robin@example.org');
    expect(buttonNamed(host, 'Continue')!.disabled).toBe(false);
  });

  it('shows the notice it was given as a status line', () => {
    const { host } = open({}, { notice: 'This device was removed from your account.' });
    expect(host.querySelector('[role="status"]')?.textContent).toBe('This device was removed from your account.');
  });
});

describe('known-account chips', () => {
  const accounts: KnownAccount[] = [
    { user_id: 'u-1', username: 'oldest', email: 'oldest@x.org', last_seen: '2026-01-01T00:00:00Z' },
    { user_id: 'u-2', username: 'ada', email: 'ada@x.org', last_seen: '2026-12-10T00:00:00Z' },
    { user_id: 'u-3', username: 'nomail', email: null, last_seen: '2026-12-09T00:00:00Z' },
    { user_id: 'u-4', username: 'lin', email: '', last_seen: '2026-12-01T00:00:00Z' },
  ];
  const chips = (host: HTMLElement) => [...host.querySelectorAll<HTMLButtonElement>('.auth-chip')];

  it('shows the three most recently seen, newest first; chips without an address cannot be pressed', () => {
    const { host, transport } = open({ request_otp: null }, { accounts });
    expect(host.querySelector('[data-testid="account-chips"]')?.textContent).toMatch(/^Previously signed in:/);
    expect(chips(host).map((c) => [c.textContent, c.disabled])).toEqual([
      ['ada', false],
      ['nomail', true],
      ['lin', true],
    ]);
    chips(host)[1].click();
    expect(callsOf(transport, 'request_otp')).toEqual([]);
  });

  it('a chip puts its address into the field and sends the code at once', async () => {
    const { host, transport } = open({ request_otp: { sequence: [{ fail: '' }, null] } }, { accounts });
    await click(chips(host)[0]);
    await settle();
    expect(emailField(host).value).toBe('ada@x.org');
    expect(errorText(host)).toBe('Failed to send code');
    await click(chips(host)[0]);
    await settle();
    expect(callsOf(transport, 'request_otp')).toEqual([
      { email: 'ada@x.org', lang: 'en' },
      { email: 'ada@x.org', lang: 'en' },
    ]);
    expect(host.textContent).toContain('Code sent to ada@x.org');
  });

  it('shows no chips and no label without known accounts', () => {
    const { host } = open({});
    expect(host.querySelector('[data-testid="account-chips"]')).toBeNull();
  });
});

describe('the code step', () => {
  const refused = { fail: 'core_error:otp_invalid: Invalid code. Please check and try again.' };

  it('submits a completed code once by itself, and hands the sign-in result to the gate', async () => {
    const { host, transport, onSignedIn } = open({ request_otp: null, verify_otp: SIGNED_IN });
    await toCodeStep(host);
    typeCode('12345');
    expect(buttonNamed(host, 'Verify')!.disabled).toBe(true);
    typeCode('6');
    await settle();
    expect(callsOf(transport, 'verify_otp')).toEqual([{ email: 'robin@example.org', code: '123456' }]);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(onSignedIn).toHaveBeenCalledWith({
      id: 'u-robin',
      email: 'robin@example.org',
      username: 'robin',
      new_secret_key: 'A3-XXXXX',
      enrollment_required: false,
      linked: false,
    });
  });

  it('after a refused code keeps the error, does not resubmit a new code by itself, and Verify submits it', async () => {
    const { host, transport, onSignedIn } = open({ request_otp: null, verify_otp: { sequence: [refused, SIGNED_IN] } });
    await toCodeStep(host);
    typeCode('111111');
    await settle();
    expect(errorText(host)).toBe("That code isn't right. Check it and try again.");
    expect(buttonNamed(host, 'Verify')!.disabled).toBe(false);
    // A complete code that stays complete is not sent again.
    await settle();
    expect(callsOf(transport, 'verify_otp')).toHaveLength(1);
    // Below six digits and complete again: the error is still shown, so nothing is sent.
    pressKey(codeBoxes(host)[5], 'Backspace');
    typeCode('2');
    await settle();
    expect(shownCode(host)).toBe('111112');
    expect(errorText(host)).toBe("That code isn't right. Check it and try again.");
    expect(callsOf(transport, 'verify_otp')).toHaveLength(1);
    await click(buttonNamed(host, 'Verify'));
    await settle();
    expect(callsOf(transport, 'verify_otp')).toEqual([
      { email: 'robin@example.org', code: '111111' },
      { email: 'robin@example.org', code: '111112' },
    ]);
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  it('a refused code with no text shows "Invalid code"; a failing gate shows its message or "Sign-in failed"', async () => {
    const gateFailures = [new Error('database is locked'), new Error('')];
    const { host } = open(
      { request_otp: null, verify_otp: { sequence: [{ fail: '' }, SIGNED_IN] } },
      { onSignedIn: async () => Promise.reject(gateFailures.shift()) },
    );
    await toCodeStep(host);
    typeCode('123456');
    await settle();
    expect(errorText(host)).toBe('Invalid code');
    await click(buttonNamed(host, 'Verify'));
    await settle();
    expect(errorText(host)).toBe('database is locked');
    await click(buttonNamed(host, 'Verify'));
    await settle();
    expect(errorText(host)).toBe('Sign-in failed');
    expect(buttonNamed(host, 'Verify')!.disabled).toBe(false);
  });

  it('a paste into the first box spreads its digits over the boxes and submits them', async () => {
    const { host, transport } = open({ request_otp: null, verify_otp: refused });
    await toCodeStep(host);
    paste(codeBoxes(host)[0], 'Your code: 12-34 56.');
    await settle();
    expect(shownCode(host)).toBe('123456');
    expect(callsOf(transport, 'verify_otp')).toEqual([{ email: 'robin@example.org', code: '123456' }]);
  });

  it('takes digits only; Backspace and the arrow keys move between the boxes', async () => {
    const { host } = open({ request_otp: null });
    await toCodeStep(host);
    const boxes = codeBoxes(host);
    typeCode('7a-');
    expect(shownCode(host)).toBe('7.....');
    expect(document.activeElement).toBe(boxes[1]);
    typeCode('89');
    pressKey(document.activeElement!, 'Backspace');
    expect([shownCode(host), boxes.indexOf(document.activeElement as HTMLInputElement)]).toEqual(['78....', 2]);
    pressKey(document.activeElement!, 'Backspace');
    expect([shownCode(host), boxes.indexOf(document.activeElement as HTMLInputElement)]).toEqual(['7.....', 1]);
    pressKey(document.activeElement!, 'ArrowLeft');
    expect(document.activeElement).toBe(boxes[0]);
    pressKey(document.activeElement!, 'ArrowRight');
    pressKey(document.activeElement!, 'ArrowRight');
    expect(document.activeElement).toBe(boxes[2]);
  });

  it('Back returns to the address with the code and the error cleared', async () => {
    const { host, transport } = open({ request_otp: null, verify_otp: refused });
    await toCodeStep(host);
    typeCode('123456');
    await settle();
    expect(errorText(host)).not.toBeNull();
    await click(buttonNamed(host, 'Back'));
    expect(emailField(host).value).toBe('robin@example.org');
    expect(errorText(host)).toBeNull();
    await click(buttonNamed(host, 'Continue'));
    await settle();
    expect(shownCode(host)).toBe('......');
    expect(callsOf(transport, 'request_otp')).toHaveLength(2);
  });
});

describe('the wipe mode', () => {
  function openWipe(script: Script) {
    const onWiped = vi.fn();
    screen = mount(<EmailSignInScreen knownAccounts={[]} onSignedIn={async () => {}} onWiped={onWiped} />, script);
    return { host: screen.host, transport: screen.transport, onWiped };
  }

  it('warns, wipes every local profile, tells the gate and returns to the address', async () => {
    const { host, transport, onWiped } = openWipe({ wipe_local_data: null });
    await click(buttonNamed(host, 'Delete local profiles'));
    expect(host.querySelector('h2')?.textContent).toBe('Delete local profiles');
    expect(host.textContent).toContain('This will delete all local databases, keys, and saved accounts on this device.');
    await click(buttonNamed(host, 'Wipe all local data'));
    await settle();
    expect(callsOf(transport, 'wipe_local_data')).toHaveLength(1);
    expect(onWiped).toHaveBeenCalledTimes(1);
    expect(emailField(host)).not.toBeNull();
  });

  it('stays in wipe mode when the wipe fails, and Cancel goes back without wiping', async () => {
    const { host, transport, onWiped } = openWipe({ wipe_local_data: { fail: 'disk busy' } });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await click(buttonNamed(host, 'Delete local profiles'));
    await click(buttonNamed(host, 'Wipe all local data'));
    await settle();
    expect(logged).toHaveBeenCalled();
    logged.mockRestore();
    expect(onWiped).not.toHaveBeenCalled();
    expect(host.querySelector('h2')?.textContent).toBe('Delete local profiles');
    await click(buttonNamed(host, 'Cancel'));
    expect(emailField(host)).not.toBeNull();
    expect(callsOf(transport, 'wipe_local_data')).toHaveLength(1);
  });
});

describe('signing in with another device', () => {
  const OFFER = { link_id: '01J0OFFER000000000000000AB-PQ1-ABCDEFGHJKMNPQRSTVWXYZ01', qr_payload: 'venlox-link:v2:offer', expires_at: 4102444800 };
  const PROFILE = { id: 'u-robin', email: 'robin@example.org', username: 'robin', new_secret_key: null, enrollment_required: true };
  const linked = { id: 'u-robin', email: 'robin@example.org', username: 'robin', new_secret_key: null, enrollment_required: true, linked: true };

  it('claims a pasted link code and signs in as a linked device; leaving cancels the offer', async () => {
    const { host, transport, onSignedIn } = open({
      create_device_offer: OFFER,
      await_device_offer: () => new Promise(() => {}),
      claim_device_link: PROFILE,
      cancel_device_offer: null,
    });
    await click(buttonNamed(host, 'Sign in with another device'));
    await settle();
    expect(callsOf(transport, 'create_device_offer')).toEqual([{ deviceName: 'Linux desktop' }]);
    expect(host.querySelector('[data-testid="offer-code"]')?.textContent).toBe(OFFER.qr_payload);
    const qr = host.querySelector<SVGSVGElement>('[data-testid="offer-qr"]')!;
    expect(decodeDrawing(qr)?.data).toBe(OFFER.qr_payload);
    expect(qr.getAttribute('aria-label')).toBe('Sign-in code for your phone to scan');
    expect(host.querySelector('[data-testid="offer-status"]')?.textContent?.trim()).toBe('Waiting for your phone…');
    typeInto(host.querySelector<HTMLInputElement>('[data-testid="link-code-field"]')!, '  venlox-link:v1:L:secret\n');
    await click(buttonNamed(host, 'Sign in'));
    await settle();
    expect(callsOf(transport, 'claim_device_link')).toEqual([{ payload: 'venlox-link:v1:L:secret', deviceName: 'Linux desktop' }]);
    expect(onSignedIn).toHaveBeenCalledWith(linked);
    await click(buttonNamed(host, 'Use email instead'));
    await settle();
    expect(callsOf(transport, 'cancel_device_offer')).toHaveLength(1);
    expect(emailField(host)).not.toBeNull();
  });

  it('an accepted offer signs the device in as a linked one', async () => {
    const { host, onSignedIn } = open({
      create_device_offer: OFFER,
      await_device_offer: { state: 'signed_in', profile: PROFILE },
    });
    await click(buttonNamed(host, 'Sign in with another device'));
    for (let i = 0; i < 3; i += 1) await settle();
    expect(onSignedIn).toHaveBeenCalledWith(linked);
  });

  it('renews an expired offer five times, then offers a refresh', async () => {
    const { host, transport } = open({ create_device_offer: OFFER, await_device_offer: { state: 'expired' }, cancel_device_offer: null });
    await click(buttonNamed(host, 'Sign in with another device'));
    for (let i = 0; i < 20; i += 1) await settle();
    expect(callsOf(transport, 'create_device_offer')).toHaveLength(6);
    expect(host.querySelector('[data-testid="offer-code"]')).toBeNull();
    await click(buttonNamed(host, 'Show a new code'));
    for (let i = 0; i < 20; i += 1) await settle();
    expect(callsOf(transport, 'create_device_offer')).toHaveLength(12);
  });
});

describe('the copy-diagnostics button of an error block', () => {
  it.each([
    ['the clipboard takes it', true, 'Copied'],
    ['the clipboard refuses it', false, "Couldn't copy"],
    ['the clipboard write fails', { fail: 'clipboard: no display' }, "Couldn't copy"],
  ])('when %s it reads %s', async (_, written, label) => {
    const report = `Venlox 1.19.29\n----\n${'log line\n'.repeat(7000)}`;
    const { host, transport } = open({ request_otp: { fail: '' }, get_diagnostics: report, write_clipboard_text: written });
    await toCodeStep(host);
    const button = host.querySelector('[data-testid="copy-diagnostics"]');
    await click(button);
    await settle();
    expect(button?.textContent).toBe(label);
    const [{ text }] = callsOf(transport, 'write_clipboard_text') as Array<{ text: string }>;
    expect(text.startsWith('Venlox 1.19.29\n----\nlog line\n')).toBe(true);
    expect(text.length).toBeLessThanOrEqual(report.length);
    expect(text.length).toBeGreaterThan(48_000);
  });
});
