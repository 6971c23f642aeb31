// The per-user preferences record: the keys the interface reads, their defaults and
// normalisation, and the merge that keeps unknown keys and sends removed keys as null.
import { normalizeColour } from '../theme/colour';
import { parseFontSize, type Skin } from '../theme/theme';

export interface Preferences {
  accent_color: string | null;
  accent_hex: string | null;
  background_color: string | null;
  skin: Skin;
  font_size: number | null;
  allow_desktop_notifications: boolean;
  allow_sound_effects: boolean;
  incoming_call_takeover: boolean;
  send_read_receipts: boolean;
  mic_boost_db: number;
  auto_gain_control: boolean;
  agc_target_dbfs: number;
  noise_suppression_level: string;
  echo_cancellation: boolean;
  click_suppression: boolean;
  screen_share_max_fps: number;
  screen_share_max_height: number;
  camera_max_height: number;
  screen_share_audio: boolean;
  auto_join_voice: boolean;
  voice_input_mode: 'voice_activity' | 'push_to_talk';
  sidebar_open_by_default: boolean;
  right_panel_open_by_default: boolean | null;
  close_to_tray: boolean;
  menubar_icon: boolean;
  revoke_media_on_exit: boolean;
  user_volumes: Record<string, number> | null;
  shortcut_overrides: Record<string, string> | null;
  overlay_mode: 'off' | 'prefer' | 'strict';
  relay_serving: boolean;
  relay_serving_wifi_only: boolean;
  relay_serving_power_only: boolean;
}

export type Raw = Record<string, unknown>;

const bool = (v: unknown, d: boolean) => (typeof v === 'boolean' ? v : d);
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const str = (v: unknown, d: string) => (typeof v === 'string' ? v : d);
const nearest = (v: number, options: readonly number[]) =>
  options.reduce((best, o) => (Math.abs(o - v) < Math.abs(best - v) ? o : best), options[0]);

/** The largest heights a screen share or a camera may be sent at (0, the source's size, aside). */
export const SHARE_MAX_HEIGHTS = [720, 1080, 1440] as const;
export const CAMERA_MAX_HEIGHTS = [360, 720, 1080] as const;
export const DEFAULT_SHARE_MAX_HEIGHT = 1080;
export const DEFAULT_CAMERA_MAX_HEIGHT = 0;

/** 0 stays 0 (the source's size); other sizes snap to the nearest option. */
function snapHeight(v: unknown, d: number, options: readonly number[]): number {
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) return d;
  return v === 0 ? 0 : nearest(v, options);
}

function record<T>(v: unknown): Record<string, T> | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, T>) : null;
}

export function parsePreferencesText(text: string | null | undefined): Raw {
  if (!text) return {};
  try {
    return record<unknown>(JSON.parse(text)) ?? {};
  } catch {
    return {};
  }
}

export function normalizePreferences(raw: Raw): Preferences {
  const skin = raw.skin === 'terminal' ? 'terminal' : 'modern';
  const mode = raw.voice_input_mode === 'push_to_talk' ? 'push_to_talk' : 'voice_activity';
  const overlay = raw.overlay_mode === 'prefer' || raw.overlay_mode === 'strict' ? raw.overlay_mode : 'off';
  return {
    accent_color: normalizeColour(raw.accent_color),
    accent_hex: normalizeColour(raw.accent_hex),
    background_color: normalizeColour(raw.background_color),
    skin,
    font_size: parseFontSize(raw.font_size),
    allow_desktop_notifications: bool(raw.allow_desktop_notifications, false),
    allow_sound_effects: bool(raw.allow_sound_effects, true),
    incoming_call_takeover: bool(raw.incoming_call_takeover, true),
    send_read_receipts: bool(raw.send_read_receipts, true),
    mic_boost_db: num(raw.mic_boost_db, 0),
    auto_gain_control: bool(raw.auto_gain_control, true),
    agc_target_dbfs: num(raw.agc_target_dbfs, 6),
    noise_suppression_level: str(raw.noise_suppression_level, 'high'),
    echo_cancellation: bool(raw.echo_cancellation, true),
    click_suppression: bool(raw.click_suppression, false),
    screen_share_max_fps: typeof raw.screen_share_max_fps === 'number' ? nearest(raw.screen_share_max_fps, [15, 30, 60]) : 30,
    screen_share_max_height: snapHeight(raw.screen_share_max_height, DEFAULT_SHARE_MAX_HEIGHT, SHARE_MAX_HEIGHTS),
    camera_max_height: snapHeight(raw.camera_max_height, DEFAULT_CAMERA_MAX_HEIGHT, CAMERA_MAX_HEIGHTS),
    screen_share_audio: bool(raw.screen_share_audio, false),
    auto_join_voice: bool(raw.auto_join_voice, false),
    voice_input_mode: mode,
    sidebar_open_by_default: bool(raw.sidebar_open_by_default, true),
    right_panel_open_by_default: typeof raw.right_panel_open_by_default === 'boolean' ? raw.right_panel_open_by_default : null,
    close_to_tray: bool(raw.close_to_tray, true),
    menubar_icon: bool(raw.menubar_icon, false),
    revoke_media_on_exit: bool(raw.revoke_media_on_exit, false),
    user_volumes: record<number>(raw.user_volumes),
    shortcut_overrides: record<string>(raw.shortcut_overrides),
    overlay_mode: overlay,
    relay_serving: bool(raw.relay_serving, false),
    relay_serving_wifi_only: bool(raw.relay_serving_wifi_only, true),
    relay_serving_power_only: bool(raw.relay_serving_power_only, true),
  };
}

/** Stored form of a skin: "refined" for modern, "terminal" otherwise. */
export const storedSkin = (skin: Skin) => (skin === 'modern' ? 'refined' : 'terminal');

/**
 * Merges a change into the user's remembered object. A null or absent value removes the
 * key and remembers it as deleted (sent as null until it is set again).
 */
export function mergePreferences(
  remembered: Raw,
  deleted: Set<string>,
  change: Partial<Record<string, unknown>>,
): { merged: Raw; deleted: Set<string>; payload: Raw } {
  const merged: Raw = { ...remembered };
  const nextDeleted = new Set(deleted);
  for (const [key, value] of Object.entries(change)) {
    const stored = key === 'skin' && (value === 'modern' || value === 'terminal') ? storedSkin(value) : value;
    if (stored === null || stored === undefined) {
      delete merged[key];
      nextDeleted.add(key);
    } else {
      merged[key] = stored;
      nextDeleted.delete(key);
    }
  }
  const payload: Raw = { ...merged };
  for (const key of nextDeleted) payload[key] = null;
  return { merged, deleted: nextDeleted, payload };
}
