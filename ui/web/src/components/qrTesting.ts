// Test helpers for drawn QR symbols: read back the modules the SVG paints and decode them
// with a general-purpose QR reader, so tests check what a camera would see.
import jsQR, { type QRCode } from 'jsqr';

export interface Drawing {
  svg: SVGSVGElement;
  /** Side of the square in modules, margin included. */
  side: number;
  /** Every module of the square; true where the path paints. */
  grid: boolean[][];
}

/** The modules an SVG of the QR component paints. Only the path commands the drawing uses
 *  are understood; anything else throws, so a changed drawing cannot pass by being skipped. */
export function readDrawing(svg: SVGSVGElement): Drawing {
  const [x0, y0, w, h] = svg.getAttribute('viewBox')!.split(' ').map(Number);
  if (x0 !== 0 || y0 !== 0 || w !== h) throw new Error(`not a square from the origin: ${svg.getAttribute('viewBox')}`);
  const grid = Array.from({ length: h }, () => Array<boolean>(w).fill(false));
  const d = svg.querySelector('path')!.getAttribute('d')!;
  const run = /M(\d+) (\d+)h(\d+)v1h(-\d+)z/y;
  let at = 0;
  while (at < d.length) {
    run.lastIndex = at;
    const m = run.exec(d);
    if (!m) throw new Error(`unreadable path at ${at}: ${d.slice(at, at + 20)}`);
    const [x, y, length, back] = m.slice(1).map(Number);
    if (back !== -length) throw new Error(`a run that does not close: ${m[0]}`);
    for (let i = 0; i < length; i += 1) grid[y][x + i] = true;
    at = run.lastIndex;
  }
  return { svg, side: w, grid };
}

/** The grid as RGBA pixels, `scale` pixels per module: painted modules black, the rest white. */
export function raster(grid: boolean[][], scale: number) {
  const side = grid.length * scale;
  const data = new Uint8ClampedArray(side * side * 4);
  for (let py = 0; py < side; py += 1)
    for (let px = 0; px < side; px += 1) {
      const v = grid[Math.floor(py / scale)][Math.floor(px / scale)] ? 0 : 255;
      data.set([v, v, v, 255], (py * side + px) * 4);
    }
  return { data, side };
}

/** What a reader makes of the drawn symbol, or null when it finds none. */
export function decodeDrawing(svg: SVGSVGElement, scale = 3): QRCode | null {
  const { data, side } = raster(readDrawing(svg).grid, scale);
  return jsQR(data, side, side, { inversionAttempts: 'dontInvert' });
}
