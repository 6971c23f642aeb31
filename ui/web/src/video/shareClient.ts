// The interface's one screen-share client and its frame socket, wired to the program.
import { Channel, invoke } from '../bridge/bridge';
import { appStore } from '../state/appStore';
import { findParticipant } from '../voice/voiceModel';
import { voiceController } from '../voice/voiceSession';
import { ShareClient, type EventClientDeps, type VideoEvent } from './eventClients';
import { FrameSocket } from './frameSocket';
import { videoStorePort } from './videoStore';

const log = (...args: unknown[]) => console.warn(...args);

export const videoClientDeps: EventClientDeps = {
  invoke: (cmd, args) => (invoke as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(cmd, args),
  channel: (onEvent) => new Channel<VideoEvent>(onEvent),
  port: videoStorePort(appStore, voiceController, (list, identity) => findParticipant(list as never, identity) !== -1),
  log,
};

export const frameSocket = new FrameSocket({
  address: async () => {
    const url = await invoke<string | null>('screenshare_ws_url');
    return typeof url === 'string' && url !== '' ? url : null;
  },
  connect: (url) => new WebSocket(url),
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  log,
});

export const shareClient = new ShareClient(videoClientDeps, frameSocket);

export const subscribeFrames = shareClient.subscribeFrames.bind(shareClient);
export const subscribeStats = shareClient.subscribeStats.bind(shareClient);
