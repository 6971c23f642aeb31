import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../auth/screenTesting';
import { settleAll, signIn } from '../groups/pageTesting';
import StatusBar from '../layout/StatusBar';
import VoiceChannel from '../pages/lazy/VoiceChannel';
import { appStore } from '../state/appStore';
import { cameraClient } from '../video/cameraClient';
import { shareClient } from '../video/shareClient';
import type { CameraState, ShareState } from '../video/videoModel';
import { sessionVideo } from './VideoControls';
import { VoiceBar, VoicePanel } from './VoicePanel';
import { startVoiceSession, voiceController } from './voiceSession';
import { voiceChannelCommands, voicePageSuite } from './voiceTesting';

beforeAll(() => {
  prepareDom();
  // The controller's state reaches the store the stage reads from.
  startVoiceSession(() => null);
});

const suite = voicePageSuite();
const { send } = suite;
afterEach(() => vi.restoreAllMocks());

const SOURCES = {
  displays: [{ id: 'd1', name: 'Built-in screen', width: 1920, height: 1080 }],
  windows: [
    { id: 'w1', title: 'Notes', app_name: 'Editor' },
    { id: 'w2', title: '', app_name: '' },
  ],
};

const Stage = () => (
  <>
    <VoiceChannel title="Voice" />
    <VoiceBar />
    <VoicePanel />
    <StatusBar />
  </>
);

/** The channel page joined, with `extra` commands and preferences. */
async function joined(extra: Record<string, unknown> = {}, preferences: Record<string, unknown> = {}) {
  signIn('u1');
  const page = await suite.mount(Stage, '/groups/$groupId/voice/$channelId', '/groups/g1/voice/c1', {
    ...voiceChannelCommands(preferences),
    save_preferences: null,
    subscribe_screen_share_events: null,
    subscribe_camera_events: null,
    screenshare_ws_url: null,
    set_video_wants: null,
    play_sfx: null,
    publish_voice_presence: null,
    tray_set_voice_state: null,
    ...extra,
  });
  await settleAll();
  await click(buttonNamed(host(), 'Join Voice'));
  await settleAll();
  expect(appStore.voiceState.kind).toBe('joined');
  return page;
}
const host = () => suite.page.host;
const titled = (root: ParentNode, title: string) => [...root.querySelectorAll<HTMLButtonElement>('button')].filter((b) => b.title === title);
const tray = () => host().querySelector('.voice-tray')!;
const bar = () => host().querySelector('[data-testid="voice-bar"]')!;
const panel = () => host().querySelector('[data-testid="voice-panel"]')!;
const setShare = (share: ShareState) => act(() => appStore.voiceSetShare(share));
const setCamera = (camera: CameraState) => act(() => appStore.voiceSetCamera(camera));
const ACTIVE_SHARE: ShareState = { kind: 'active', trackId: 'local', dimensions: { width: 1920, height: 1080 }, audio: { kind: 'pending' } };

