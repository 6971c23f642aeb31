// The share and camera clients. The share client subscribes to the program's share events
// before its first use and then opens the frame socket; its events become the share
// sub-state, the others' screen shares and cameras, and the "ping" sound. The camera client
// subscribes to the camera events, which become the camera sub-state; camera frames come on
// the share client's socket, the one frame socket of the interface.
import { cameraErrorText, shareErrorText } from './videoErrors';
import { LOCAL_SHARE_TRACK_ID, type ShareAudio } from './videoModel';
import type { VideoStorePort } from './videoStore';
import type { FrameListener, FrameSocket } from './frameSocket';
import type { StatsListener } from './trackStats';

export type VideoEvent = { type?: unknown; [k: string]: unknown };

export interface EventClientDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** A program channel whose messages go to `onEvent`, until it is closed. */
  channel(onEvent: (e: VideoEvent) => void): { close(): void };
  port: VideoStorePort;
  log(...args: unknown[]): void;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const dim = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

/**
 * Subscribes once to an event channel: the subscription is asked before the first use, a
 * failed one is asked again at the next use, and a dropped one ignores what still arrives.
 */
export class EventSubscription {
  #subscribed: Promise<boolean> | null = null;
  #channel: { close(): void } | null = null;
  #generation = 0;

  constructor(
    private readonly command: 'subscribe_screen_share_events' | 'subscribe_camera_events',
    private readonly deps: EventClientDeps,
    private readonly onEvent: (e: VideoEvent) => void,
  ) {}

  ensure(): Promise<boolean> {
    if (this.#subscribed) return this.#subscribed;
    const generation = this.#generation;
    const channel = this.deps.channel((e) => {
      if (generation === this.#generation && e && typeof e === 'object') this.onEvent(e);
    });
    this.#channel = channel;
    this.#subscribed = this.deps.invoke(this.command, { onEvent: channel }).then(
      () => generation === this.#generation,
      (e) => {
        this.deps.log(`[video] ${this.command} failed:`, e);
        // The program holds no subscription on this channel: nothing will come on it.
        channel.close();
        if (generation === this.#generation) {
          this.#subscribed = null;
          this.#channel = null;
        }
        return false;
      },
    );
    return this.#subscribed;
  }

  /** Drops the channel and its handler; the next use subscribes again. */
  drop(): void {
    this.#generation += 1;
    this.#subscribed = null;
    this.#channel?.close();
    this.#channel = null;
  }
}

export class ShareClient {
  readonly subscription: EventSubscription;
  /** Whether the share being started asked for sound; read when the program says it started. */
  #withAudio = false;

  constructor(
    private readonly deps: EventClientDeps,
    readonly socket: FrameSocket,
  ) {
    this.subscription = new EventSubscription('subscribe_screen_share_events', deps, (e) => this.handleEvent(e));
  }

  /** Subscribes once, then opens the frame socket. */
  async ensureSubscribed(): Promise<void> {
    if (await this.subscription.ensure()) this.socket.open();
  }

  subscribeFrames(trackKey: string, listener: FrameListener): () => void {
    void this.ensureSubscribed();
    return this.socket.subscribeFrames(trackKey, listener);
  }

  subscribeStats(trackKey: string, listener: StatsListener): () => void {
    void this.ensureSubscribed();
    return this.socket.subscribeStats(trackKey, listener);
  }

  /** A share is about to start, with or without its sound. */
  noteStarting(withAudio: boolean): void {
    this.#withAudio = withAudio;
  }

  /** Sign-out: the handler is dropped, the socket closed and every track record cleared. */
  teardown(): void {
    this.subscription.drop();
    this.socket.close();
    this.#withAudio = false;
  }

  handleEvent(e: VideoEvent): void {
    const { port } = this.deps;
    switch (e.type) {
      case 'local_started': {
        const before = port.share();
        const withAudio = before.kind === 'starting' ? before.withAudio : this.#withAudio;
        const held = port.heldAudio();
        port.setHeldAudio(null);
        port.setShare({
          kind: 'active',
          trackId: LOCAL_SHARE_TRACK_ID,
          dimensions: { width: dim(e.width), height: dim(e.height) },
          audio: held ?? (withAudio ? { kind: 'pending' } : { kind: 'off' }),
        });
        return this.#ping();
      }
      case 'local_stopped':
        port.setHeldAudio(null);
        port.setShare({ kind: 'idle' });
        return this.#ping();
      case 'local_error':
        port.setHeldAudio(null);
        return port.setShare({ kind: 'failed', error: shareErrorText(str(e.message)) });
      case 'local_unsupported':
        port.setHeldAudio(null);
        return port.setShare({ kind: 'failed', error: str(e.message) });
      case 'local_audio_started':
        return this.#audio({ kind: 'live' });
      case 'local_audio_unavailable':
        return this.#audio({ kind: 'unavailable', reason: str(e.message) });
      case 'remote_started': {
        const identity = str(e.identity);
        const trackKey = str(e.track_key);
        if (!identity || !trackKey) return this.deps.log('[video] remote_started without identity or track key:', e);
        const size = { width: dim(e.width), height: dim(e.height) };
        if (e.source === 'camera') port.setCameraRemote(identity, { trackKey, ...size });
        else port.setScreenShare(identity, { kind: 'screenshare', trackKey, ...size });
        return this.#ping();
      }
      case 'remote_stopped': {
        const trackKey = str(e.track_key);
        if (!trackKey) return;
        port.clearScreenShare(trackKey);
        port.removeCameraRemote(trackKey);
        this.socket.forget(trackKey);
        return this.#ping();
      }
      default:
        return;
    }
  }

  // A sound event while the share is still starting waits for it to become active.
  #audio(audio: ShareAudio) {
    const { port } = this.deps;
    const share = port.share();
    if (share.kind === 'active') port.setShare({ ...share, audio });
    else if (share.kind === 'starting') port.setHeldAudio(audio);
  }

  #ping() {
    this.deps.invoke('play_sfx', { sound: 'ping' }).catch((e) => this.deps.log('[video] play_sfx failed:', e));
  }
}

/** The device id the camera sub-state names while the own camera is on. */
export const ACTIVE_CAMERA_DEVICE = 'camera';

export class CameraClient {
  readonly subscription: EventSubscription;

  constructor(
    private readonly deps: EventClientDeps,
    private readonly frames: ShareClient,
  ) {
    this.subscription = new EventSubscription('subscribe_camera_events', deps, (e) => this.handleEvent(e));
  }

  async ensureSubscribed(): Promise<void> {
    await this.subscription.ensure();
  }

  subscribeFrames(trackKey: string, listener: FrameListener): () => void {
    void this.ensureSubscribed();
    return this.frames.subscribeFrames(trackKey, listener);
  }

  subscribeStats(trackKey: string, listener: StatsListener): () => void {
    void this.ensureSubscribed();
    return this.frames.subscribeStats(trackKey, listener);
  }

  teardown(): void {
    this.subscription.drop();
  }

  handleEvent(e: VideoEvent): void {
    const { port } = this.deps;
    switch (e.type) {
      case 'local_started':
        return port.setCamera({ kind: 'active', deviceId: ACTIVE_CAMERA_DEVICE, dimensions: { width: dim(e.width), height: dim(e.height) } });
      case 'local_stopped':
        return port.setCamera({ kind: 'idle' });
      case 'local_error':
        return port.setCamera({ kind: 'failed', error: cameraErrorText(str(e.message)) });
      default:
        return;
    }
  }
}
