// A sign-in code drawn as a QR symbol for another device's camera: one look wherever a code
// is shown, so a phone that learned to read one reads them all. The symbol is an SVG whose
// unit is one module, so it stays sharp at any zoom. It is drawn dark on light whatever the
// skin: readers look for dark modules inside a light quiet zone, and a light theme would
// otherwise turn the accent and background colours round into light modules on dark.
import qrcode from 'qrcode-generator';
import { useMemo } from 'react';

/** Side of the drawn code in CSS pixels. */
export const QR_SIZE_PX = 208;
/** Quiet zone around the symbol, in modules: narrow enough to leave the modules large in a
 *  small square, wide enough for the phone readers we ship against. */
export const QR_MARGIN_MODULES = 2;
/** Level M restores up to 15% damaged modules: room for glare on a screen without making
 *  the symbol of a long link code too dense for a 208-pixel square. */
export const QR_ERROR_CORRECTION = 'M';
/** The modules, and the ground they lie on (the quiet zone included). */
export const QR_DARK = '#000000';
export const QR_LIGHT = '#ffffff';

/** The modules of the smallest symbol that holds `text` as bytes, row by row; true is dark. */
export function qrModules(text: string): boolean[][] {
  const symbol = qrcode(0, QR_ERROR_CORRECTION);
  symbol.addData(text, 'Byte');
  symbol.make();
  const count = symbol.getModuleCount();
  return Array.from({ length: count }, (_, row) => Array.from({ length: count }, (_, col) => symbol.isDark(row, col)));
}

/** Path data of the dark modules, one unit per module, moved in by `margin` on both axes.
 *  Each horizontal run of dark modules is one rectangle, which keeps the path short and
 *  leaves no hairline seams between neighbours. */
export function darkModulePath(modules: boolean[][], margin: number): string {
  const parts: string[] = [];
  modules.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      if (!row[x]) {
        x += 1;
        continue;
      }
      const start = x;
      while (x < row.length && row[x]) x += 1;
      parts.push(`M${start + margin} ${y + margin}h${x - start}v1h${start - x}z`);
    }
  });
  return parts.join('');
}

export function QrCode({ value, title, testId }: { value: string; title: string; testId?: string }) {
  const modules = useMemo(() => qrModules(value), [value]);
  const side = modules.length + 2 * QR_MARGIN_MODULES;
  return (
    <svg
      className="qr-code"
      data-testid={testId}
      role="img"
      aria-label={title}
      width={QR_SIZE_PX}
      height={QR_SIZE_PX}
      viewBox={`0 0 ${side} ${side}`}
      shapeRendering="crispEdges"
    >
      <title>{title}</title>
      <rect x={0} y={0} width={side} height={side} style={{ fill: QR_LIGHT }} />
      <path d={darkModulePath(modules, QR_MARGIN_MODULES)} style={{ fill: QR_DARK }} />
    </svg>
  );
}