describe('the share and camera buttons', () => {
  it.each([
    [{ kind: 'idle' }, 'Share screen', 'Share screen', 'Go live (share screen)', false, 'false'],
    [{ kind: 'enumerating' }, 'Cancel (recover)', 'Cancel (recover)', 'Cancel (recover)', true, 'true'],
    [{ kind: 'picking', sources: SOURCES }, 'Cancel', 'Cancel screen share picker', 'Cancel', true, 'false'],
    [{ kind: 'starting', startedAt: 1, withAudio: false }, 'Cancel (recover)', 'Cancel (recover)', 'Cancel (recover)', true, 'true'],
    [ACTIVE_SHARE, 'Stop screen share', 'Stop screen share', 'Stop screen share', true, 'false'],
    [{ kind: 'failed', error: 'x' }, 'Cancel (recover)', 'Cancel (recover)', 'Cancel (recover)', true, 'false'],
  ] as Array<[ShareState, string, string, string, boolean, string]>)('share %j: tray "%s" ("%s"), bar "%s", danger %s, busy %s', async (share, title, label, barTitle, danger, busy) => {
    await joined();
    await setShare(share);
    const [inTray] = titled(tray(), title);
    expect(inTray?.getAttribute('aria-label')).toBe(label);
    const [inBar] = titled(bar(), barTitle);
    expect(inBar).toBeTruthy();
    expect(inBar.classList.contains('danger')).toBe(danger);
    expect(inBar.getAttribute('aria-busy')).toBe(busy);
    // The sidebar panel words it as the tray does.
    expect(titled(panel(), title)).toHaveLength(1);
  });

  it.each([
    [{ kind: 'idle' }, 'Turn on camera', 'Turn on camera', false, 'false'],
    [{ kind: 'enumerating' }, 'Cancel (recover)', 'Cancel (recover)', true, 'true'],
    [{ kind: 'picking', cameras: [] }, 'Cancel', 'Cancel camera picker', true, 'false'],
    [{ kind: 'starting', startedAt: 1 }, 'Cancel (recover)', 'Cancel (recover)', true, 'true'],
    [{ kind: 'active', deviceId: 'camera', dimensions: { width: 640, height: 480 } }, 'Turn off camera', 'Turn off camera', false, 'false'],
    [{ kind: 'failed', error: 'x' }, 'Cancel (recover)', 'Cancel (recover)', true, 'false'],
  ] as Array<[CameraState, string, string, boolean, string]>)('camera %j: "%s" ("%s"), bar danger %s, busy %s', async (camera, title, label, danger, busy) => {
    await joined();
    await setCamera(camera);
    expect(titled(tray(), title)[0]?.getAttribute('aria-label')).toBe(label);
    const [inBar] = titled(bar(), title);
    expect(inBar.classList.contains('danger')).toBe(danger);
    expect(inBar.getAttribute('aria-busy')).toBe(busy);
  });

  it('shows the share sound in the bar only while sharing with sound, and who else shares', async () => {
    await joined();
    await setShare({ ...ACTIVE_SHARE, audio: { kind: 'off' } } as ShareState);
    expect(bar().querySelector('[data-testid="share-sound"]')).toBeNull();
    await setShare({ ...ACTIVE_SHARE, audio: { kind: 'unavailable', reason: 'no monitor' } } as ShareState);
    expect(bar().querySelector('[data-testid="share-sound"]')!.textContent).toBe('Sound not shared: no monitor');
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    await send({ type: 'participant_joined', identity: 'voice-u3:d', name: 'carol', is_muted: false });
    act(() => voiceController.setScreenShare('voice-u2:d', { kind: 'screenshare', trackKey: 'k2', width: 1280, height: 720 }));
    expect(bar().textContent).toContain('bob is sharing their screen');
    act(() => voiceController.setScreenShare('voice-u3:d', { kind: 'screenshare', trackKey: 'k3', width: 1280, height: 720 }));
    expect(bar().textContent).toContain('2 people are sharing their screens');
    expect(bar().querySelector('.voice-bar-sharing')!.getAttribute('title')).toBe('bob, carol');
  });
});

describe('the status bar', () => {
  it.each([
    ['share', () => setShare({ kind: 'failed', error: 'Screen capture could not start (helper exited).' }), 'stop_screen_share'],
    ['camera', () => setCamera({ kind: 'failed', error: 'The camera could not start.' }), 'stop_camera'],
  ] as const)('shows a failed %s until dismissed, which stops it and makes it idle again', async (kind, fail, stop) => {
    await joined({ stop_screen_share: null, stop_camera: null });
    const bar = () => host().querySelector('[data-testid="status-bar"]')!;
    expect(bar().querySelector(`[data-testid="${kind}-error"]`)).toBeNull();
    await fail();
    const item = bar().querySelector(`[data-testid="${kind}-error"]`)!;
    expect(item.textContent).toBe(kind === 'share' ? 'Screen capture could not start (helper exited).' : 'The camera could not start.');
    await click(item.querySelector('button[aria-label="Dismiss"]'));
    await settleAll();
    expect(callsOf(suite.page.transport, stop)).toHaveLength(1);
    expect(sessionVideo()[kind].kind).toBe('idle');
    expect(bar().querySelector(`[data-testid="${kind}-error"]`)).toBeNull();
  });
});

