// The theme engine: two colours and a skin become the palette of CSS variables.
import { contrastRatio, hexToHsl, hsl, luminance, mix, normalizeColour, withAlpha } from './colour';

export type Skin = 'modern' | 'terminal';

export interface ThemeInput {
  accent: string;
  background: string;
  skin: Skin;
}

export const DEFAULT_ACCENT = '#fabf5a';
export const DEFAULT_BACKGROUND = '#0a0907';
export const BOOT_LOOK_KEY = 'venlox:boot-look';

export const ACCENT_PRESETS: ReadonlyArray<[string, string]> = [
  ['Amber', '#fabf5a'],
  ['Citron', '#c9d65a'],
  ['Mint', '#8ad6a7'],
  ['Glass', '#7ec5d6'],
  ['Lilac', '#bda3e0'],
  ['Rust', '#d68f5a'],
];
export const BACKGROUND_PRESETS: ReadonlyArray<[string, string]> = [
  ['Warm', '#0a0907'],
  ['Neutral', '#0b0b0b'],
  ['Cool', '#090b0f'],
  ['Green', '#080b09'],
  ['Purple', '#0b090e'],
];

export interface Palette {
  bg: string;
  surface: string;
  surfaceRaised: string;
  surfaceHigh: string;
  text: string;
  textDim: string;
  textMuted: string;
  border: string;
  borderSoft: string;
  borderStrong: string;
  accent: string;
  accentBright: string;
  accentDim: string;
  accentMuted: string;
  accentFaint: string;
  accentSoft: string;
  accentMid: string;
  onAccent: string;
  danger: string;
  onDanger: string;
  warning: string;
  success: string;
  hover: string;
  active: string;
  focusRing: string;
  /** Borders of check boxes, radio buttons, switches and fields; 3:1 against every surface. */
  control: string;
  /** Fill of a checked box, a chosen radio button and a switch that is on; 3:1 likewise. */
  controlFill: string;
  /** The check mark and the on switch's knob, on the fill. */
  onControl: string;
}

export const PALETTE_VARIABLES: ReadonlyArray<[string, keyof Palette]> = [
  ['--c-bg', 'bg'],
  ['--c-surface', 'surface'],
  ['--c-surface-raised', 'surfaceRaised'],
  ['--c-surface-high', 'surfaceHigh'],
  ['--c-text', 'text'],
  ['--c-text-dim', 'textDim'],
  ['--c-text-muted', 'textMuted'],
  ['--c-border', 'border'],
  ['--c-border-soft', 'borderSoft'],
  ['--c-border-active', 'borderStrong'],
  ['--c-accent', 'accent'],
  ['--c-accent-bright', 'accentBright'],
  ['--c-accent-dim', 'accentDim'],
  ['--c-accent-muted', 'accentMuted'],
  ['--c-accent-faint', 'accentFaint'],
  ['--c-accent-soft', 'accentSoft'],
  ['--c-accent-mid', 'accentMid'],
  ['--c-on-accent', 'onAccent'],
  ['--c-danger', 'danger'],
  ['--c-on-danger', 'onDanger'],
  ['--c-warning', 'warning'],
  ['--c-voice-connected', 'success'],
  ['--c-hover', 'hover'],
  ['--c-active', 'active'],
  ['--c-focus-ring', 'focusRing'],
  ['--c-control', 'control'],
  ['--c-control-fill', 'controlFill'],
  ['--c-on-control', 'onControl'],
];

export function isLightBackground(background: string): boolean {
  return luminance(background) > 0.18;
}

/** Text colour on a fill: the background when it reads well, else black or white (black wins ties). */
function onColour(fill: string, background: string): string {
  if (contrastRatio(background, fill) >= 4.5) return background;
  return contrastRatio('#0a0a0a', fill) >= contrastRatio('#ffffff', fill) ? '#0a0a0a' : '#ffffff';
}

/** Non-text parts of a control (its border, its check mark) need 3:1 against what is behind them. */
export const CONTROL_MIN_CONTRAST = 3;

const lowestContrast = (colour: string, grounds: string[]) => Math.min(...grounds.map((g) => contrastRatio(colour, g)));

/** The colour itself when it stands out 3:1 from every ground, else the first shade of it,
 *  lighter on a dark ground and darker on a light one, that does; else white or black. */
function shadeForControls(colour: string, grounds: string[], light: boolean): string {
  if (lowestContrast(colour, grounds) >= CONTROL_MIN_CONTRAST) return colour;
  const c = hexToHsl(colour);
  for (let k = 2; k <= 100; k += 2) {
    const candidate = hsl(c.h, c.s, light ? c.l - k : c.l + k);
    if (lowestContrast(candidate, grounds) >= CONTROL_MIN_CONTRAST) return candidate;
  }
  return light ? '#000000' : '#ffffff';
}

/** The control colours of a palette: borders from the skin's strong border, the fill from the
 *  accent, each shaded until it stands out from every surface a control may sit on. */
