import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { SecretKeyScreen } from './SecretKeyScreen';
import { buttonNamed, click, mount, prepareDom, typeInto, type Mounted } from './screenTesting';

beforeAll(prepareDom);

const KEY = 'A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVW';
let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function open(email = 'robin@example.org') {
  const onConfirmed = vi.fn();
  screen = mount(<SecretKeyScreen secretKey={KEY} email={email} onConfirmed={onConfirmed} />);
  return { host: screen.host, onConfirmed };
}

const heading = (host: HTMLElement) => host.querySelector('h1')?.textContent;

async function toShow(host: HTMLElement) {
  await click(buttonNamed(host, 'I understand, show me the key'));
}

describe('the Secret Key screen', () => {
  it('warns first, then shows the key, then asks for it back; "Show the key again" returns', async () => {
    const { host } = open();
    expect(heading(host)).toBe('Read before continuing');
    expect(host.querySelector('h1 .danger')).not.toBeNull();
    expect(host.querySelector('strong')?.textContent).toBe('Secret Key');
    expect(host.querySelector('em')?.textContent).toBe('once');
    expect(host.textContent).not.toContain(KEY);
    await toShow(host);
    expect(heading(host)).toBe('Your Secret Key');
    expect(host.querySelector('[data-testid="secret-key"]')?.textContent).toBe(KEY);
    await click(buttonNamed(host, "I've saved it — continue"));
    expect(heading(host)).toBe('Confirm your Secret Key');
    expect(host.textContent).not.toContain(KEY);
    expect(host.querySelector('input')?.placeholder).toBe('A3-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX');
    await click(buttonNamed(host, 'Show the key again'));
    expect(host.querySelector('[data-testid="secret-key"]')?.textContent).toBe(KEY);
  });

  it.each([
    ['', false],
    ['A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTV', false],
    ['A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVV', false],
    [' a3 7k2qf m9zxr 0abcd efghj kmnpq rstvw ', true],
    ['7K2QFM9ZXR0ABCDEFGHJKMNPQRSTVW', true],
  ])('Confirm with %j is enabled: %s, and only an enabled Confirm reports', async (typed, enabled) => {
    const { host, onConfirmed } = open();
    await toShow(host);
    await click(buttonNamed(host, "I've saved it — continue"));
    typeInto(host.querySelector('input')!, typed);
    const confirm = buttonNamed(host, 'Confirm')!;
    expect(confirm.disabled).toBe(!enabled);
    // Enter in the field submits the form; a mismatch must not get through that way either.
    await act(async () => host.querySelector('form')!.requestSubmit());
    await click(confirm);
    expect(onConfirmed).toHaveBeenCalledTimes(enabled ? 2 : 0);
  });

  it('offers the Emergency Kit as a text file named after the account, and says where the window saved it', async () => {
    vi.useFakeTimers({ now: new Date(2026, 11, 17, 8, 30, 5), toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const blobs: Blob[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => {
      blobs.push(b);
      return 'blob:kit';
    });
    URL.revokeObjectURL = vi.fn();
    const downloads: Array<{ name: string; href: string }> = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push({ name: this.download, href: this.getAttribute('href') ?? '' });
    });
    const { host } = open('robin@example.org');
    await toShow(host);
    await click(buttonNamed(host, 'Download Emergency Kit (.txt)'));
    expect(downloads).toEqual([{ name: 'venlox-emergency-kit-robin_example_org-20261217-083005.txt', href: 'blob:kit' }]);
    expect(blobs[0].type).toBe('text/plain');
    const text = await blobs[0].text();
    expect(text).toContain(`\n  SECRET KEY:\n\n    ${KEY}\n\n`);
    expect(text.endsWith(`Generated: ${new Date(2026, 11, 17, 8, 30, 5).toISOString()}`)).toBe(true);
    expect(document.querySelectorAll('a[download]')).toHaveLength(0);
    // Nothing is claimed before the window says where the file went.
    expect(host.querySelector('[data-testid="kit-saved"]')).toBeNull();
    act(() => screen!.transport.emit('download:done', { saved: true, path: '/home/robin/Documents/kit.txt' }));
    expect(host.querySelector('[data-testid="kit-saved"]')?.textContent).toBe('Saved to /home/robin/Documents/kit.txt');
    expect(buttonNamed(host, 'Download Emergency Kit (.txt)')).not.toBeNull();
    // A save the user cancelled says nothing more; one that failed says why.
    act(() => screen!.transport.emit('download:done', { saved: false, path: null, error: 'No space left on device' }));
    expect(host.querySelector('[role="alert"]')?.textContent).toBe("Couldn't save the Emergency Kit: No space left on device");
  });

  it.each([
    ['succeeds', true, 'Copied'],
    ['fails', false, 'Copy to clipboard'],
  ])('copying the key through the page clipboard %s: the button reads %s', async (_, succeeds, label) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const writeText = vi.fn(async () => {
      if (!succeeds) throw new Error('denied');
    });
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { host } = open();
    await toShow(host);
    await click(buttonNamed(host, 'Copy to clipboard'));
    expect(writeText).toHaveBeenCalledWith(KEY);
    expect(buttonNamed(host, label)).not.toBeNull();
    act(() => vi.advanceTimersByTime(2000));
    expect(buttonNamed(host, 'Copy to clipboard')).not.toBeNull();
  });
});