describe('the source picker', () => {
  it('lists displays and windows with their counts, follows the sound default and starts the picked source', async () => {
    await joined({ enumerate_screen_sources: SOURCES, start_screen_share: null }, { screen_share_audio: true });
    await click(titled(tray(), 'Share screen')[0]);
    await settleAll();
    const picker = host().querySelector('[data-testid="share-picker"]')!;
    expect(picker.querySelector('h2')!.textContent).toBe('Share screen');
    expect([...picker.querySelectorAll('[role="tab"]')].map((t) => [t.textContent, t.getAttribute('aria-selected')])).toEqual([
      ['Displays [1]', 'true'],
      ['Windows [2]', 'false'],
    ]);
    expect([...picker.querySelectorAll('[data-testid="picker-card"]')].map((c) => c.textContent)).toEqual(['Built-in screen1920 × 1080']);
    const sound = picker.querySelector<HTMLInputElement>('input[role="switch"]')!;
    expect(sound.checked).toBe(true);
    expect(picker.textContent).toContain('Shares everything your computer is playing. The call itself is never included.');
    await click(sound);
    expect(sound.checked).toBe(false);
    expect(picker.textContent).not.toContain('The call itself is never included.');
    await click(picker.querySelectorAll('[role="tab"]')[1]);
    expect([...picker.querySelectorAll('[data-testid="picker-card"]')].map((c) => c.textContent)).toEqual(['NotesEditor', 'Untitled window']);
    expect(buttonNamed(picker, 'Cancel')!.getAttribute('aria-label')).toBe('Cancel screen share');
    await click(picker.querySelector('[data-testid="picker-card"]'));
    await settleAll();
    expect(callsOf(suite.page.transport, 'start_screen_share')).toEqual([{ selection: { kind: 'window', id: 'w1' }, maxFramerate: 30, withAudio: false, maxHeight: 1080 }]);
    expect(host().querySelector('[data-testid="share-picker"]')).toBeNull();
  });

  it('says when a tab is empty, and Cancel or Escape closes it', async () => {
    await joined({ enumerate_screen_sources: { displays: [], windows: [{ id: 'w1', title: 'Notes', app_name: 'Notes' }] }, cancel_screen_share_picker: null });
    await click(titled(tray(), 'Share screen')[0]);
    await settleAll();
    expect(host().querySelector('[data-testid="share-picker"]')!.textContent).toContain('No displays available.');
    await click(buttonNamed(host().querySelector('[data-testid="share-picker"]')!, 'Cancel'));
    await settleAll();
    expect(host().querySelector('[data-testid="share-picker"]')).toBeNull();
    expect(titled(tray(), 'Share screen')).toHaveLength(1);
    await click(titled(tray(), 'Share screen')[0]);
    await settleAll();
    await click(host().querySelectorAll('[data-testid="share-picker"] [role="tab"]')[1]);
    expect(host().querySelector('[data-testid="share-picker"]')!.textContent).not.toContain('No windows available.');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
    await settleAll();
    expect(host().querySelector('[data-testid="share-picker"]')).toBeNull();
    expect(callsOf(suite.page.transport, 'cancel_screen_share_picker')).toHaveLength(2);
  });

  it('offers several cameras under "Choose a camera" and starts the picked one', async () => {
    const cameras = { cameras: [{ id: '/dev/video0', name: 'Fake HD Camera' }, { id: '/dev/video2', name: 'Fake USB Camera' }] };
    await joined({ list_video_devices: cameras, start_camera: null }, { camera_max_height: 360 });
    await click(titled(tray(), 'Turn on camera')[0]);
    await settleAll();
    let picker = host().querySelector('[data-testid="camera-picker"]')!;
    expect(picker.querySelector('h2')!.textContent).toBe('Choose a camera');
    expect([...picker.querySelectorAll('[data-testid="picker-card"]')].map((c) => c.textContent)).toEqual(['Fake HD Camera', 'Fake USB Camera']);
    expect(buttonNamed(picker, 'Cancel')!.getAttribute('aria-label')).toBe('Cancel camera selection');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })));
    expect(host().querySelector('[data-testid="camera-picker"]')).toBeNull();
    await click(titled(tray(), 'Turn on camera')[0]);
    await settleAll();
    picker = host().querySelector('[data-testid="camera-picker"]')!;
    await click(picker.querySelectorAll('[data-testid="picker-card"]')[1]);
    await settleAll();
    expect(callsOf(suite.page.transport, 'start_camera')).toEqual([{ deviceId: '/dev/video2', maxHeight: 360 }]);
  });
});