function controlColours(p: Omit<Palette, 'control' | 'controlFill' | 'onControl'>, borderBase: string, light: boolean) {
  const grounds = [p.bg, p.surface, p.surfaceRaised, p.surfaceHigh];
  const control = shadeForControls(borderBase, grounds, light);
  const controlFill = shadeForControls(p.accent, grounds, light);
  return { control, controlFill, onControl: onColour(controlFill, p.bg) };
}

export function computePalette(input: ThemeInput): Palette {
  const { accent, background, skin } = input;
  const light = isLightBackground(background);
  const a = hexToHsl(accent);
  const danger = light ? '#b02020' : '#ff6b6b';
  const common = {
    accent,
    accentBright: hsl(a.h, a.s, a.l + 13),
    accentDim: hsl(a.h, 45, 45),
    accentMuted: hsl(a.h, 35, 25),
    accentFaint: mix(accent, background, 0.1),
    accentSoft: mix(accent, background, 0.16),
    accentMid: mix(accent, background, 0.22),
    danger,
    warning: '#f0c674',
    success: '#69d39e',
    onAccent: onColour(accent, background),
    onDanger: onColour(danger, background),
    bg: background,
  };
  if (skin === 'modern') {
    const base = light ? '#000000' : '#ffffff';
    const tone = (wa: number, wb: number) => mix(accent, mix(base, background, wb), wa);
    const modern = {
      ...common,
      surface: tone(0.05, 0.025),
      surfaceRaised: tone(0.07, 0.048),
      surfaceHigh: tone(0.1, 0.075),
      text: tone(0.22, 0.95),
      textDim: tone(0.3, 0.69),
      textMuted: tone(0.34, 0.55),
      borderStrong: tone(0.5, 0.3),
      border: withAlpha(accent, 0.16),
      borderSoft: withAlpha(accent, 0.1),
      hover: withAlpha(base, 0.05),
      active: withAlpha(accent, 0.13),
      focusRing: withAlpha(accent, 0.22),
    };
    return { ...modern, ...controlColours(modern, modern.borderStrong, light) };
  }
  const bg = hexToHsl(background);
  const step = light ? -3 : 3;
  const surfaceHigh = hsl(bg.h, bg.s, bg.l + 3 * step);
  let text = light ? '#000000' : '#ffffff';
  for (let k = 0; k <= 100; k += 2) {
    const candidate = hsl(a.h, a.s, light ? a.l - k : a.l + k);
    if (contrastRatio(candidate, surfaceHigh) >= 4.5) {
      text = candidate;
      break;
    }
  }
  const terminal = {
    ...common,
    surface: hsl(bg.h, bg.s, bg.l + step),
    surfaceRaised: hsl(bg.h, bg.s, bg.l + 2 * step),
    surfaceHigh,
    text,
    textDim: hsl(a.h, 28, light ? 30 : 70),
    textMuted: hsl(a.h, 18, light ? 36 : 59),
    border: withAlpha(accent, 0.22),
    borderSoft: withAlpha(accent, 0.12),
    borderStrong: withAlpha(accent, 0.66),
    hover: withAlpha(accent, 0.08),
    active: withAlpha(accent, 0.14),
    focusRing: withAlpha(accent, 0.22),
  };
  // The strong border is the accent at 66 % over the ground: that mix is where shading starts.
  return { ...terminal, ...controlColours(terminal, mix(accent, background, 0.66), light) };
}

/** Skin as stored in preferences: "terminal" stays, everything else is "modern". */
export function normalizeSkin(value: unknown): Skin {
  return value === 'terminal' ? 'terminal' : 'modern';
}

/** Theme input from preference values; invalid colours fall back to the defaults. */
export function themeFromPreferences(prefs: {
  accent_color?: string | null;
  accent_hex?: string | null;
  background_color?: string | null;
  skin?: unknown;
}): ThemeInput {
  return {
    accent: normalizeColour(prefs.accent_color) ?? normalizeColour(prefs.accent_hex) ?? DEFAULT_ACCENT,
    background: normalizeColour(prefs.background_color) ?? DEFAULT_BACKGROUND,
    skin: normalizeSkin(prefs.skin),
  };
}

/** The remembered boot look, used only when both colours are valid. */
export function parseBootLook(text: string | null): ThemeInput | null {
  if (!text) return null;
  try {
    const raw = JSON.parse(text) as Record<string, unknown>;
    const accent = normalizeColour(raw.accent);
    const background = normalizeColour(raw.background);
    if (!accent || !background) return null;
    return { accent, background, skin: normalizeSkin(raw.skin) };
  } catch {
    return null;
  }
}

let backgroundLightness = 0;
let lastInput: ThemeInput = { accent: DEFAULT_ACCENT, background: DEFAULT_BACKGROUND, skin: 'modern' };

export function currentThemeInput(): ThemeInput {
  return lastInput;
}

/** Whether the applied background counts as light (its HSL lightness above 50). */
export function backgroundIsLight(): boolean {
  return backgroundLightness > 50;
}

