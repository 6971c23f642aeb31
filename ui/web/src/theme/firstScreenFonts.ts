// The font files the first screen (a returning user's PIN page) draws with, named in the page's
// head as preloads: they are fetched while the main script is still being read, instead of
// after the first layout asks for them, and the first paint, which waits for the text's fonts,
// no longer waits for a second round of fetches.
export const FIRST_SCREEN_FONTS = [
  'geist-sans-latin-400-normal',
  'geist-sans-latin-500-normal',
  'geist-sans-latin-700-normal',
  // The PIN boxes: their digits and what the first layout asks of the extended range.
  'dm-mono-latin-500-normal',
  'dm-mono-latin-ext-500-normal',
] as const;

export interface FontPreload {
  tag: 'link';
  attrs: { rel: 'preload'; as: 'font'; type: 'font/woff2'; href: string; crossorigin: true };
  injectTo: 'head';
}

export interface FontPreloads {
  links: FontPreload[];
  /** Wanted fonts the build has no file for (a font package that renamed its files). */
  missing: string[];
}

/**
 * The preload links for the wanted fonts among the built file names
 * ("assets/<font>.<hash>.woff2"), in the wanted order. Fonts are fetched in CORS mode, so
 * the preload is too: otherwise the font's own request would not reuse it.
 */
export function fontPreloads(fileNames: readonly string[], wanted: readonly string[] = FIRST_SCREEN_FONTS): FontPreloads {
  const links: FontPreload[] = [];
  const missing: string[] = [];
  for (const font of wanted) {
    const file = fileNames.find((name) => name.startsWith(`assets/${font}.`) && /^assets\/[^/]+\.[^./]+\.woff2$/.test(name));
    if (file === undefined) missing.push(font);
    else
      links.push({
        tag: 'link',
        attrs: { rel: 'preload', as: 'font', type: 'font/woff2', href: `/${file}`, crossorigin: true },
        injectTo: 'head',
      });
  }
  return { links, missing };
}
