// The state and motion of the animated dot backdrop: a grid of cells, each with an
// intensity, an alive flag and a phase, advanced frame by frame by one of three algorithms.

export type DotAlgorithm = 'pulsingWave' | 'flowingWave' | 'gameOfLife';
export const DOT_ALGORITHMS: ReadonlyArray<DotAlgorithm> = ['pulsingWave', 'flowingWave', 'gameOfLife'];

export const LIFE_STEP_MS = 120;
export const LIFE_RESEED_EVERY = 30;
export const LIFE_RESEED_CHANCE = 0.03;
export const ALIVE_INTENSITY = 0.55;
export const START_ALIVE_CHANCE = 0.3;
export const ANIMATION_MS = 2500;
export const MAX_FRAME_SECONDS = 0.1;

export interface DotField {
  columns: number;
  rows: number;
  intensity: Float32Array;
  alive: Uint8Array;
  phase: Float32Array;
}

/** Whole pitches that fit in an area, and the offset that centres the grid. */
export function gridFor(width: number, height: number, dotSize: number, spacing: number) {
  const pitch = dotSize + spacing;
  const columns = Math.max(0, Math.floor(width / pitch));
  const rows = Math.max(0, Math.floor(height / pitch));
  return { pitch, columns, rows, offsetX: (width - columns * pitch) / 2, offsetY: (height - rows * pitch) / 2 };
}

/** A fresh field: random phases, a cell alive with probability 0.3. */
export function seedField(columns: number, rows: number, random: () => number = Math.random): DotField {
  const n = columns * rows;
  const field: DotField = { columns, rows, intensity: new Float32Array(n), alive: new Uint8Array(n), phase: new Float32Array(n) };
  for (let i = 0; i < n; i += 1) {
    field.phase[i] = random() * 2 * Math.PI;
    field.alive[i] = random() < START_ALIVE_CHANCE ? 1 : 0;
    field.intensity[i] = field.alive[i] ? ALIVE_INTENSITY : 0;
  }
  return field;
}

/** A resized field: the overlapping cells keep their state, new cells start at zero. */
export function resizeField(old: DotField, columns: number, rows: number): DotField {
  const n = columns * rows;
  const field: DotField = { columns, rows, intensity: new Float32Array(n), alive: new Uint8Array(n), phase: new Float32Array(n) };
  for (let r = 0; r < Math.min(rows, old.rows); r += 1)
    for (let c = 0; c < Math.min(columns, old.columns); c += 1) {
      const from = r * old.columns + c;
      const to = r * columns + c;
      field.intensity[to] = old.intensity[from];
      field.alive[to] = old.alive[from];
      field.phase[to] = old.phase[from];
    }
  return field;
}

export function pulsingWaveStep(field: DotField, dt: number): void {
  const twoPi = 2 * Math.PI;
  for (let i = 0; i < field.phase.length; i += 1) {
    let p = field.phase[i] + dt;
    if (p >= twoPi) p %= twoPi;
    field.phase[i] = p;
    field.intensity[i] = 0.15 + 0.2 * Math.sin(p);
  }
}

export function flowingWaveStep(field: DotField, t: number): void {
  const { columns, rows } = field;
  for (let r = 0; r < rows; r += 1)
    for (let c = 0; c < columns; c += 1) {
      const a = 0.5 + 0.5 * Math.sin((3 * Math.PI * c) / columns + 1.2 * t);
      const b = 0.5 + 0.5 * Math.cos((3 * Math.PI * r) / rows + 0.8 * t);
      field.intensity[r * columns + c] = ((a + b) / 2) * 0.45;
    }
}

/** One generation of Conway's rules on a grid whose edges wrap around. */
export function lifeGeneration(field: DotField, generation: number, random: () => number = Math.random): void {
  const { columns, rows, alive } = field;
  const next = new Uint8Array(alive.length);
  for (let r = 0; r < rows; r += 1)
    for (let c = 0; c < columns; c += 1) {
      let neighbours = 0;
      for (let dr = -1; dr <= 1; dr += 1)
        for (let dc = -1; dc <= 1; dc += 1) {
          if (dr === 0 && dc === 0) continue;
          neighbours += alive[((r + dr + rows) % rows) * columns + ((c + dc + columns) % columns)];
        }
      const i = r * columns + c;
      next[i] = neighbours === 3 || (alive[i] === 1 && neighbours === 2) ? 1 : 0;
    }
  if (generation % LIFE_RESEED_EVERY === 0)
    for (let i = 0; i < next.length; i += 1) if (random() < LIFE_RESEED_CHANCE) next[i] = 1;
  alive.set(next);
  for (let i = 0; i < alive.length; i += 1) field.intensity[i] = alive[i] ? ALIVE_INTENSITY : 0;
}

/** Opacity of a dot as a byte; a cell below 0.02 is fully transparent. */
export function dotAlpha(intensity: number): number {
  if (intensity < 0.02) return 0;
  if (intensity >= 1) return 255;
  return Math.trunc(intensity * 255);
}

export function pickAlgorithm(random: () => number = Math.random): DotAlgorithm {
  return DOT_ALGORITHMS[Math.min(DOT_ALGORITHMS.length - 1, Math.floor(random() * DOT_ALGORITHMS.length))];
}

/** Advances the field by one display frame; returns the new generation count. */
export function advance(
  field: DotField,
  algorithm: DotAlgorithm,
  clock: { t: number; dt: number; elapsedMs: number },
  generation: number,
  random: () => number = Math.random,
): number {
  if (algorithm === 'pulsingWave') pulsingWaveStep(field, clock.dt);
  else if (algorithm === 'flowingWave') flowingWaveStep(field, clock.t);
  else {
    const due = Math.floor(clock.elapsedMs / LIFE_STEP_MS);
    while (generation < due) {
      generation += 1;
      lifeGeneration(field, generation, random);
    }
  }
  return generation;
}
