// A custom emoji's picture once its address is known; until then (or when it never resolves)
// its shortcode between colons.
import { useEffect, useState } from 'react';

import { emojiUrls } from './customEmoji';

export function CustomEmojiImage({ shortcode, hash, className = 'custom-emoji' }: { shortcode: string; hash: string; className?: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    return emojiUrls.watch(hash, setUrl);
  }, [hash]);
  return url ? <img className={className} src={url} alt={`:${shortcode}:`} title={`:${shortcode}:`} /> : <span className="custom-emoji-text">{`:${shortcode}:`}</span>;
}
