import type { Preferences } from '../prefs/preferences';

/** The settings a join and `set_voice_audio_processing` carry, from the preferences. */
export function audioProcessingConfig(p: Preferences) {
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(v)));
  return {
    mic_boost_db: clamp(p.mic_boost_db, 0, 20),
    agc_enabled: p.auto_gain_control,
    agc_target_dbfs: clamp(p.agc_target_dbfs, 3, 15),
    ns_level: p.noise_suppression_level,
    aec_enabled: p.echo_cancellation,
    click_suppression: p.click_suppression,
  };
}
