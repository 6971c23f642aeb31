// A custom emoji's picture once its address is known; until then (or when it never resolves,
// or its picture does not load) its shortcode between colons.
import { useEffect, useState } from 'react';

import { emojiUrls } from './customEmoji';

export function CustomEmojiImage({ shortcode, hash, className = 'custom-emoji' }: { shortcode: string; hash: string; className?: string }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    return emojiUrls.watch(hash, setUrl);
  }, [hash]);
  const failed = (failedUrl: string) => {
    setUrl(null);
    emojiUrls.pictureFailed(hash, failedUrl);
  };
  return url ? (
    <img className={className} src={url} alt={`:${shortcode}:`} title={`:${shortcode}:`} onError={() => failed(url)} />
  ) : (
    <span className="custom-emoji-text">{`:${shortcode}:`}</span>
  );
}
