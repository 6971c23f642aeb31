// Warming up a voice room's connection ahead of a join (a highlighted voice channel, a
// ringing call): at most one warm-up per channel in flight, and none again within 2 s.
import { invoke } from '../bridge/bridge';

export const WARM_UP_SPACING_MS = 2_000;

export function voiceWarmer(prepare: (channelId: string, userId: string, displayName: string) => Promise<unknown>, now: () => number) {
  const inFlight = new Set<string>();
  const lastAt = new Map<string, number>();
  return (channelId: string, userId: string, displayName: string): boolean => {
    const at = now();
    const last = lastAt.get(channelId);
    if (inFlight.has(channelId) || (last !== undefined && at - last < WARM_UP_SPACING_MS)) return false;
    inFlight.add(channelId);
    lastAt.set(channelId, at);
    void prepare(channelId, userId, displayName)
      .catch((e) => console.warn('[voice] prepare_voice_connection failed:', e))
      .finally(() => inFlight.delete(channelId));
    return true;
  };
}

export const warmUpVoice = voiceWarmer(
  (channelId, userId, displayName) => invoke('prepare_voice_connection', { channelId, userId, displayName }),
  () => Date.now(),
);
