// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { CameraClient, ShareClient, type VideoEvent } from './eventClients';
import { encodeFrame } from './frameFixture';
import { LOCAL_SHARE_TRACK_ID, type ShareState } from './videoModel';
import type { Script } from '../bridge/scripted';
import { fakeFrameSocket, memoryPort, scriptedBridge } from './videoTesting';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const URL = 'ws://127.0.0.1:4000/ws/screenshare/t0k';

function setup(answers: Script = {}) {
  const port = memoryPort();
  const bridge = scriptedBridge({
    subscribe_screen_share_events: null,
    subscribe_camera_events: null,
    play_sfx: null,
    ...answers,
  });
  const channels: Array<(e: VideoEvent) => void> = [];
  const closed: number[] = [];
  const logs: unknown[][] = [];
  const deps = {
    invoke: bridge.invoke,
    channel: (onEvent: (e: VideoEvent) => void) => {
      const id = channels.push(onEvent);
      return { id, close: () => void closed.push(id) };
    },
    port,
    log: (...args: unknown[]) => logs.push(args),
  };
  const { socket, sockets } = fakeFrameSocket(async () => URL, deps.log);
  const share = new ShareClient(deps, socket);
  const camera = new CameraClient(deps, share);
  const pings = () => bridge.calls.filter((c) => c.cmd === 'play_sfx' && (c.args as { sound?: string }).sound === 'ping').length;
  return { port, bridge, channels, closed, sockets, logs, share, camera, pings, emit: (e: VideoEvent) => channels.at(-1)!(e) };
}

