import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../../auth/screenTesting';
import type { Channel } from '../../bridge/channel';
import { mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { readLocal, writeLocal } from '../../state/storage';
import { CAMERA_DEVICE_KEY } from './CameraSettings';
import VoiceSettingsPage from './VoiceSettingsPage';
import { resolveStoredDevice, VOICE_DEVICES_KEY, type AudioDevice } from './voiceDevices';
import { onTestEvent } from './voiceTestPhase';

beforeAll(prepareDom);

const DEVICES: AudioDevice[] = [
  { id: 'pulseaudio:mic_a', name: 'Mic A', kind: 'input' },
  { id: 'pulseaudio:mic_b', name: 'Mic B', kind: 'input' },
  { id: 'pulseaudio:spk_a', name: 'Speaker A', kind: 'output' },
];

let page: MountedPage | null = null;
let events: Channel<unknown> | null = null;
beforeEach(() => writeLocal(VOICE_DEVICES_KEY, null));
afterEach(() => {
  page?.unmount();
  page = null;
  events = null;
});

const Page = () => <VoiceSettingsPage title="Voice & video" />;
async function open(extra: Record<string, unknown> = {}) {
  signIn('u1');
  page = await mountPage(Page, '/voice-settings', '/voice-settings', {
    list_audio_devices: DEVICES,
    get_media_permission_status: { camera: 'denied', microphone: 'perSession', screen: 'perSession' },
    get_preferences: JSON.stringify({}),
    save_preferences: null,
    subscribe_voice_test_events: (args: Record<string, unknown>) => {
      events = args.onEvent as Channel<unknown>;
      return null;
    },
    set_voice_input_device: null,
    set_voice_output_device: null,
    set_voice_audio_processing: null,
    set_voice_input_mode: null,
    start_mic_test: null,
    stop_mic_test: null,
    set_mic_test_monitor: null,
    play_test_tone: null,
    stop_test_playback: null,
    record_and_play_back: null,
    ...extra,
  });
  await settleAll();
  return page;
}
const host = () => page!.host;
const select = (label: string) => host().querySelector<HTMLSelectElement>(`select[aria-label="${label}"]`)!;
const meter = () => Number(host().querySelector('[role="meter"]')!.getAttribute('aria-valuenow'));
const send = async (event: unknown) => act(async () => events!.onmessage(event));
const choose = async (el: HTMLSelectElement, value: string) =>
  act(async () => {
    el.value = value;
    el.dispatchEvent(new Event('change', { bubbles: true }));
  });

describe('resolving a stored device choice', () => {
  it.each([
    ['default', DEVICES, 'default'],
    ['Mic B', DEVICES, 'pulseaudio:mic_b'],
    ['Unknown mic', DEVICES, 'default'],
    ['pulseaudio:unplugged', DEVICES, 'pulseaudio:unplugged'],
    ['alsa:plughw:1,0', DEVICES, 'alsa:plughw:1,0'],
    ['Mic B', [], 'Mic B'],
  ])('%s against %j gives %s', (stored, devices, resolved) => {
    expect(resolveStoredDevice(stored, devices as AudioDevice[])).toBe(resolved);
  });
});

describe('the test phases', () => {
  it('follow the events and zero the meter at playback start and end', () => {
    let view = { phase: 'mic_listening' as const, level: 0 } as Parameters<typeof onTestEvent>[0];
    view = onTestEvent(view, { type: 'frame', peak: 0.2, rms: 0.4 });
    expect(view).toEqual({ phase: 'mic_listening', level: 0.4 });
    view = onTestEvent(view, { type: 'frame', peak: 1.5, rms: 0.1 });
    expect(view.level).toBe(1);
    view = onTestEvent(view, { type: 'recording_started' });
    expect(view.phase).toBe('recording');
    view = onTestEvent(view, { type: 'playback_started' });
    expect(view).toEqual({ phase: 'playing', level: 0 });
    view = onTestEvent(view, { type: 'playback_finished' });
    expect(view).toEqual({ phase: 'idle', level: 0 });
  });

  it.each([
    ['idle', 'a frame still on its way after the mic test was stopped'],
    ['playing', 'a frame during the playback'],
  ] as const)('leave the meter at 0 while %s (%s)', (phase, _) => {
    expect(onTestEvent({ phase, level: 0 }, { type: 'frame', peak: 0.5, rms: 0.3 })).toEqual({ phase, level: 0 });
  });

  it('move the meter while recording', () => {
    expect(onTestEvent({ phase: 'recording', level: 0 }, { type: 'frame', peak: 0.5, rms: 0.3 })).toEqual({ phase: 'recording', level: 0.5 });
  });
});

describe('the voice settings page', () => {
  it('lists microphones and speakers, resolves a stored name and keeps a back-end id it does not list', async () => {
    writeLocal(VOICE_DEVICES_KEY, JSON.stringify({ input: 'Mic B', output: 'pulseaudio:gone' }));
    await open();
    const mics = [...select('Microphone').options].map((o) => o.textContent);
    expect(mics).toEqual(['Default microphone', 'Mic A', 'Mic B']);
    expect([...select('Speaker').options].map((o) => o.value)).toEqual(['default', 'pulseaudio:spk_a']);
    expect(JSON.parse(readLocal(VOICE_DEVICES_KEY)!)).toEqual({ input: 'pulseaudio:mic_b', output: 'pulseaudio:gone' });
    expect(select('Microphone').value).toBe('pulseaudio:mic_b');
    expect(select('Speaker').value).toBe('default');
    expect(host().querySelector('[data-testid="permission-camera"]')!.textContent).toContain('⛔ Denied');
    expect(host().querySelector('[data-testid="permission-microphone"]')!.textContent).toContain('Managed by the system');
    expect(buttonNamed(host().querySelector('[data-testid="permission-microphone"]')!, 'Manage in System Settings')).toBeFalsy();
    // Without a camera listed the camera section says so, and still offers its resolution.
    expect(host().querySelector('[data-section="camera"]')!.textContent).toContain('No camera detected.');
  });

  it('stores a picked device and hands it to the call', async () => {
    await open();
    await choose(select('Speaker'), 'pulseaudio:spk_a');
    await settleAll();
    expect(callsOf(page!.transport, 'set_voice_output_device')).toContainEqual({ deviceName: 'pulseaudio:spk_a' });
    expect(JSON.parse(readLocal(VOICE_DEVICES_KEY)!).output).toBe('pulseaudio:spk_a');
  });

  it('runs the mic test with a moving meter and monitoring only while listening', async () => {
    await open();
    const hear = host().querySelector<HTMLInputElement>('[data-testid="hear-myself"] input')!;
    expect(hear.disabled).toBe(true);
    await click(buttonNamed(host(), 'Start mic test'));
    await settleAll();
    expect(callsOf(page!.transport, 'start_mic_test')).toEqual([{ inputDeviceId: 'default', outputDeviceId: 'default', monitor: false }]);
    expect(hear.disabled).toBe(false);
    expect(buttonNamed(host(), 'Record 3s & play back')!.hasAttribute('disabled')).toBe(true);
    await send({ type: 'frame', peak: 0.25, rms: 0.1 });
    expect(meter()).toBe(0.25);
    await send({ type: 'frame', peak: 0.5, rms: 0.6 });
    expect(meter()).toBe(0.6);
    await act(async () => hear.click());
    await settleAll();
    expect(callsOf(page!.transport, 'set_mic_test_monitor')).toEqual([{ enabled: true, outputDeviceId: 'default' }]);
    await click(buttonNamed(host(), 'Stop mic test'));
    await settleAll();
    expect(callsOf(page!.transport, 'stop_mic_test').length).toBeGreaterThan(0);
    expect(hear.disabled).toBe(true);
  });

  it('plays a sweep and returns to idle when it has played', async () => {
    await open();
    await click(buttonNamed(host(), 'Play sweep'));
    await settleAll();
    expect(callsOf(page!.transport, 'play_test_tone')).toEqual([{ outputDeviceId: 'default', kind: 'sweep' }]);
    await send({ type: 'playback_started' });
    expect(host().querySelector('[data-testid="test-phase"]')!.textContent).toBe('Playing…');
    expect(buttonNamed(host(), 'Play chime')!.hasAttribute('disabled')).toBe(true);
    await send({ type: 'playback_finished' });
    expect(host().querySelector('[data-testid="test-phase"]')).toBeNull();
    expect(buttonNamed(host(), 'Play chime')!.hasAttribute('disabled')).toBe(false);
  });

  it('records for three seconds and shows a failed test command, back at idle', async () => {
    await open({ record_and_play_back: { fail: 'no audio input device' } });
    await click(buttonNamed(host(), 'Record 3s & play back'));
    await settleAll();
    expect(callsOf(page!.transport, 'record_and_play_back')).toEqual([{ inputDeviceId: 'default', outputDeviceId: 'default', durationMs: 3000 }]);
    expect(host().querySelector('[role="alert"]')!.textContent).toBe('no audio input device');
    expect(buttonNamed(host(), 'Play sweep')!.hasAttribute('disabled')).toBe(false);
  });

  it('saves an audio processing switch and sends the resulting settings', async () => {
    await open();
    await act(async () => host().querySelector<HTMLInputElement>('[data-testid="click"] input')!.click());
    await act(async () => new Promise((r) => setTimeout(r, 550)));
    await settleAll();
    const saved = callsOf(page!.transport, 'save_preferences').map((a) => JSON.parse((a as { preferencesJson: string }).preferencesJson));
    expect(saved.at(-1)).toMatchObject({ click_suppression: true });
    expect(callsOf(page!.transport, 'set_voice_audio_processing').at(-1)).toEqual({
      config: { mic_boost_db: 0, agc_enabled: true, agc_target_dbfs: 6, ns_level: 'high', aec_enabled: true, click_suppression: true },
    });
  });

  it('stops both tests when it is left', async () => {
    await open();
    const transport = page!.transport;
    expect(callsOf(transport, 'stop_test_playback')).toHaveLength(0);
    page!.unmount();
    page = null;
    await settleAll();
    expect(callsOf(transport, 'stop_test_playback')).toHaveLength(1);
    expect(callsOf(transport, 'stop_mic_test')).toHaveLength(1);
  });
});

describe('the camera section', () => {
  const CAMERAS = { cameras: [{ id: '/dev/video0', name: 'Fake HD Camera' }, { id: '/dev/video2', name: 'Fake USB Camera' }] };
  const preview = () => host().querySelector<HTMLElement>('[data-testid="camera-preview"]')!;
  beforeEach(() => writeLocal(CAMERA_DEVICE_KEY, null));

  it('previews the remembered camera, restarts it on another camera and stops it on leaving', async () => {
    writeLocal(CAMERA_DEVICE_KEY, '/dev/video2');
    await open({ list_video_devices: CAMERAS, subscribe_camera_events: null, start_camera_preview: null, stop_camera_preview: null });
    expect([...select('Camera').options].map((o) => o.textContent)).toEqual(['Fake HD Camera', 'Fake USB Camera']);
    expect(select('Camera').value).toBe('/dev/video2');
    expect(preview().textContent).toBe('Preview is off — turn it on to check your camera.');
    await click(buttonNamed(host(), 'Test camera'));
    await settleAll();
    expect(callsOf(page!.transport, 'start_camera_preview')).toEqual([{ deviceId: '/dev/video2' }]);
    expect(preview().dataset.preview).toBe('running');
    expect(preview().querySelector('canvas')).toBeTruthy();
    await choose(select('Camera'), '/dev/video0');
    await settleAll();
    expect(readLocal(CAMERA_DEVICE_KEY)).toBe('/dev/video0');
    expect(callsOf(page!.transport, 'start_camera_preview')).toEqual([{ deviceId: '/dev/video2' }, { deviceId: '/dev/video0' }]);
    const transport = page!.transport;
    expect(callsOf(transport, 'stop_camera_preview')).toHaveLength(0);
    page!.unmount();
    page = null;
    await settleAll();
    expect(callsOf(transport, 'stop_camera_preview')).toHaveLength(1);
    // The preview is never sent: nothing starts the camera of a call.
    expect(callsOf(transport, 'start_camera')).toHaveLength(0);
  });

  it('falls back to the first camera when the remembered one is gone, and shows a failed start in the box with the test offered again', async () => {
    writeLocal(CAMERA_DEVICE_KEY, '/dev/unplugged');
    await open({ list_video_devices: CAMERAS, subscribe_camera_events: null, start_camera_preview: { fail: 'camera: open /dev/video0: Device or resource busy' }, stop_camera_preview: null });
    expect(select('Camera').value).toBe('/dev/video0');
    await click(buttonNamed(host(), 'Test camera'));
    await settleAll();
    expect(preview().textContent).toBe('The camera is in use by another app. Close it and try again.');
    expect(buttonNamed(host(), 'Test camera')).toBeTruthy();
  });

  it('offers the stop while the preview runs', async () => {
    await open({ list_video_devices: CAMERAS, subscribe_camera_events: null, start_camera_preview: null, stop_camera_preview: null });
    await click(buttonNamed(host(), 'Test camera'));
    await settleAll();
    await click(buttonNamed(host(), 'Stop camera'));
    await settleAll();
    expect(callsOf(page!.transport, 'stop_camera_preview')).toHaveLength(1);
    expect(preview().dataset.preview).toBe('off');
  });

  it('has both resolution pickers with their hints', async () => {
    await open({ list_video_devices: CAMERAS, set_camera_max_height: null });
    const camera = host().querySelector('[data-testid="resolution-camera"]')!;
    expect([...camera.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['360p', '720p', '1080p', 'Source']);
    expect(camera.textContent).toContain('Caps how large your camera is sent.');
    const share = host().querySelector('[data-testid="resolution-share"]')!;
    expect(share.querySelector('h3')!.textContent).toBe('Share Resolution');
    expect([...share.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['720p', '1080p', '1440p', 'Source']);
    expect(share.textContent).toContain('A change applies at once, also to a share already running.');
    await click(buttonNamed(camera, '720p'));
    await settleAll();
    expect(callsOf(page!.transport, 'set_camera_max_height')).toEqual([{ maxHeight: 720 }]);
  });
});
