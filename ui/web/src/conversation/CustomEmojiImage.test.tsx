import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { callsOf, mount, prepareDom, settle, type Mounted } from '../auth/screenTesting';
import { CustomEmojiImage } from './CustomEmojiImage';
import { emojiUrls } from './customEmoji';

beforeAll(prepareDom);

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  emojiUrls.reset();
});

const hash = 'c'.repeat(64);
const shownSource = (host: HTMLElement) => host.querySelector('img')?.getAttribute('src') ?? null;
const pictureFails = (host: HTMLElement) =>
  act(() => {
    host.querySelector('img')!.dispatchEvent(new Event('error'));
  });

describe('a custom emoji picture', () => {
  it('asks for a new address when its picture does not load, once per address, then shows its shortcode', async () => {
    mounted = mount(<CustomEmojiImage shortcode="party" hash={hash} />, {
      get_emoji_url: { sequence: [`http://127.0.0.1:9/old/${hash}`, `http://127.0.0.1:9/new/${hash}`] },
    });
    const host = mounted.host;
    await settle();
    expect(shownSource(host)).toBe(`http://127.0.0.1:9/old/${hash}`);

    await pictureFails(host);
    await settle();
    expect(shownSource(host)).toBe(`http://127.0.0.1:9/new/${hash}`);

    // The new address fails as well; it is asked for once more (the same answer comes back) and
    // when that fails the shortcode shows instead of a broken picture, with no further asks.
    await pictureFails(host);
    await settle();
    expect(shownSource(host)).toBe(`http://127.0.0.1:9/new/${hash}`);
    await pictureFails(host);
    await settle();
    expect(shownSource(host)).toBeNull();
    expect(host.textContent).toBe(':party:');
    expect(callsOf(mounted.transport, 'get_emoji_url')).toHaveLength(3);
  });
});
