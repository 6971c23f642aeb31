import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { mount, prepareDom, type Mounted } from '../auth/screenTesting';
import { contrastRatio, luminance, normalizeColour, rgbToHex } from '../theme/colour';
import { applyTheme, DEFAULT_ACCENT, DEFAULT_BACKGROUND } from '../theme/theme';
import { QrCode } from './QrCode';
import { decodeDrawing, readDrawing } from './qrTesting';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

const B64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const secret = (seed: number) => Array.from({ length: 43 }, (_, i) => B64URL[(seed * 7 + i * 13) % 64]).join('');
// The two codes a user is shown: a link code of a signed-in device and the offer code of a
// new device (its link id carries the post-quantum marker).
const LINK_CODE = `venlox-link:v1:01J0LINK0000000000000000AB:${secret(1)}`;
const OFFER_CODE = `venlox-link:v2:${'01J0OFFER'.padEnd(26, '0')}-PQ1-${'0123456789ABCDEFGHJKMNPQ'}:${secret(2)}`;

// Byte-mode capacities of versions 1 to 10 at each error correction level (ISO/IEC 18004).
const BYTE_CAPACITY: Record<'L' | 'M' | 'Q' | 'H', number[]> = {
  L: [17, 32, 53, 78, 106, 134, 154, 192, 230, 271],
  M: [14, 26, 42, 62, 84, 106, 122, 152, 180, 213],
  Q: [11, 20, 32, 46, 60, 74, 86, 108, 130, 151],
  H: [7, 14, 24, 34, 44, 58, 64, 84, 98, 119],
};
const smallestVersion = (level: keyof typeof BYTE_CAPACITY, bytes: number) => BYTE_CAPACITY[level].findIndex((c) => c >= bytes) + 1;

describe('the QR code of a sign-in code', () => {
  it.each([
    ['an 85-character link code', LINK_CODE, 85],
    ['a 114-character offer code', OFFER_CODE, 114],
  ])('%s decodes back to the code, at level M, inside a 2-module margin', (_, code, length) => {
    expect(code).toHaveLength(length);
    screen = mount(<QrCode value={code} title="Sign-in code for your phone to scan" />);
    const svg = screen.host.querySelector('svg')!;
    const { side, grid } = readDrawing(svg);
    const read = decodeDrawing(svg, 4);
    expect(read?.data).toBe(code);
    // The smallest version that holds the code at level M, and not at any other level.
    expect(read?.version).toBe(smallestVersion('M', length));
    for (const other of ['L', 'Q', 'H'] as const) expect(smallestVersion(other, length)).not.toBe(read?.version);

    // Every dark module lies inside the margin, and the finder patterns touch it on all sides.
    const dark = grid.flatMap((row, y) => row.flatMap((on, x) => (on ? [[x, y]] : [])));
    const xs = dark.map(([x]) => x);
    const ys = dark.map(([, y]) => y);
    expect([Math.min(...xs), Math.min(...ys)]).toEqual([2, 2]);
    expect([Math.max(...xs), Math.max(...ys)]).toEqual([side - 3, side - 3]);
    expect(side).toBe(17 + 4 * read!.version + 4);

    // The level is also written in the symbol's format bits, once by the top-left finder and
    // once by the two others: after the fixed mask, level M reads 1 then 0 at the top.
    const count = side - 4;
    const at = (x: number, y: number) => grid[y + 2][x + 2];
    expect([at(0, 8), at(1, 8)]).toEqual([true, false]);
    expect([at(8, count - 1), at(8, count - 2)]).toEqual([true, false]);

    expect(svg.getAttribute('width')).toBe('208');
    expect(svg.getAttribute('height')).toBe('208');
  });

  // The fill an element is painted with as a hex colour, theme variables resolved.
  const paintOf = (element: SVGElement) => {
    let fill = element.style.fill.trim();
    const variable = /^var\((--[\w-]+)\)$/.exec(fill);
    if (variable) fill = document.documentElement.style.getPropertyValue(variable[1]).trim();
    const rgb = /^rgb\((\d+),\s*(\d+),\s*(\d+)\)$/.exec(fill);
    const hex = rgb ? rgbToHex({ r: Number(rgb[1]), g: Number(rgb[2]), b: Number(rgb[3]) }) : normalizeColour(fill);
    if (!hex) throw new Error(`unreadable fill: "${element.style.fill}"`);
    return hex;
  };

  it.each([
    ['the default dark look', { accent: DEFAULT_ACCENT, background: DEFAULT_BACKGROUND, skin: 'modern' }],
    ['a dark terminal look', { accent: '#8ad6a7', background: '#080b09', skin: 'terminal' }],
    ['a light look with a dark accent', { accent: '#1d3b8a', background: '#f7f5f0', skin: 'modern' }],
    ['a light terminal look', { accent: '#2f6b3a', background: '#ffffff', skin: 'terminal' }],
    ['a light look with a light accent', { accent: '#fabf5a', background: '#eeeeee', skin: 'modern' }],
  ] as const)('in %s, paints dark modules on a light ground that takes in the quiet zone, under its title', (_, look) => {
    applyTheme(look);
    screen = mount(<QrCode value={LINK_CODE} title="Sign-in code for your phone to scan" testId="qr" />);
    const svg = screen.host.querySelector<SVGSVGElement>('[data-testid="qr"]')!;
    const ground = svg.querySelector('rect')!;
    const modules = svg.querySelector('path')!;
    const [light, dark] = [paintOf(ground), paintOf(modules)];
    expect(luminance(dark)).toBeLessThan(luminance(light));
    expect(contrastRatio(light, dark)).toBeGreaterThanOrEqual(15);
    // The ground covers the whole square, margin included, and lies under the modules.
    const side = svg.getAttribute('viewBox')!.split(' ')[2];
    expect([ground.getAttribute('x'), ground.getAttribute('y'), ground.getAttribute('width'), ground.getAttribute('height')]).toEqual(['0', '0', side, side]);
    expect(ground.compareDocumentPosition(modules) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(svg.querySelector('title')?.textContent).toBe('Sign-in code for your phone to scan');
    expect(svg.getAttribute('aria-label')).toBe('Sign-in code for your phone to scan');
  });

  it('redraws when the code changes', () => {
    screen = mount(<QrCode value={LINK_CODE} title="t" />);
    const svg = () => screen!.host.querySelector('svg')!;
    const first = readDrawing(svg()).side;
    screen.rerender(<QrCode value={OFFER_CODE} title="t" />);
    expect(decodeDrawing(svg())?.data).toBe(OFFER_CODE);
    expect(readDrawing(svg()).side).not.toBe(first);
  });
});
