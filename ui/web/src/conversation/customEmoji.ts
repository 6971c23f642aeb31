// Custom emoji of the user's groups: the records the picker and the suggestions list, the
// token a message carries for one, and the local address of its picture. An address is asked
// once per content hash and kept until a lock or sign-out; a failed ask is tried again after
// 2, 10 and 30 seconds, and again when the network returns or the page is shown. An address
// whose picture does not load is dropped and asked once more (once per address, so a picture
// that truly fails does not loop).
import { useQuery } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';

export interface CustomEmoji {
  group_id: string;
  group_name: string;
  shortcode: string;
  content_hash: string;
  content_type: string;
  animated: boolean;
  size_bytes: number;
  created_by: string;
}

/** How a custom emoji stands in message text. */
export const customEmojiToken = (e: Pick<CustomEmoji, 'shortcode' | 'content_hash'>) => `<:${e.shortcode}:${e.content_hash}>`;

export const usableEmojiKey = (userId: string | undefined) => ['emoji', 'usable', userId];

/** Every emoji of the user's groups, cached for five minutes. */
export function useUsableEmoji(userId: string | undefined) {
  return useQuery({
    queryKey: usableEmojiKey(userId),
    enabled: !!userId,
    staleTime: 5 * 60_000,
    queryFn: () => invoke<CustomEmoji[]>('list_usable_emoji', { userId: userId! }),
  });
}

export const EMOJI_RETRY_DELAYS_MS = [2_000, 10_000, 30_000];

type Listener = (url: string) => void;
interface Entry {
  url: string | null;
  inFlight: boolean;
  failures: number;
  timer: ReturnType<typeof setTimeout> | null;
  listeners: Set<Listener>;
}

export interface EmojiUrlResolver {
  /** Calls `listener` with the address once it is known (at once when it is); answers the unsubscribe. */
  watch(hash: string, listener: Listener): () => void;
  /** Asks again for every hash still without an address. */
  retryFailed(): void;
  /**
   * The picture at `url` did not load (a stale token, a cache entry gone): forgets that address
   * and asks again, once per address. Listeners hear the new address when it comes.
   */
  pictureFailed(hash: string, url: string): void;
  /**
   * Forgets every address: they carry the media token of one unlock, which a lock or another
   * account ends. Later watches ask afresh.
   */
  reset(): void;
}

export function createEmojiUrlResolver(
  fetchUrl: (hash: string) => Promise<string>,
  schedule: (fn: () => void, ms: number) => ReturnType<typeof setTimeout> = setTimeout,
): EmojiUrlResolver {
  const entries = new Map<string, Entry>();
  const droppedUrls = new Set<string>();
  const ask = (hash: string, entry: Entry) => {
    if (entry.inFlight || entry.url) return;
    entry.inFlight = true;
    if (entry.timer) clearTimeout(entry.timer);
    entry.timer = null;
    fetchUrl(hash).then(
      (url) => {
        entry.inFlight = false;
        entry.url = url;
        for (const l of entry.listeners) l(url);
      },
      () => {
        entry.inFlight = false;
        const delay = EMOJI_RETRY_DELAYS_MS[entry.failures];
        entry.failures += 1;
        if (delay !== undefined) entry.timer = schedule(() => ask(hash, entry), delay);
      },
    );
  };
  return {
    watch(hash, listener) {
      let entry = entries.get(hash);
      if (!entry) {
        entry = { url: null, inFlight: false, failures: 0, timer: null, listeners: new Set() };
        entries.set(hash, entry);
        ask(hash, entry);
      }
      if (entry.url) listener(entry.url);
      entry.listeners.add(listener);
      const e = entry;
      return () => e.listeners.delete(listener);
    },
    retryFailed() {
      for (const [hash, entry] of entries) if (!entry.url) ask(hash, entry);
    },
    pictureFailed(hash, url) {
      const entry = entries.get(hash);
      if (!entry) return;
      if (entry.url && entry.url !== url) {
        // Another place already replaced that address: hand the newer one over.
        for (const l of entry.listeners) l(entry.url);
        return;
      }
      if (entry.url !== url || droppedUrls.has(url)) return;
      droppedUrls.add(url);
      entry.url = null;
      entry.failures = 0;
      ask(hash, entry);
    },
    reset() {
      for (const entry of entries.values()) if (entry.timer) clearTimeout(entry.timer);
      entries.clear();
      droppedUrls.clear();
    },
  };
}

export const emojiUrls = createEmojiUrlResolver((contentHash) => invoke<string>('get_emoji_url', { contentHash }));

if (typeof window !== 'undefined') {
  window.addEventListener('online', () => emojiUrls.retryFailed());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') emojiUrls.retryFailed();
  });
}
