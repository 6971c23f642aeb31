import { describe, expect, it } from 'vitest';

import { contrastRatio, hexToHsl, normalizeColour } from './colour';
import {
  applyTheme,
  AVATAR_INITIAL_COLOUR,
  AVATAR_MIN_CONTRAST,
  avatarColour,
  avatarColourOfHue,
  computePalette,
  CONTROL_MIN_CONTRAST,
  nameColour,
  nameHue,
  parseBootLook,
  parseFontSize,
  themeFromPreferences,
} from './theme';

describe('colours', () => {
  it.each([
    ['fff', '#ffffff'],
    ['  #FaBf5A ', '#fabf5a'],
    ['#abc', '#aabbcc'],
    ['ffff', null],
    ['#12345g', null],
    ['', null],
    [42, null],
  ])('normalizeColour(%j)', (input, expected) => expect(normalizeColour(input)).toBe(expected));

  it('an accent "fff" becomes #ffffff in the style variables; four digits fall back to the default', () => {
    applyTheme(themeFromPreferences({ accent_color: 'fff' }));
    expect(document.documentElement.style.getPropertyValue('--c-accent')).toBe('#ffffff');
    applyTheme(themeFromPreferences({ accent_color: 'ffff' }));
    expect(document.documentElement.style.getPropertyValue('--c-accent')).toBe('#fabf5a');
    expect(document.documentElement.dataset.ground).toBe('dark');
    expect(document.documentElement.dataset.skin).toBe('modern');
  });

  it('a white background gives a light palette: danger #b02020, terminal surfaces step darker', () => {
    const light = computePalette({ accent: '#fabf5a', background: '#ffffff', skin: 'terminal' });
    expect(light.danger).toBe('#b02020');
    expect(light.surface).toBe('#f7f7f7');
    expect(light.surfaceHigh).toBe('#e8e8e8');
    expect(contrastRatio(light.text, light.surfaceHigh)).toBeGreaterThanOrEqual(4.5);
    const dark = computePalette({ accent: '#fabf5a', background: '#0a0907', skin: 'terminal' });
    expect(dark.danger).toBe('#ff6b6b');
    expect(contrastRatio(dark.text, dark.surfaceHigh)).toBeGreaterThanOrEqual(4.5);
  });

  it('modern skin mixes the accent into the surfaces and picks a readable on-accent colour', () => {
    const p = computePalette({ accent: '#fabf5a', background: '#0a0907', skin: 'modern' });
    expect(p.bg).toBe('#0a0907');
    // The dark background itself reads well on amber.
    expect(p.onAccent).toBe('#0a0907');
    expect(p.border).toBe('rgba(250, 191, 90, 0.16)');
    const onWhiteAccent = computePalette({ accent: '#ffffff', background: '#ffffff', skin: 'modern' });
    expect(onWhiteAccent.onAccent).toBe('#0a0a0a');
  });

  // Presets, the defaults, and the awkward ones: an accent close to its ground in either light.
  it.each([
    ['#fabf5a', '#0a0907'],
    ['#8ad6a7', '#080b09'],
    ['#bda3e0', '#0b090e'],
    ['#b8741a', '#f6f4ef'],
    ['#1a1a1a', '#0a0907'],
    ['#0b0b0b', '#0b0b0b'],
    ['#ffffff', '#ffffff'],
    ['#f6f4ef', '#f0eee8'],
    ['#777777', '#808080'],
  ])('accent %s on %s: control borders, fills and check marks stand out 3:1 in both skins', (accent, background) => {
    for (const skin of ['modern', 'terminal'] as const) {
      const p = computePalette({ accent, background, skin });
      for (const ground of [p.bg, p.surface, p.surfaceRaised, p.surfaceHigh]) {
        expect(contrastRatio(p.control, ground), `${skin} border on ${ground}`).toBeGreaterThanOrEqual(CONTROL_MIN_CONTRAST);
        expect(contrastRatio(p.controlFill, ground), `${skin} fill on ${ground}`).toBeGreaterThanOrEqual(CONTROL_MIN_CONTRAST);
      }
      expect(contrastRatio(p.onControl, p.controlFill), `${skin} mark`).toBeGreaterThanOrEqual(CONTROL_MIN_CONTRAST);
    }
  });

  it('keeps the accent as the fill and the strong border as the border where they already stand out', () => {
    const p = computePalette({ accent: '#fabf5a', background: '#0a0907', skin: 'modern' });
    expect(p.controlFill).toBe('#fabf5a');
    expect(p.control).toBe(p.borderStrong);
  });

  it('reads a boot look only when both colours are valid', () => {
    expect(parseBootLook('{"accent":"c9d65a","background":"#080b09","skin":"terminal"}')).toEqual({
      accent: '#c9d65a',
      background: '#080b09',
      skin: 'terminal',
    });
    expect(parseBootLook('{"accent":"nope","background":"#080b09"}')).toBeNull();
    expect(parseBootLook('{broken')).toBeNull();
  });

  it('gives every name a stable colour of fixed saturation and lightness', () => {
    expect(nameColour('alice', false)).toBe(nameColour('alice', false));
    expect(nameColour('alice', false)).not.toBe(nameColour('alice', true));
    expect(nameColour('alice', false)).not.toBe(nameColour('bob', false));
  });

  it('gives every hue a letter-avatar background that keeps the white initial legible, in that hue', () => {
    for (let hue = 0; hue < 360; hue += 1) {
      const ground = avatarColourOfHue(hue);
      const ratio = contrastRatio(ground, AVATAR_INITIAL_COLOUR);
      expect(ratio, `hue ${hue}: ${ground}`).toBeGreaterThanOrEqual(AVATAR_MIN_CONTRAST);
      // Still a colour of its own, not a near-black that would pass any contrast check.
      expect(ratio, `hue ${hue}: ${ground}`).toBeLessThan(9);
      const drift = Math.abs(hexToHsl(ground).h - hue);
      expect(Math.min(drift, 360 - drift), `hue ${hue}: ${ground}`).toBeLessThan(1);
    }
    expect(AVATAR_MIN_CONTRAST).toBe(4.5);
  });

  it('colours a name\'s avatar by the name\'s hue whatever the ground', () => {
    const names = ['alice', 'bob', 'Zoë', 'u-01J0ROBIN', ''];
    applyTheme({ accent: '#1d3b8a', background: '#f7f5f0', skin: 'modern' });
    const onLight = names.map(avatarColour);
    applyTheme({ accent: '#fabf5a', background: '#0a0907', skin: 'modern' });
    expect(names.map(avatarColour)).toEqual(onLight);
    for (const name of names) expect(avatarColour(name)).toBe(avatarColourOfHue(nameHue(name)));
    expect(new Set(names.map(nameHue)).size).toBe(names.length);
  });

  it.each([
    [16, 16],
    ['18', 18],
    [9, null],
    [29, null],
    [15.5, null],
    ['big', null],
  ])('parseFontSize(%j)', (input, expected) => expect(parseFontSize(input)).toBe(expected));
});