export function applyTheme(input: ThemeInput, options: { remember?: boolean } = {}): Palette {
  const palette = computePalette(input);
  const root = document.documentElement;
  for (const [variable, key] of PALETTE_VARIABLES) root.style.setProperty(variable, palette[key]);
  root.dataset.skin = input.skin;
  root.dataset.ground = isLightBackground(input.background) ? 'light' : 'dark';
  backgroundLightness = Math.round(hexToHsl(input.background).l);
  lastInput = input;
  if (options.remember) {
    try {
      localStorage.setItem(BOOT_LOOK_KEY, JSON.stringify(input));
    } catch {
      /* storage unavailable: the defaults apply at the next start */
    }
  }
  return palette;
}

export function forgetBootLook(): void {
  try {
    localStorage.removeItem(BOOT_LOOK_KEY);
  } catch {
    /* nothing remembered */
  }
}

const nameColourCache = new Map<string, string>();

/** The hue a name is shown in: FNV-1a over its UTF-16 code units. */
export function nameHue(name: string): number {
  let hash = 2166136261;
  for (let i = 0; i < name.length; i++) {
    hash ^= name.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash % 360;
}

/** A stable colour for a name, of fixed saturation and lightness for the ground it is on. */
export function nameColour(name: string, light = backgroundIsLight()): string {
  const key = `${light ? 'l' : 'd'}:${name}`;
  const cached = nameColourCache.get(key);
  if (cached) return cached;
  const colour = hsl(nameHue(name), 65, light ? 35 : 68);
  nameColourCache.set(key, colour);
  return colour;
}

/** The colour of the initial on a letter avatar. */
export const AVATAR_INITIAL_COLOUR = '#ffffff';
/** Normal-size text needs 4.5:1 against its background to stay legible. */
export const AVATAR_MIN_CONTRAST = 4.5;
const AVATAR_TOP_LIGHTNESS = 50;
const avatarColourCache = new Map<number, string>();

/** The background of a letter avatar in a hue: the lightest shade of it, at the name colours'
 *  saturation, that keeps the white initial at the minimum contrast. Yellows and greens are
 *  bright at any lightness, so they come out darker than blues and purples. */
export function avatarColourOfHue(hue: number): string {
  const cached = avatarColourCache.get(hue);
  if (cached) return cached;
  let lightness = AVATAR_TOP_LIGHTNESS;
  let colour = hsl(hue, 65, lightness);
  while (lightness > 0 && contrastRatio(colour, AVATAR_INITIAL_COLOUR) < AVATAR_MIN_CONTRAST) {
    lightness -= 1;
    colour = hsl(hue, 65, lightness);
  }
  avatarColourCache.set(hue, colour);
  return colour;
}

/** The background of a name's letter avatar: the name's own hue, whatever the ground. */
export const avatarColour = (name: string) => avatarColourOfHue(nameHue(name));

export const FONT_SIZE_MIN = 10;
export const FONT_SIZE_MAX = 28;

/** A whole number of pixels from 10 to 28, else null. */
/** Where this device keeps a user's font size. */
export const fontSizeKey = (userId: string | null | undefined) => `venlox-font-size:${userId ?? 'anon'}`;

export function parseFontSize(value: unknown): number | null {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  if (typeof n !== 'number' || !Number.isInteger(n) || n < FONT_SIZE_MIN || n > FONT_SIZE_MAX) return null;
  return n;
}

// The root font size in pixels, known from the last size set or else read once from the
// page's style; views that size things in rem ask for it while scrolling, where reading the
// computed style every time would cost a style recalculation.
let rootFontPx: number | null = null;
const fontSizeListeners = new Set<() => void>();

export function setFontSize(px: number): void {
  document.documentElement.style.setProperty('--font-size-base', `${px}px`);
  if (rootFontPx === px) return;
  rootFontPx = px;
  for (const listener of [...fontSizeListeners]) listener();
}

/** The root font size in pixels (16 when the page's style gives none). */
export function rootFontSizePx(): number {
  rootFontPx ??= parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  return rootFontPx;
}

/** Calls `listener` after each change of the font size; returns the call that stops it. */
export function onFontSizeChange(listener: () => void): () => void {
  fontSizeListeners.add(listener);
  return () => fontSizeListeners.delete(listener);
}

export const MOTION_VARIABLES: ReadonlyArray<[string, string]> = [
  ['--motion-fast', '120ms'],
  ['--motion-base', '180ms'],
  ['--motion-slow', '240ms'],
  ['--motion-ease-out', 'cubic-bezier(0.22, 1, 0.36, 1)'],
  ['--motion-message-rise', '10px'],
  ['--motion-popover-rise', '4px'],
  ['--motion-pop-from', '0.7'],
  ['--motion-pop-peak', '1.08'],
  ['--motion-bump', '1.08'],
  ['--motion-hover-scale', '1.15'],
];

export function applyMotionVariables(): void {
  const root = document.documentElement;
  for (const [name, value] of MOTION_VARIABLES) root.style.setProperty(name, value);
}
