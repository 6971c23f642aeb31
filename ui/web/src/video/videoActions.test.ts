import { describe, expect, it, vi } from 'vitest';

import { createVideoActions } from './videoActions';
import type { CameraState, ShareState, VideoLimits } from './videoModel';
import type { Script } from '../bridge/scripted';
import { memoryPort, scriptedBridge } from './videoTesting';

const LIMITS: VideoLimits = { shareMaxFps: 60, shareMaxHeight: 720, cameraMaxHeight: 360, shareAudio: true };

function setup(answers: Script = {}, limits: VideoLimits = LIMITS) {
  const port = memoryPort();
  const bridge = scriptedBridge({
    stop_screen_share: null,
    cancel_screen_share_picker: null,
    start_screen_share: null,
    enumerate_screen_sources: { displays: [], windows: [] },
    stop_camera: null,
    start_camera: null,
    list_video_devices: { cameras: [] },
    set_screen_share_max_height: null,
    set_camera_max_height: null,
    start_camera_preview: null,
    stop_camera_preview: null,
    ...answers,
  });
  const logs: unknown[][] = [];
  const saved: unknown[] = [];
  const starting: boolean[] = [];
  const actions = createVideoActions({
    invoke: bridge.invoke,
    port,
    limits: () => limits,
    savePreferences: async (change) => void saved.push(change),
    ensureShareEvents: async () => {},
    ensureCameraEvents: async () => {},
    noteShareStarting: (withAudio) => void starting.push(withAudio),
    now: () => 42,
    log: (...args) => logs.push(args),
  });
  return { port, bridge, logs, saved, starting, actions };
}

const display = { id: 'd1', name: 'Screen 1', width: 1920, height: 1080 };
const active: ShareState = { kind: 'active', trackId: 't', dimensions: { width: 1, height: 1 }, audio: { kind: 'off' } };

