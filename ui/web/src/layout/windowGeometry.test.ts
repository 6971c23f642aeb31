// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { cornerOnAMonitor, parseWindowState } from './windowGeometry';

describe('window geometry', () => {
  it.each([
    ['{"width":800,"height":600,"x":10,"y":20}', { width: 800, height: 600, x: 10, y: 20 }],
    ['{"width":420,"height":360,"x":-200,"y":0}', { width: 420, height: 360, x: -200, y: 0 }],
    ['{"width":419,"height":600,"x":10,"y":20}', null],
    ['{"width":800,"height":8193,"x":10,"y":20}', null],
    ['{"width":800,"height":600,"x":-201,"y":20}', null],
    ['{"width":800,"height":600,"x":10,"y":-1}', null],
    ['{"width":"800","height":600,"x":10,"y":20}', null],
    ['not json', null],
    [null, null],
  ])('%s reads as %o', (text, state) => {
    expect(parseWindowState(text)).toEqual(state);
  });

  const monitors = [
    { position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 },
    { position: { x: 3840, y: 0 }, size: { width: 1280, height: 1024 }, scaleFactor: 1 },
  ];
  it.each([
    [{ x: 100, y: 100 }, true],
    [{ x: 1919, y: 1079 }, true],
    [{ x: 1920, y: 100 }, false], // between the scaled first monitor and the second one
    [{ x: 3900, y: 500 }, true],
    [{ x: 6000, y: 100 }, false],
  ])('a corner at %o is on a monitor: %s', (corner, on) => {
    expect(cornerOnAMonitor({ width: 800, height: 600, ...corner }, monitors)).toBe(on);
  });
});
