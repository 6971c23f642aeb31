// What the share and camera buttons, the pickers and the resolution pickers do, by the
// current share or camera sub-state.
import i18next from 'i18next';

import type { Preferences } from '../prefs/preferences';
import { savePreferences } from '../prefs/usePreferences';
import { queryClient } from '../queries';
import { cameraClient } from './cameraClient';
import { shareClient, videoClientDeps } from './shareClient';
import { cameraErrorText, shareErrorText } from './videoErrors';
import { readVideoLimits } from './videoLimits';
import { readCameras, readSources, type ShareSelection, type VideoLimits } from './videoModel';
import type { VideoStorePort } from './videoStore';

export interface VideoActionDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  port: VideoStorePort;
  limits(): VideoLimits;
  savePreferences(change: Partial<Preferences>): Promise<void>;
  /** Subscribes the share client (and opens the frame socket) before anything starts. */
  ensureShareEvents(): Promise<void>;
  ensureCameraEvents(): Promise<void>;
  /** Tells the share client whether the share being started asked for sound. */
  noteShareStarting(withAudio: boolean): void;
  now(): number;
  log(...args: unknown[]): void;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** What the listing and the failures need of the share's or the camera's sub-state. */
interface Lane {
  name: 'share' | 'camera';
  kind(): string;
  set(s: { kind: 'enumerating' } | { kind: 'failed'; error: string }): void;
  errorText(message: string): string;
}

interface ToggleOps {
  stop(): Promise<unknown>;
  cancelPicker(): Promise<unknown>;
  reset(): void;
  begin(): Promise<void>;
}

/**
 * One press of the share or camera button: a running one stops (its stop event resets it), an
 * open picker closes, a listing in progress is left alone, a start in progress or a failure is
 * stopped and reset, and an idle one begins.
 */
async function toggleByState(kind: 'idle' | 'enumerating' | 'picking' | 'starting' | 'active' | 'failed', ops: ToggleOps): Promise<void> {
  switch (kind) {
    case 'active':
      await ops.stop();
      return;
    case 'picking':
      await ops.cancelPicker();
      return ops.reset();
    case 'enumerating':
      return;
    case 'starting':
    case 'failed':
      await ops.stop();
      return ops.reset();
    case 'idle':
      return ops.begin();
  }
}