describe('the share client', () => {
  it('subscribes once, then opens the frame socket', async () => {
    const t = setup();
    await Promise.all([t.share.ensureSubscribed(), t.share.ensureSubscribed()]);
    t.share.subscribeFrames('k', () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(t.bridge.names().filter((n) => n === 'subscribe_screen_share_events')).toHaveLength(1);
    expect(t.bridge.calls[0].args).toMatchObject({ onEvent: { id: 1 } });
    expect(t.closed).toEqual([]);
    expect(t.sockets.map((s) => s.url)).toEqual([URL]);
  });

  it('a failed subscription opens no socket and is asked again at the next use', async () => {
    const t = setup({ subscribe_screen_share_events: { sequence: [{ fail: 'engine busy' }, null] } });
    await t.share.ensureSubscribed();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.sockets).toHaveLength(0);
    expect(String(t.logs[0][0])).toContain('subscribe_screen_share_events failed');
    expect(t.closed).toEqual([1]);
    await t.share.ensureSubscribed();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.bridge.names().filter((n) => n === 'subscribe_screen_share_events')).toHaveLength(2);
    expect(t.sockets).toHaveLength(1);
    expect(t.closed).toEqual([1]);
  });

  const starting = (withAudio: boolean): ShareState => ({ kind: 'starting', startedAt: 5, withAudio });

  it.each([
    ['with sound asked and nothing held, the sound is pending', starting(true), [], { kind: 'pending' }],
    ['without sound, the sound is off', starting(false), [], { kind: 'off' }],
    ['a sound start held while starting is applied', starting(true), [{ type: 'local_audio_started' }], { kind: 'live' }],
    ['an unavailable sound held while starting is applied', starting(true), [{ type: 'local_audio_unavailable', message: 'no PipeWire' }], { kind: 'unavailable', reason: 'no PipeWire' }],
  ])('local_started: %s', async (_, before, earlier, audio) => {
    const t = setup();
    await t.share.ensureSubscribed();
    t.port.setShare(before);
    for (const e of earlier) t.emit(e);
    expect(t.port.state.share).toEqual(before);
    t.emit({ type: 'local_started', width: 1280, height: 720 });
    expect(t.port.state.share).toEqual({ kind: 'active', trackId: LOCAL_SHARE_TRACK_ID, dimensions: { width: 1280, height: 720 }, audio });
    expect(t.port.state.held).toBeNull();
    expect(t.pings()).toBe(1);
  });

  it('a share started without a starting state takes its sound flag from the start', async () => {
    const t = setup();
    await t.share.ensureSubscribed();
    t.share.noteStarting(true);
    t.emit({ type: 'local_started', width: 800, height: 600 });
    expect(t.port.state.share).toMatchObject({ kind: 'active', audio: { kind: 'pending' } });
  });

  it('sound events while active change the sound; while idle they are dropped', async () => {
    const t = setup();
    await t.share.ensureSubscribed();
    t.emit({ type: 'local_audio_started' });
    expect(t.port.state).toMatchObject({ share: { kind: 'idle' }, held: null });
    t.port.setShare(starting(true));
    t.emit({ type: 'local_started', width: 2, height: 2 });
    t.emit({ type: 'local_audio_started' });
    expect(t.port.state.share).toMatchObject({ audio: { kind: 'live' } });
    t.emit({ type: 'local_audio_unavailable', message: 'stopped' });
    expect(t.port.state.share).toMatchObject({ kind: 'active', audio: { kind: 'unavailable', reason: 'stopped' } });
  });

  it.each([
    ['local_stopped', { type: 'local_stopped' }, { kind: 'idle' }, 1],
    ['local_error, mapped', { type: 'local_error', message: 'xdg portal did not answer' }, { kind: 'failed', error: 'Screen share is unavailable — the desktop screen-sharing portal did not respond.' }, 0],
    ['local_error, unknown text as it is', { type: 'local_error', message: 'Screen sharing stopped: the capture source ended.' }, { kind: 'failed', error: 'Screen sharing stopped: the capture source ended.' }, 0],
    ['local_unsupported, as it is', { type: 'local_unsupported', message: 'UNSUPPORTED: no portal' }, { kind: 'failed', error: 'UNSUPPORTED: no portal' }, 0],
  ])('%s', async (_, event, share, pings) => {
    const t = setup();
    await t.share.ensureSubscribed();
    t.port.setShare(starting(true));
    t.emit({ type: 'local_audio_started' });
    t.emit(event);
    expect(t.port.state.share).toEqual(share);
    expect(t.port.state.held).toBeNull();
    expect(t.pings()).toBe(pings);
  });

  it('remote shares and cameras are placed by their source and removed by their key, each with a ping', async () => {
    const t = setup();
    await t.share.ensureSubscribed();
    t.emit({ type: 'remote_started', source: 'screen_share', identity: 'voice-u2:d2', track_key: 'k-screen', width: 1920, height: 1080 });
    t.emit({ type: 'remote_started', source: 'camera', identity: 'voice-u2:d2', track_key: 'k-cam', width: 640, height: 480 });
    expect(t.port.state.screenShares).toEqual({ 'voice-u2:d2': { kind: 'screenshare', trackKey: 'k-screen', width: 1920, height: 1080 } });
    expect(t.port.state.cameraRemotes).toEqual({ 'voice-u2:d2': { trackKey: 'k-cam', width: 640, height: 480 } });
    t.emit({ type: 'remote_stopped', track_key: 'k-cam' });
    expect(t.port.state.cameraRemotes).toEqual({});
    expect(Object.keys(t.port.state.screenShares)).toEqual(['voice-u2:d2']);
    t.emit({ type: 'remote_stopped', track_key: 'k-screen' });
    expect(t.port.state.screenShares).toEqual({});
    expect(t.pings()).toBe(4);
  });

  it('a remote track that stops leaves no stats behind', async () => {
    const t = setup();
    await t.share.ensureSubscribed();
    await vi.advanceTimersByTimeAsync(0);
    t.sockets[0].message(encodeFrame({ trackKey: 'k-screen', width: 4, height: 2 }));
    expect(t.share.socket.stats.stats('k-screen')).not.toBeNull();
    t.emit({ type: 'remote_stopped', track_key: 'k-screen' });
    expect(t.share.socket.stats.stats('k-screen')).toBeNull();
  });

  it('a remote start without identity or key is logged and changes nothing', async () => {
    const t = setup();
    await t.share.ensureSubscribed();
    t.emit({ type: 'remote_started', source: 'camera', track_key: 'k' });
    expect(t.port.state.cameraRemotes).toEqual({});
    expect(t.pings()).toBe(0);
    expect(t.logs).toHaveLength(1);
  });

  it('a failed ping is logged', async () => {
    const t = setup({ play_sfx: { fail: 'no sound' } });
    await t.share.ensureSubscribed();
    t.emit({ type: 'local_stopped' });
    await vi.advanceTimersByTimeAsync(0);
    expect(String(t.logs[0][0])).toContain('play_sfx failed');
  });

  it('teardown drops the handler, closes the socket without reconnecting and forgets the stats', async () => {
    const t = setup();
    await t.share.ensureSubscribed();
    await vi.advanceTimersByTimeAsync(0);
    const oldChannel = t.channels[0];
    t.share.teardown();
    expect(t.sockets[0].closed).toBe(true);
    expect(t.closed).toEqual([1]);
    oldChannel({ type: 'remote_started', source: 'camera', identity: 'voice-u2', track_key: 'k', width: 1, height: 1 });
    expect(t.port.state.cameraRemotes).toEqual({});
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.sockets).toHaveLength(1);
    // The next use subscribes again with a new channel.
    await t.share.ensureSubscribed();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.channels).toHaveLength(2);
    expect(t.sockets).toHaveLength(2);
  });
});

describe('the camera client', () => {
  it('subscribes once and turns its events into the camera state', async () => {
    const t = setup();
    await Promise.all([t.camera.ensureSubscribed(), t.camera.ensureSubscribed()]);
    expect(t.bridge.names()).toEqual(['subscribe_camera_events']);
    t.port.setCamera({ kind: 'starting', startedAt: 1 });
    t.emit({ type: 'local_started', width: 640, height: 480 });
    expect(t.port.state.camera).toEqual({ kind: 'active', deviceId: 'camera', dimensions: { width: 640, height: 480 } });
    t.emit({ type: 'local_error', message: 'VIDIOC_STREAMON: Device or resource busy' });
    expect(t.port.state.camera).toEqual({ kind: 'failed', error: 'The camera is in use by another app. Close it and try again.' });
    t.emit({ type: 'local_stopped' });
    expect(t.port.state.camera).toEqual({ kind: 'idle' });
    expect(t.pings()).toBe(0);
  });

  it('its frames come on the share client socket', async () => {
    const t = setup();
    t.camera.subscribeFrames('__local_camera_preview__', () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(t.bridge.names().sort()).toEqual(['subscribe_camera_events', 'subscribe_screen_share_events']);
    expect(t.sockets).toHaveLength(1);
  });
});
