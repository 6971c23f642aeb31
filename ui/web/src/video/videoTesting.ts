// Stand-ins for the tests of the share and camera code: a store port kept in memory, a
// WebSocket that the test drives, the scripted command bridge, and a 2D canvas context that keeps
// count.
import { createScriptedTransport, type Script } from '../bridge/scripted';
import type { ParticipantVideo } from '../voice/voiceModel';
import { FrameSocket, type SocketLike } from './frameSocket';
import { IDLE_CAMERA, IDLE_SHARE, type CameraRemote, type CameraState, type ShareAudio, type ShareState } from './videoModel';
import type { VideoStorePort } from './videoStore';

export interface MemoryPort extends VideoStorePort {
  state: {
    share: ShareState;
    camera: CameraState;
    held: ShareAudio | null;
    cameraRemotes: Record<string, CameraRemote>;
    screenShares: Record<string, ParticipantVideo>;
  };
}

export function memoryPort(): MemoryPort {
  const state: MemoryPort['state'] = { share: IDLE_SHARE, camera: IDLE_CAMERA, held: null, cameraRemotes: {}, screenShares: {} };
  return {
    state,
    joined: () => true,
    joinSettled: async () => true,
    share: () => state.share,
    setShare: (s) => void (state.share = s),
    camera: () => state.camera,
    setCamera: (c) => void (state.camera = c),
    heldAudio: () => state.held,
    setHeldAudio: (a) => void (state.held = a),
    setCameraRemote: (identity, remote) => void (state.cameraRemotes = { ...state.cameraRemotes, [identity]: remote }),
    removeCameraRemote: (key) =>
      void (state.cameraRemotes = Object.fromEntries(Object.entries(state.cameraRemotes).filter(([, r]) => r.trackKey !== key))),
    setScreenShare: (identity, video) => void (state.screenShares = { ...state.screenShares, [identity]: video }),
    clearScreenShare: (key) =>
      void (state.screenShares = Object.fromEntries(
        Object.entries(state.screenShares).filter(([, v]) => !(v.kind === 'screenshare' && v.trackKey === key)),
      )),
  };
}

export class FakeSocket {
  binaryType = 'blob';
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  close() {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.({});
  }
  message(data: unknown) {
    this.onmessage?.({ data });
  }
  asSocket() {
    return this as unknown as SocketLike;
  }
}

/** The scripted transport as the video code's command bridge, with the names of the commands asked. */
export function scriptedBridge(script: Script) {
  const transport = createScriptedTransport(script);
  const invoke = (cmd: string, args?: Record<string, unknown>) => transport.invoke(cmd, args as Record<string, unknown>);
  const names = () => transport.calls.map((c) => c.cmd);
  return { invoke, calls: transport.calls, names };
}

/** A frame socket on fake sockets and the test's timers; `address` gives each answer in turn (the last repeats). */
export function fakeFrameSocket(address: () => Promise<string | null>, log: (...args: unknown[]) => void = () => {}) {
  const sockets: FakeSocket[] = [];
  const socket = new FrameSocket({
    address,
    connect: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s.asSocket();
    },
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as number),
    log,
  });
  return { socket, sockets };
}

/**
 * A canvas whose 2D context keeps count: the pixel buffers it made and the pictures put on it,
 * the last one kept. Without a context when asked (a page that has no 2D canvas).
 */
export function fake2dCanvas({ available = true } = {}) {
  const made: Array<{ width: number; height: number }> = [];
  let puts = 0;
  let last: ImageData | null = null;
  const context = {
    createImageData: (width: number, height: number) => {
      made.push({ width, height });
      return { width, height, data: new Uint8ClampedArray(width * height * 4) } as ImageData;
    },
    putImageData: (pixels: ImageData) => {
      puts += 1;
      last = pixels;
    },
  };
  const canvas = document.createElement('canvas');
  canvas.getContext = (() => (available ? context : null)) as unknown as typeof canvas.getContext;
  return { canvas, made: () => made, puts: () => puts, last: () => last };
}
