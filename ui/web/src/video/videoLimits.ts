// The share and camera limits the user chose, as the start commands take them.
import { normalizePreferences, type Raw } from '../prefs/preferences';
import { preferencesWriter } from '../prefs/usePreferences';
import { appStore } from '../state/appStore';
import type { VideoLimits } from './videoModel';

/**
 * The limits of a stored preferences object. The preferences' own reading does the rounding:
 * the frame rate snaps to 15, 30 or 60, a height to its nearest option with 0 kept as the
 * source's size, and a negative or non-numeric height reads as the default.
 */
export function videoLimitsOf(raw: Raw): VideoLimits {
  const p = normalizePreferences(raw);
  return {
    shareMaxFps: p.screen_share_max_fps as VideoLimits['shareMaxFps'],
    shareMaxHeight: p.screen_share_max_height as VideoLimits['shareMaxHeight'],
    cameraMaxHeight: p.camera_max_height as VideoLimits['cameraMaxHeight'],
    shareAudio: p.screen_share_audio,
  };
}

/** The signed-in user's limits as last read or saved; the defaults before anything was read. */
export function readVideoLimits(): VideoLimits {
  const userId = appStore.currentUser?.id;
  return videoLimitsOf(userId ? preferencesWriter.remembered(userId) : {});
}