describe('the share toggle', () => {
  it.each<[string, ShareState, Script, string[], ShareState]>([
    ['active: stops, and the stop event resets it', active, {}, ['stop_screen_share'], active],
    ['picking: cancels the picker, then idle', { kind: 'picking', sources: { displays: [display], windows: [] } }, {}, ['cancel_screen_share_picker'], { kind: 'idle' }],
    ['picking, the cancel failing: still idle', { kind: 'picking', sources: { displays: [display], windows: [] } }, { cancel_screen_share_picker: { fail: 'x' } }, ['cancel_screen_share_picker'], { kind: 'idle' }],
    ['enumerating: nothing', { kind: 'enumerating' }, {}, [], { kind: 'enumerating' }],
    ['starting: stops, then idle', { kind: 'starting', startedAt: 1, withAudio: false }, {}, ['stop_screen_share'], { kind: 'idle' }],
    ['failed: stops, then idle', { kind: 'failed', error: 'e' }, {}, ['stop_screen_share'], { kind: 'idle' }],
    ['failed, the stop failing: still idle', { kind: 'failed', error: 'e' }, { stop_screen_share: { fail: 'x' } }, ['stop_screen_share'], { kind: 'idle' }],
    [
      'idle with sources: the picker opens',
      { kind: 'idle' },
      { enumerate_screen_sources: { displays: [display], windows: [{ id: 'w1', title: 'Editor', app_name: 'code' }] } },
      ['enumerate_screen_sources'],
      { kind: 'picking', sources: { displays: [display], windows: [{ id: 'w1', title: 'Editor', app_name: 'code' }] } },
    ],
    [
      'idle, the listing failing: failed with the mapped text',
      { kind: 'idle' },
      { enumerate_screen_sources: { fail: 'portal: no reply' } },
      ['enumerate_screen_sources'],
      { kind: 'failed', error: 'Screen share is unavailable — the desktop screen-sharing portal did not respond.' },
    ],
  ])('%s', async (_, before, answers, commands, after) => {
    const t = setup(answers);
    t.port.setShare(before);
    await t.actions.toggleScreenShare();
    expect(t.bridge.names()).toEqual(commands);
    expect(t.port.state.share).toEqual(after);
    const failing = Object.values(answers).some((a) => typeof a === 'object' && a !== null && 'fail' in a);
    expect(t.logs.length > 0).toBe(failing);
  });

  it('idle with no source starts without a selection, with the sound preference and the limits, and no picker', async () => {
    const t = setup();
    const seen: ShareState[] = [];
    const setShare = t.port.setShare;
    t.port.setShare = (s) => (seen.push(s), setShare(s));
    await t.actions.toggleScreenShare();
    expect(t.bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['enumerate_screen_sources', undefined],
      ['start_screen_share', { selection: null, maxFramerate: 60, withAudio: true, maxHeight: 720 }],
    ]);
    expect(seen.map((s) => s.kind)).toEqual(['enumerating', 'starting']);
    expect(t.port.state.share).toEqual({ kind: 'starting', startedAt: 42, withAudio: true });
    expect(t.starting).toEqual([true]);
  });

  it('a start that fails sets failed with the mapped text; one stopped meanwhile stays idle', async () => {
    const t = setup({ start_screen_share: { fail: 'Screen share helper not found (set VENLOX_CAPTURE_BIN)' } });
    await t.actions.toggleScreenShare();
    expect(t.port.state.share).toEqual({ kind: 'failed', error: 'Screen share helper is missing. Reinstall Venlox to restore it.' });

    let reject: (e: Error) => void = () => {};
    const u = setup({ start_screen_share: () => new Promise((_, r) => (reject = r)) });
    const pressed = u.actions.toggleScreenShare();
    await vi.waitFor(() => expect(u.port.state.share.kind).toBe('starting'));
    await u.actions.toggleScreenShare();
    expect(u.port.state.share).toEqual({ kind: 'idle' });
    reject(new Error('superseded'));
    await pressed;
    expect(u.port.state.share).toEqual({ kind: 'idle' });
  });

  it('an early-exiting helper shows its own sentence on this desktop, and the next press recovers', async () => {
    const text = 'Screen capture could not start (helper exited). Check screen-capture permission and try again.';
    document.documentElement.dataset.platform = 'linux';
    const t = setup({ start_screen_share: { fail: text } });
    await t.actions.toggleScreenShare();
    expect(t.port.state.share).toEqual({ kind: 'failed', error: text });
    await t.actions.toggleScreenShare();
    expect(t.port.state.share).toEqual({ kind: 'idle' });
    await t.actions.toggleScreenShare();
    expect(t.bridge.names()).toEqual(['enumerate_screen_sources', 'start_screen_share', 'stop_screen_share', 'enumerate_screen_sources', 'start_screen_share']);
    delete document.documentElement.dataset.platform;
  });

  it('outside a voice session nothing is asked', async () => {
    const t = setup();
    t.port.joined = () => false;
    t.port.joinSettled = async () => false;
    await t.actions.toggleScreenShare();
    await t.actions.toggleCamera();
    expect(t.bridge.names()).toEqual([]);
  });

  it.each<[string, boolean, string[]]>([
    ['a press while the join is answered is carried out once it is joined', true, ['enumerate_screen_sources', 'start_screen_share']],
    ['a press while a join that then fails is answered asks nothing', false, []],
  ])('%s', async (_name, joins, asked) => {
    const t = setup();
    let joined = false;
    let settle: (joined: boolean) => void = () => {};
    t.port.joined = () => joined;
    t.port.joinSettled = () => new Promise((done) => (settle = done));
    const pressed = t.actions.toggleScreenShare();
    // Pressed again while the first press waits: one share, not two.
    const again = t.actions.toggleScreenShare();
    await again;
    expect(t.bridge.names()).toEqual([]);
    joined = joins;
    settle(joins);
    await pressed;
    expect(t.bridge.names()).toEqual(asked);
  });
});

describe('the share picker', () => {
  it('picking a source starts it with its sound choice; cancelling closes the picker', async () => {
    const t = setup();
    t.port.setShare({ kind: 'picking', sources: { displays: [display], windows: [] } });
    await t.actions.pickShareSource({ kind: 'window', id: 'w9' }, false);
    expect(t.bridge.calls).toEqual([{ cmd: 'start_screen_share', args: { selection: { kind: 'window', id: 'w9' }, maxFramerate: 60, withAudio: false, maxHeight: 720 } }]);
    expect(t.port.state.share).toEqual({ kind: 'starting', startedAt: 42, withAudio: false });

    const u = setup();
    u.port.setShare({ kind: 'picking', sources: { displays: [display], windows: [] } });
    await u.actions.cancelSharePicker();
    expect(u.bridge.names()).toEqual(['cancel_screen_share_picker']);
    expect(u.port.state.share).toEqual({ kind: 'idle' });
  });

  it('a pick or cancel with no picker open does nothing', async () => {
    const t = setup();
    await t.actions.pickShareSource({ kind: 'display', id: 'd1' }, true);
    await t.actions.cancelSharePicker();
    expect(t.bridge.names()).toEqual([]);
    expect(t.port.state.share).toEqual({ kind: 'idle' });
  });
});