describe('the stage video tiles', () => {
  /** Stats listeners by track key, fed by the test instead of the frame socket. */
  function fakeStats() {
    const listeners = new Map<string, (s: { fps: number; dimensions: { width: number; height: number } | null; lastFrameBytes: number }) => void>();
    for (const client of [shareClient, cameraClient])
      vi.spyOn(client, 'subscribeStats').mockImplementation((key, listener) => {
        listeners.set(key, listener as never);
        return () => listeners.delete(key);
      });
    return (key: string, fps: number, width: number, height: number) => act(() => listeners.get(key)!({ fps, dimensions: { width, height }, lastFrameBytes: 1 }));
  }
  const videoTiles = () => [...host().querySelectorAll<HTMLElement>('[data-testid="stage-video"]')];
  const tileOf = (key: string) => videoTiles().find((t) => t.dataset.trackKey === key)!;

  it('draws the own previews, the others\' screens and cameras with their size and rate', async () => {
    const stats = fakeStats();
    await joined();
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    await send({ type: 'participant_joined', identity: 'voice-u3:d', name: 'carol', is_muted: false });
    act(() => voiceController.setScreenShare('voice-u2:d', { kind: 'screenshare', trackKey: 'bob-screen', width: 1280, height: 720 }));
    act(() => appStore.setCameraRemote('voice-u2:d', { trackKey: 'bob-cam', width: 640, height: 480 }));
    await setShare({ ...ACTIVE_SHARE, audio: { kind: 'live' } } as ShareState);
    await setCamera({ kind: 'active', deviceId: 'camera', dimensions: { width: 640, height: 480 } });
    expect(videoTiles().map((t) => [t.dataset.kind, t.dataset.trackKey])).toEqual([
      ['camera', '__local_camera_preview__'],
      ['screen', '__local_preview__'],
      ['camera', 'bob-cam'],
      ['screen', 'bob-screen'],
    ]);
    // carol sends nothing: she keeps her audio tile.
    expect([...host().querySelectorAll('[data-testid="voice-tile"]')].map((t) => t.getAttribute('data-identity'))).toEqual(['voice-u3:d']);
    const own = tileOf('__local_preview__');
    expect(own.querySelector('[data-testid="live-badge"]')!.textContent).toBe('LIVE');
    expect(own.querySelector('[data-testid="share-sound"]')!.textContent).toBe('Sharing sound');
    expect(own.querySelector('[data-testid="video-stats"]')).toBeNull();
    expect(tileOf('__local_camera_preview__').querySelector('[data-testid="live-badge"]')).toBeTruthy();
    expect(tileOf('bob-screen').querySelector('[data-testid="video-stats"]')!.textContent).toBe('720p · …');
    stats('bob-screen', 30, 1280, 720);
    expect(tileOf('bob-screen').querySelector('[data-testid="video-stats"]')!.textContent).toBe('720p · 30fps');
    // Frames shrunk to the tile do not change the stream's size; a newly announced size does.
    stats('bob-screen', 29, 240, 134);
    expect(tileOf('bob-screen').querySelector('[data-testid="video-stats"]')!.textContent).toBe('720p · 29fps');
    act(() => voiceController.setScreenShare('voice-u2:d', { kind: 'screenshare', trackKey: 'bob-screen', width: 1188, height: 719 }));
    expect(tileOf('bob-screen').querySelector('[data-testid="video-stats"]')!.textContent).toBe('719px · 29fps');
    stats('bob-cam', 15, 240, 180);
    expect(tileOf('bob-cam').querySelector('[data-testid="video-stats"]')!.textContent).toBe('480px · 15fps');
    act(() => appStore.setCameraRemote('voice-u2:d', { trackKey: 'bob-cam', width: 480, height: 360 }));
    expect(tileOf('bob-cam').querySelector('[data-testid="video-stats"]')!.textContent).toBe('360p · 15fps');
    expect(tileOf('bob-cam').querySelector('.voice-tile-name')!.textContent).toBe('bob');
  });

  it('spotlights a stream, opens it full size and closes it again', async () => {
    fakeStats();
    await joined();
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    act(() => voiceController.setScreenShare('voice-u2:d', { kind: 'screenshare', trackKey: 'bob-screen', width: 1280, height: 720 }));
    act(() => appStore.setCameraRemote('voice-u2:d', { trackKey: 'bob-cam', width: 640, height: 480 }));
    expect(buttonNamed(host(), 'Spotlight the stream')).toBeTruthy();
    await click(tileOf('bob-cam').querySelector('[aria-label="Spotlight this video"]'));
    const spotlight = host().querySelector('[data-testid="spotlight"]')!;
    expect(spotlight.querySelector('.video-spotlight-main [data-testid="stage-video"]')!.getAttribute('data-track-key')).toBe('bob-cam');
    // Everyone else in the strip: bob's screen and the own audio tile.
    expect([...spotlight.querySelectorAll('.video-spotlight-cell > [data-testid]')].map((t) => t.getAttribute('data-track-key') ?? t.getAttribute('data-identity'))).toEqual(['voice-u1:d1', 'bob-screen']);
    await click(buttonNamed(host(), 'Show everyone (grid)'));
    expect(host().querySelector('[data-testid="spotlight"]')).toBeNull();

    await click(tileOf('bob-screen').querySelector('[aria-label="Open fullscreen"]'));
    expect(appStore.viewingScreenShareTrackKey).toBe('bob-screen');
    const viewer = host().querySelector('[data-testid="video-viewer"]')!;
    expect(viewer.textContent).toContain('watching bob');
    expect(host().querySelector('.voice-stage-header')).toBeNull();
    expect(buttonNamed(host(), 'Spotlight the stream')).toBeNull();
    const close = buttonNamed(viewer, 'Close stream')!;
    expect(close.title).toBe('Close stream (Esc)');
    await click(close);
    expect(host().querySelector('[data-testid="video-viewer"]')).toBeNull();
    expect(appStore.viewingScreenShareTrackKey).toBeNull();

    // A viewed share that ends closes the viewer.
    await click(tileOf('bob-screen').querySelector('[aria-label="Open fullscreen"]'));
    act(() => voiceController.clearScreenShare('bob-screen'));
    expect(appStore.viewingScreenShareTrackKey).toBeNull();
    expect(host().querySelector('[data-testid="video-viewer"]')).toBeNull();

    // So does a viewed camera that stops, and it does not reopen when the same key comes back.
    await click(tileOf('bob-cam').querySelector('[aria-label="Open fullscreen"]'));
    expect(host().querySelector('[data-testid="video-viewer"]')!.textContent).toContain('watching bob');
    act(() => appStore.removeCameraRemoteByKey('bob-cam'));
    expect(appStore.viewingScreenShareTrackKey).toBeNull();
    act(() => appStore.setCameraRemote('voice-u2:d', { trackKey: 'bob-cam', width: 640, height: 480 }));
    expect(host().querySelector('[data-testid="video-viewer"]')).toBeNull();
  });

  it('forgets the viewed preview when the session ends while the stage is not shown', async () => {
    fakeStats();
    await joined();
    await setCamera({ kind: 'active', deviceId: 'camera', dimensions: { width: 640, height: 480 } });
    await click(tileOf('__local_camera_preview__').querySelector('[aria-label="Open fullscreen"]'));
    expect(appStore.viewingScreenShareTrackKey).toBe('__local_camera_preview__');
    await act(async () => suite.page.router.navigate({ to: '/elsewhere' }));
    expect(host().querySelector('[data-testid="voice-stage"]')).toBeNull();
    voiceController.leave();
    await settleAll();
    expect(appStore.voiceState.kind).toBe('idle');
    expect(appStore.viewingScreenShareTrackKey).toBeNull();
  });

  it('keeps the own preview full size while others come and go, and closes it when the share stops', async () => {
    fakeStats();
    await joined();
    await setShare(ACTIVE_SHARE);
    await click(tileOf('__local_preview__').querySelector('[aria-label="Open fullscreen"]'));
    expect(host().querySelector('[data-testid="video-viewer"]')!.textContent).toContain('watching you');
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    expect(appStore.viewingScreenShareTrackKey).toBe('__local_preview__');
    expect(host().querySelector('[data-testid="video-viewer"]')).toBeTruthy();
    await setShare({ kind: 'idle' });
    expect(host().querySelector('[data-testid="video-viewer"]')).toBeNull();
    expect(appStore.viewingScreenShareTrackKey).toBeNull();
  });

  it('offers the resolution panel while sending, with both pickers and no hints', async () => {
    await joined({ set_screen_share_max_height: null, set_camera_max_height: null });
    expect(buttonNamed(host(), 'Resolution')).toBeNull();
    await setShare(ACTIVE_SHARE);
    const toggle = buttonNamed(host(), 'Resolution')!;
    expect(toggle.title).toBe('Change the resolution you send');
    await click(toggle);
    expect(toggle.title).toBe('Hide resolution');
    const panel = host().querySelector('[data-testid="resolution-panel"]')!;
    expect(panel.querySelector('h2')!.textContent).toBe('Resolution of what you send');
    const options = (kind: string) => [...panel.querySelectorAll(`[data-testid="resolution-${kind}"] button`)].map((b) => [b.textContent, b.getAttribute('aria-pressed')]);
    expect(options('share')).toEqual([['720p', 'false'], ['1080p', 'true'], ['1440p', 'false'], ['Source', 'false']]);
    expect(options('camera')).toEqual([['360p', 'false'], ['720p', 'false'], ['1080p', 'false'], ['Source', 'true']]);
    expect(panel.textContent).not.toContain('Caps how large');
    await click(buttonNamed(panel.querySelector('[data-testid="resolution-share"]')!, '720p'));
    await click(buttonNamed(panel.querySelector('[data-testid="resolution-camera"]')!, '360p'));
    await settleAll();
    expect(callsOf(suite.page.transport, 'set_screen_share_max_height')).toEqual([{ maxHeight: 720 }]);
    expect(callsOf(suite.page.transport, 'set_camera_max_height')).toEqual([{ maxHeight: 360 }]);
    // Both choices are saved as preferences (the spaced writer writes them together).
    await act(async () => new Promise((r) => setTimeout(r, 550)));
    await settleAll();
    const saved = callsOf(suite.page.transport, 'save_preferences').map((a) => JSON.parse((a as { preferencesJson: string }).preferencesJson));
    expect(saved.at(-1)).toMatchObject({ screen_share_max_height: 720, camera_max_height: 360 });
  });
});