export function createVideoActions(deps: VideoActionDeps) {
  const { port } = deps;
  const logged = (cmd: string, args?: Record<string, unknown>) =>
    deps.invoke(cmd, args).then(
      () => true,
      (e) => {
        deps.log(`[video] ${cmd} failed:`, e);
        return false;
      },
    );

  const shareLane: Lane = { name: 'share', kind: () => port.share().kind, set: (s) => port.setShare(s), errorText: shareErrorText };
  const cameraLane: Lane = { name: 'camera', kind: () => port.camera().kind, set: (s) => port.setCamera(s), errorText: cameraErrorText };

  /** The lanes whose press waits for the join under way. */
  const awaitingJoin = new Set<string>();

  /** A failure of `cmd`, shown only while the lane is still `phase`: a stop pressed meanwhile has already reset it. */
  function failWhile(lane: Lane, phase: 'enumerating' | 'starting', cmd: string, e: unknown) {
    deps.log(`[video] ${cmd} failed:`, e);
    if (lane.kind() === phase) lane.set({ kind: 'failed', error: lane.errorText(message(e)) });
  }

  /**
   * Begins a press on an idle lane: in a voice session only (a press during the join waits for
   * its answer), it lists with `cmd` while the lane stays enumerating. The list, or null when the listing failed or ended otherwise.
   */
  async function enumerate<T>(lane: Lane, cmd: string, read: (answer: unknown) => T): Promise<T | null> {
    if (!port.joined()) {
      // Pressed again while the first press waits for the join: the first one is carried out.
      if (awaitingJoin.has(lane.name)) return null;
      awaitingJoin.add(lane.name);
      const joinedNow = await port.joinSettled().finally(() => awaitingJoin.delete(lane.name));
      if (!joinedNow || lane.kind() !== 'idle') {
        if (!joinedNow) deps.log(`[video] ${lane.name} toggled outside a voice session`);
        return null;
      }
    }
    lane.set({ kind: 'enumerating' });
    try {
      const listed = read(await deps.invoke(cmd));
      return lane.kind() === 'enumerating' ? listed : null;
    } catch (e) {
      failWhile(lane, 'enumerating', cmd, e);
      return null;
    }
  }

  async function startShare(selection: ShareSelection | null, withAudio: boolean): Promise<void> {
    await deps.ensureShareEvents();
    const limits = deps.limits();
    deps.noteShareStarting(withAudio);
    try {
      await deps.invoke('start_screen_share', { selection, maxFramerate: limits.shareMaxFps, withAudio, maxHeight: limits.shareMaxHeight });
    } catch (e) {
      failWhile(shareLane, 'starting', 'start_screen_share', e);
    }
  }

  async function toggleScreenShare(): Promise<void> {
    return toggleByState(port.share().kind, {
      stop: () => logged('stop_screen_share'),
      cancelPicker: () => logged('cancel_screen_share_picker'),
      reset: () => port.setShare({ kind: 'idle' }),
      begin: async () => {
        const sources = await enumerate(shareLane, 'enumerate_screen_sources', readSources);
        if (!sources) return;
        if (sources.displays.length > 0 || sources.windows.length > 0) return port.setShare({ kind: 'picking', sources });
        // Nothing to list: the desktop's own picker (or the primary screen) chooses.
        const withAudio = deps.limits().shareAudio;
        port.setShare({ kind: 'starting', startedAt: deps.now(), withAudio });
        return startShare(null, withAudio);
      },
    });
  }

  async function pickShareSource(selection: ShareSelection, withAudio: boolean): Promise<void> {
    if (port.share().kind !== 'picking') return deps.log('[video] a source was picked with no picker open');
    port.setShare({ kind: 'starting', startedAt: deps.now(), withAudio });
    return startShare(selection, withAudio);
  }

  async function cancelSharePicker(): Promise<void> {
    if (port.share().kind === 'picking') return toggleScreenShare();
  }

  async function startCamera(deviceId: string): Promise<void> {
    port.setCamera({ kind: 'starting', startedAt: deps.now() });
    await deps.ensureCameraEvents();
    try {
      await deps.invoke('start_camera', { deviceId, maxHeight: deps.limits().cameraMaxHeight });
    } catch (e) {
      failWhile(cameraLane, 'starting', 'start_camera', e);
    }
  }

  async function toggleCamera(): Promise<void> {
    return toggleByState(port.camera().kind, {
      stop: () => logged('stop_camera'),
      cancelPicker: async () => {},
      reset: () => port.setCamera({ kind: 'idle' }),
      begin: async () => {
        const cameras = await enumerate(cameraLane, 'list_video_devices', readCameras);
        if (!cameras) return;
        if (cameras.length === 0) return port.setCamera({ kind: 'failed', error: i18next.t('voice:videoError.camera.noCamera') });
        if (cameras.length === 1) return startCamera(cameras[0].id);
        return port.setCamera({ kind: 'picking', cameras });
      },
    });
  }

  async function pickCamera(deviceId: string): Promise<void> {
    if (port.camera().kind !== 'picking') return deps.log('[video] a camera was picked with no picker open');
    return startCamera(deviceId);
  }

  function cancelCameraPicker(): void {
    if (port.camera().kind === 'picking') port.setCamera({ kind: 'idle' });
  }

  async function chooseMaxHeight(key: 'screen_share_max_height' | 'camera_max_height', cmd: string, height: number) {
    deps.savePreferences({ [key]: height }).catch((e) => deps.log(`[video] saving ${key} failed:`, e));
    await logged(cmd, { maxHeight: height });
  }

  /** Starts the own camera's preview (no call needed); resolves to the failure's text, or null. */
  async function startCameraPreview(deviceId: string): Promise<string | null> {
    await deps.ensureCameraEvents();
    try {
      await deps.invoke('start_camera_preview', { deviceId });
      return null;
    } catch (e) {
      deps.log('[video] start_camera_preview failed:', e);
      return cameraErrorText(message(e));
    }
  }

  return {
    toggleScreenShare,
    toggleCamera,
    pickShareSource,
    cancelSharePicker,
    pickCamera,
    cancelCameraPicker,
    chooseShareMaxHeight: (h: number) => chooseMaxHeight('screen_share_max_height', 'set_screen_share_max_height', h),
    chooseCameraMaxHeight: (h: number) => chooseMaxHeight('camera_max_height', 'set_camera_max_height', h),
    startCameraPreview,
    stopCameraPreview: async () => void (await logged('stop_camera_preview')),
  };
}

const actions = createVideoActions({
  invoke: videoClientDeps.invoke,
  port: videoClientDeps.port,
  limits: readVideoLimits,
  savePreferences: (change) => savePreferences(queryClient, change),
  ensureShareEvents: () => shareClient.ensureSubscribed(),
  ensureCameraEvents: () => cameraClient.ensureSubscribed(),
  noteShareStarting: (withAudio) => shareClient.noteStarting(withAudio),
  now: () => Date.now(),
  log: videoClientDeps.log,
});

export const {
  toggleScreenShare,
  toggleCamera,
  pickShareSource,
  cancelSharePicker,
  pickCamera,
  cancelCameraPicker,
  chooseShareMaxHeight,
  chooseCameraMaxHeight,
  startCameraPreview,
  stopCameraPreview,
} = actions;
