// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { FIRST_SCREEN_FONTS, fontPreloads } from './firstScreenFonts';

const built = [
  'assets/index.CFXSwHZo.js',
  'assets/geist-sans-latin-400-normal.gapTbOY8.woff2',
  'assets/geist-sans-latin-400-normal.Bx1cTq9a.woff',
  'assets/geist-sans-latin-500-normal.uokXdC-Q.woff2',
  'assets/dm-mono-latin-ext-500-normal.BtRyHRi6.woff2',
  'assets/dm-mono-latin-500-normal.DRMDZjhP.woff2',
  'assets/nested/geist-sans-latin-700-normal.AAAAAAAA.woff2',
];

interface Case {
  what: string;
  wanted: string[];
  hrefs: string[];
  missing: string[];
  files?: string[];
}

describe('the first screen font preloads', () => {
  it.each<Case>([
    {
      what: 'the woff2 file of each wanted font, in the wanted order',
      wanted: ['geist-sans-latin-500-normal', 'geist-sans-latin-400-normal'],
      hrefs: ['/assets/geist-sans-latin-500-normal.uokXdC-Q.woff2', '/assets/geist-sans-latin-400-normal.gapTbOY8.woff2'],
      missing: [],
    },
    {
      what: 'a name that starts another font name does not take that font',
      wanted: ['dm-mono-latin-500-normal'],
      hrefs: ['/assets/dm-mono-latin-500-normal.DRMDZjhP.woff2'],
      missing: [],
    },
    {
      what: 'a font only in a nested folder or as woff is missing',
      wanted: ['geist-sans-latin-700-normal', 'geist-sans-latin-400-normal'],
      hrefs: ['/assets/geist-sans-latin-400-normal.gapTbOY8.woff2'],
      missing: ['geist-sans-latin-700-normal'],
    },
    { what: 'nothing built, all missing', wanted: ['dm-mono-latin-500-normal'], hrefs: [], missing: ['dm-mono-latin-500-normal'], files: [] },
  ])('$what', ({ wanted, hrefs, missing, files }) => {
    const result = fontPreloads(files ?? built, wanted);
    expect(result.links.map((link) => link.attrs.href)).toEqual(hrefs);
    expect(result.missing).toEqual(missing);
  });

  it('asks as the font faces do (CORS, woff2) in the head', () => {
    const [link] = fontPreloads(built, ['geist-sans-latin-400-normal']).links;
    expect(link).toEqual({
      tag: 'link',
      attrs: { rel: 'preload', as: 'font', type: 'font/woff2', href: '/assets/geist-sans-latin-400-normal.gapTbOY8.woff2', crossorigin: true },
      injectTo: 'head',
    });
  });

  it('names fonts that the interface really ships', () => {
    const files = Object.keys(import.meta.glob('/node_modules/@fontsource/{geist-sans,dm-mono}/files/*.woff2'));
    const shipped = files.map((path) => `assets/${path.split('/').pop()!.replace(/\.woff2$/, '.hash1234.woff2')}`);
    expect(shipped.length).toBeGreaterThan(FIRST_SCREEN_FONTS.length);
    expect(fontPreloads(shipped).missing).toEqual([]);
    expect(fontPreloads(shipped).links).toHaveLength(FIRST_SCREEN_FONTS.length);
  });
});
