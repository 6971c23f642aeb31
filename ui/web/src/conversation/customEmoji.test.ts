// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { EMOJI_RETRY_DELAYS_MS, createEmojiUrlResolver, customEmojiToken } from './customEmoji';

const settle = () => new Promise((r) => setTimeout(r, 0));

function harness(answers: Array<string | Error>) {
  const asked: string[] = [];
  const timers: Array<{ fn: () => void; ms: number }> = [];
  const resolver = createEmojiUrlResolver(
    async (hash) => {
      asked.push(hash);
      const next = answers.shift() ?? new Error('no more answers');
      if (next instanceof Error) throw next;
      return next;
    },
    (fn, ms) => {
      timers.push({ fn, ms });
      return 0 as unknown as ReturnType<typeof setTimeout>;
    },
  );
  return { asked, timers, resolver };
}

describe('custom emoji addresses', () => {
  it('asks once per hash however many places show it', async () => {
    const { asked, resolver } = harness(['http://127.0.0.1:1/t/aa']);
    const seen: string[] = [];
    resolver.watch('aa', (u) => seen.push(`first ${u}`));
    resolver.watch('aa', (u) => seen.push(`second ${u}`));
    await settle();
    resolver.watch('aa', (u) => seen.push(`late ${u}`));
    expect(asked).toEqual(['aa']);
    expect(seen).toEqual(['first http://127.0.0.1:1/t/aa', 'second http://127.0.0.1:1/t/aa', 'late http://127.0.0.1:1/t/aa']);
  });

  it('retries a failure after 2, 10 and 30 seconds and then waits for the network or the page', async () => {
    const { asked, timers, resolver } = harness([new Error('a'), new Error('b'), new Error('c'), new Error('d'), 'http://x/ok']);
    let url: string | null = null;
    resolver.watch('bb', (u) => (url = u));
    await settle();
    for (let i = 0; i < 3; i++) {
      expect(timers.map((t) => t.ms)).toEqual(EMOJI_RETRY_DELAYS_MS.slice(0, i + 1));
      timers[i].fn();
      await settle();
    }
    expect(timers.map((t) => t.ms)).toEqual([2_000, 10_000, 30_000]);
    expect(asked.length).toBe(4);
    expect(url).toBeNull();
    resolver.retryFailed();
    await settle();
    expect(url).toBe('http://x/ok');
    resolver.retryFailed();
    await settle();
    expect(asked.length).toBe(5);
  });

  it('asks afresh after a reset, since an address carries one unlock\'s token', async () => {
    const { asked, resolver } = harness(['http://127.0.0.1:1/old-token/cc', 'http://127.0.0.1:1/new-token/cc']);
    const seen: string[] = [];
    resolver.watch('cc', (u) => seen.push(u));
    await settle();
    resolver.reset();
    resolver.watch('cc', (u) => seen.push(u));
    await settle();
    expect(asked).toEqual(['cc', 'cc']);
    expect(seen).toEqual(['http://127.0.0.1:1/old-token/cc', 'http://127.0.0.1:1/new-token/cc']);
  });

  it('asks again once when a known address stops loading, and not a second time for the same address', async () => {
    const stale = 'http://127.0.0.1:1/old-token/dd';
    const fresh = 'http://127.0.0.1:1/new-token/dd';
    const { asked, resolver } = harness([stale, fresh, fresh]);
    const seen: string[] = [];
    resolver.watch('dd', (u) => seen.push(u));
    await settle();
    resolver.pictureFailed('dd', stale);
    resolver.pictureFailed('dd', stale); // a second place showing the same picture
    await settle();
    expect(asked).toEqual(['dd', 'dd']);
    expect(seen).toEqual([stale, fresh]);
    // The new address fails too and is answered again: that address is not asked for a second time.
    resolver.pictureFailed('dd', fresh);
    await settle();
    resolver.pictureFailed('dd', fresh);
    await settle();
    expect(asked).toEqual(['dd', 'dd', 'dd']);
    expect(seen).toEqual([stale, fresh, fresh]);
  });

  it('hands a late failure the address another place already replaced', async () => {
    const { asked, resolver } = harness(['http://x/old/ee', 'http://x/new/ee']);
    const first: string[] = [];
    const second: string[] = [];
    resolver.watch('ee', (u) => first.push(u));
    resolver.watch('ee', (u) => second.push(u));
    await settle();
    resolver.pictureFailed('ee', 'http://x/old/ee');
    await settle();
    resolver.pictureFailed('ee', 'http://x/old/ee');
    expect(asked).toEqual(['ee', 'ee']);
    expect(second.at(-1)).toBe('http://x/new/ee');
    expect(first.at(-1)).toBe('http://x/new/ee');
  });

  it('writes the token messages carry', () => {
    expect(customEmojiToken({ shortcode: 'party', content_hash: 'ab'.repeat(32) })).toBe(`<:party:${'ab'.repeat(32)}>`);
  });
});