describe('the camera toggle', () => {
  const two = { cameras: [{ id: '/dev/video0', name: 'Fake HD Camera' }, { id: '/dev/video2', name: 'Fake USB Camera' }] };
  const on: CameraState = { kind: 'active', deviceId: 'camera', dimensions: { width: 640, height: 480 } };

  it.each<[string, CameraState, Script, Array<[string, unknown]>, CameraState]>([
    ['active: stops', on, {}, [['stop_camera', undefined]], on],
    ['picking: idle, nothing asked', { kind: 'picking', cameras: two.cameras }, {}, [], { kind: 'idle' }],
    ['enumerating: nothing', { kind: 'enumerating' }, {}, [], { kind: 'enumerating' }],
    ['starting: stops, then idle', { kind: 'starting', startedAt: 1 }, {}, [['stop_camera', undefined]], { kind: 'idle' }],
    ['failed: stops, then idle', { kind: 'failed', error: 'e' }, { stop_camera: { fail: 'x' } }, [['stop_camera', undefined]], { kind: 'idle' }],
    ['idle, no camera: failed', { kind: 'idle' }, {}, [['list_video_devices', undefined]], { kind: 'failed', error: 'No webcam was found.' }],
    [
      'idle, one camera: starts it with the height limit',
      { kind: 'idle' },
      { list_video_devices: { cameras: [two.cameras[1]] } },
      [['list_video_devices', undefined], ['start_camera', { deviceId: '/dev/video2', maxHeight: 360 }]],
      { kind: 'starting', startedAt: 42 },
    ],
    ['idle, two cameras: the picker opens', { kind: 'idle' }, { list_video_devices: two }, [['list_video_devices', undefined]], { kind: 'picking', cameras: two.cameras }],
    [
      'idle, the listing failing: the mapped text',
      { kind: 'idle' },
      { list_video_devices: { fail: 'Camera access: permission denied' } },
      [['list_video_devices', undefined]],
      { kind: 'failed', error: 'Camera access is blocked. Grant Venlox camera permission, then try again.' },
    ],
    [
      'idle, the start failing: the mapped text',
      { kind: 'idle' },
      { list_video_devices: { cameras: [two.cameras[0]] }, start_camera: { fail: 'Device or resource busy' } },
      [['list_video_devices', undefined], ['start_camera', { deviceId: '/dev/video0', maxHeight: 360 }]],
      { kind: 'failed', error: 'The camera is in use by another app. Close it and try again.' },
    ],
  ])('%s', async (_, before, answers, calls, after) => {
    const t = setup(answers);
    t.port.setCamera(before);
    await t.actions.toggleCamera();
    expect(t.bridge.calls.map((c) => [c.cmd, c.args])).toEqual(calls);
    expect(t.port.state.camera).toEqual(after);
  });

  it('picking a camera starts it; cancelling the picker asks nothing', async () => {
    const t = setup();
    t.port.setCamera({ kind: 'picking', cameras: two.cameras });
    await t.actions.pickCamera('/dev/video2');
    expect(t.bridge.calls).toEqual([{ cmd: 'start_camera', args: { deviceId: '/dev/video2', maxHeight: 360 } }]);
    t.port.setCamera({ kind: 'picking', cameras: two.cameras });
    t.actions.cancelCameraPicker();
    expect(t.port.state.camera).toEqual({ kind: 'idle' });
    expect(t.bridge.calls).toHaveLength(1);
  });
});

describe('the resolution pickers and the camera preview', () => {
  it('choosing a height saves the preference and sends it; a failed send is logged', async () => {
    const t = setup({ set_camera_max_height: { fail: 'not in a call' } });
    await t.actions.chooseShareMaxHeight(0);
    await t.actions.chooseCameraMaxHeight(720);
    expect(t.saved).toEqual([{ screen_share_max_height: 0 }, { camera_max_height: 720 }]);
    expect(t.bridge.calls).toEqual([
      { cmd: 'set_screen_share_max_height', args: { maxHeight: 0 } },
      { cmd: 'set_camera_max_height', args: { maxHeight: 720 } },
    ]);
    expect(t.logs).toHaveLength(1);
  });

  it('the preview starts and stops; a failed start answers its mapped text', async () => {
    const t = setup();
    expect(await t.actions.startCameraPreview('/dev/video0')).toBeNull();
    await t.actions.stopCameraPreview();
    expect(t.bridge.calls).toEqual([
      { cmd: 'start_camera_preview', args: { deviceId: '/dev/video0' } },
      { cmd: 'stop_camera_preview', args: undefined },
    ]);
    const u = setup({ start_camera_preview: { fail: 'Camera preview failed: Device Busy' } });
    expect(await u.actions.startCameraPreview('/dev/video0')).toBe('The camera is in use by another app. Close it and try again.');
  });
});
