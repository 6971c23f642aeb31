// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { advance, dotAlpha, gridFor, lifeGeneration, resizeField, seedField, type DotField } from './dotField';

function fieldOf(rows: string[]): DotField {
  const columns = rows[0].length;
  const field = seedField(columns, rows.length, () => 0.99);
  rows.forEach((line, r) => [...line].forEach((ch, c) => (field.alive[r * columns + c] = ch === '#' ? 1 : 0)));
  return field;
}
const picture = (f: DotField) =>
  Array.from({ length: f.rows }, (_, r) => Array.from({ length: f.columns }, (_, c) => (f.alive[r * f.columns + c] ? '#' : '.')).join(''));

describe('dot backdrop field', () => {
  it('fits whole pitches of dot size plus spacing and centres the grid', () => {
    expect(gridFor(100, 50, 6, 6)).toEqual({ pitch: 12, columns: 8, rows: 4, offsetX: 2, offsetY: 1 });
  });

  it('seeds phases in [0, 2π) and live cells at 0.55 with probability 0.3', () => {
    const values = [0.5, 0.1, 0.25, 0.9];
    let i = 0;
    const f = seedField(2, 1, () => values[i++]);
    expect(Array.from(f.alive)).toEqual([1, 0]);
    expect(f.intensity[0]).toBeCloseTo(0.55);
    expect(f.intensity[1]).toBe(0);
    expect(f.phase[0]).toBeCloseTo(Math.PI);
  });

  it('keeps the overlapping cells on a resize and starts new cells at zero', () => {
    const f = fieldOf(['#.', '.#']);
    f.intensity.set([0.55, 0, 0, 0.55]);
    const g = resizeField(f, 3, 1);
    expect(Array.from(g.alive)).toEqual([1, 0, 0]);
    expect(g.intensity[2]).toBe(0);
  });

  it('runs Conway generations on a grid whose edges wrap around', () => {
    // A blinker lying across the left/right edge flips to vertical and back.
    const f = fieldOf(['.....', '.....', '##..#', '.....', '.....']);
    lifeGeneration(f, 1, () => 1);
    expect(picture(f)).toEqual(['.....', '#....', '#....', '#....', '.....']);
    lifeGeneration(f, 2, () => 1);
    expect(picture(f)).toEqual(['.....', '.....', '##..#', '.....', '.....']);
    expect(f.intensity[10]).toBeCloseTo(0.55);
  });

  it('sows new life on every 30th generation', () => {
    const empty = fieldOf(['...', '...']);
    lifeGeneration(empty, 29, () => 0);
    expect(picture(empty)).toEqual(['...', '...']);
    lifeGeneration(empty, 30, () => 0);
    expect(picture(empty)).toEqual(['###', '###']);
  });

  it('steps the waves by their formulas and the life grid every 120 ms', () => {
    const f = seedField(4, 2, () => 0);
    advance(f, 'pulsingWave', { t: 0, dt: Math.PI / 2, elapsedMs: 0 }, 0);
    expect(f.intensity[0]).toBeCloseTo(0.35);
    advance(f, 'flowingWave', { t: 0, dt: 0, elapsedMs: 0 }, 0);
    expect(f.intensity[0]).toBeCloseTo(((0.5 + 1) / 2) * 0.45);
    const life = fieldOf(['...', '...']);
    expect(advance(life, 'gameOfLife', { t: 0, dt: 0, elapsedMs: 359 }, 0, () => 1)).toBe(2);
  });

  it.each([
    [0.01, 0],
    [0.02, 5],
    [0.55, 140],
    [1, 255],
    [1.4, 255],
  ])('draws intensity %f with opacity %i', (intensity, alpha) => {
    expect(dotAlpha(intensity)).toBe(alpha);
  });
});
