// The conversation an address shows, for the parts of the frame that sit beside the page.
import type { LogTarget } from './cache';

/** The conversation an address shows, as the view's target. */
export function targetOfPath(pathname: string): LogTarget | null {
  const channel = /^\/groups\/([^/]+)\/channels\/([^/]+)$/.exec(pathname);
  if (channel && channel[2] !== 'new') {
    const [groupId, channelId] = [decodeURIComponent(channel[1]), decodeURIComponent(channel[2])];
    return { kind: 'channel', groupId, channelId, conversationId: channelId };
  }
  const dm = /^\/dms\/([^/]+)$/.exec(pathname);
  if (dm && !['new', 'requests', 'blocked'].includes(dm[1])) return { kind: 'dm', conversationId: decodeURIComponent(dm[1]) };
  return null;
}
