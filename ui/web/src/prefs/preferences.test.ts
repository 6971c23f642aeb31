// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { mergePreferences, normalizePreferences, parsePreferencesText } from './preferences';

describe('preferences', () => {
  it('applies defaults and normalisation', () => {
    const p = normalizePreferences(
      parsePreferencesText(
        '{"skin":"refined","screen_share_max_fps":50,"screen_share_max_height":1000,"camera_max_height":0,"voice_input_mode":"x","overlay_mode":"strict","font_size":40,"future_key":1}',
      ),
    );
    expect(p.skin).toBe('modern');
    expect(p.screen_share_max_fps).toBe(60);
    expect(p.screen_share_max_height).toBe(1080);
    expect(p.camera_max_height).toBe(0);
    expect(p.voice_input_mode).toBe('voice_activity');
    expect(p.overlay_mode).toBe('strict');
    expect(p.font_size).toBeNull();
    expect(p.allow_sound_effects).toBe(true);
    expect(normalizePreferences(parsePreferencesText('not json')).skin).toBe('modern');
    expect(normalizePreferences({ screen_share_max_height: -5 }).screen_share_max_height).toBe(1080);
  });

  it('keeps unknown keys, stores skins in their stored form and sends removed keys as null', () => {
    const first = mergePreferences({ future_key: 1, accent_color: '#ffffff' }, new Set(), { accent_color: null, skin: 'modern' });
    expect(first.payload).toEqual({ future_key: 1, skin: 'refined', accent_color: null });
    const second = mergePreferences(first.merged, first.deleted, { accent_color: '#000000' });
    expect(second.payload).toEqual({ future_key: 1, skin: 'refined', accent_color: '#000000' });
  });
});
