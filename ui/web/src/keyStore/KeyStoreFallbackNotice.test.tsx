import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../auth/screenTesting';
import { mountPage, settleAll, unmountPagesAfterEach } from '../groups/pageTesting';
import { KeyStoreLine } from '../pages/lazy/SecurityPage';
import { keyStoreFrom } from './keyStore';
import { KeyStoreFallbackNotice } from './KeyStoreFallbackNotice';

beforeAll(prepareDom);
unmountPagesAfterEach();
afterEach(() => vi.restoreAllMocks());

const MOVED = { store: 'file', fallback: { refusal: 'Cannot create an item in a locked collection' } };
const noticeOf = (host: HTMLElement) => host.querySelector('[data-testid="keystore-fallback"]');

describe('the answer of the key store command', () => {
  it('is read only when it names a store, and a fall-back only with its refusal', () => {
    const cases: Array<[unknown, ReturnType<typeof keyStoreFrom>]> = [
      [{ store: 'keyring', fallback: null }, { store: 'keyring', fallback: null }],
      [MOVED, { store: 'file', fallback: { refusal: 'Cannot create an item in a locked collection' } }],
      [{ store: 'file', fallback: {} }, { store: 'file', fallback: null }],
      [{ store: 'file' }, { store: 'file', fallback: null }],
      [{ store: 'both', fallback: null }, null],
      [null, null],
      ['file', null],
    ];
    for (const [answer, read] of cases) expect(keyStoreFrom(answer)).toEqual(read);
  });
});

describe('the notice of a move to the key file', () => {
  const Both = () => (
    <>
      <KeyStoreFallbackNotice />
      <KeyStoreLine />
    </>
  );

  it('says what the key file means with the keyring\'s words, and goes for good once dismissed', async () => {
    const page = await mountPage(Both, '/', '/', { get_keystore_backend: MOVED, dismiss_keystore_fallback: null });
    const notice = noticeOf(page.host);
    expect(notice?.querySelector('h3')?.textContent).toBe("This device's keys are in the key file");
    expect(notice?.textContent).toContain('The desktop keyring refused to store this device\'s keys');
    expect(notice?.textContent).toContain('anyone with a copy of that folder can try every PIN offline in minutes');
    expect(notice?.textContent).toContain('The keyring answered: Cannot create an item in a locked collection');
    await click(buttonNamed(page.host, 'Got it'));
    await settleAll();
    expect(noticeOf(page.host)).toBeNull();
    expect(callsOf(page.transport, 'dismiss_keystore_fallback')).toEqual([{}]);
    // The store is still named beside the PIN, from the same answer.
    expect(page.host.querySelector('[data-testid="key-store-line"]')?.getAttribute('data-store')).toBe('file');
    expect(callsOf(page.transport, 'get_keystore_backend')).toEqual([{}]);
  });

  it('is not shown without a move, nor while the program has not answered', async () => {
    for (const answer of [{ store: 'file', fallback: null }, { store: 'keyring', fallback: null }, { fail: 'boom' }, () => new Promise(() => {})]) {
      const page = await mountPage(KeyStoreFallbackNotice, '/', '/', { get_keystore_backend: answer });
      expect(noticeOf(page.host)).toBeNull();
      page.unmount();
    }
  });

  it('leaves the page when dismissed even if the program could not forget it', async () => {
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const page = await mountPage(KeyStoreFallbackNotice, '/', '/', {
      get_keystore_backend: MOVED,
      dismiss_keystore_fallback: { fail: 'Keystore error: remove /x/keystore-fallback: Permission denied' },
    });
    await click(buttonNamed(page.host, 'Got it'));
    await settleAll();
    expect(noticeOf(page.host)).toBeNull();
    expect(warned).toHaveBeenCalledWith('[keystore] dismiss_keystore_fallback failed:', expect.anything());
  });
});
