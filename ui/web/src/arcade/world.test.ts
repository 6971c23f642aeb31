// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  asteroidInterval,
  asteroidLimit,
  enemyInterval,
  enemyLimit,
  makeAsteroid,
  newWorld,
  scoreText,
  stepsFor,
  stepWorld,
  timeText,
  WORLD_HEIGHT,
  WORLD_WIDTH,
  wrappedDistance,
  type AsteroidSize,
  type Input,
  type World,
} from './world';

// A fixed sequence, so every run of a test sees the same world.
function seeded(seed = 7) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}
const idle: Input = { thrust: { x: 0, y: 0 }, aim: { x: WORLD_WIDTH, y: WORLD_HEIGHT / 2 }, firing: false };
const empty = (random = seeded()): World => ({ ...newWorld(random), asteroids: [] });
const run = (world: World, input: Input, steps: number, random = seeded()) => {
  for (let i = 0; i < steps; i++) world = stepWorld(world, input, random);
  return world;
};

describe('the arcade world step', () => {
  it('leaves the given world unchanged', () => {
    const world = newWorld(seeded());
    const copy = structuredClone(world);
    stepWorld(world, { ...idle, firing: true }, seeded());
    expect(world).toEqual(copy);
  });

  it('scores and splits a hit asteroid by its size', () => {
    const cases: Array<[AsteroidSize, number, AsteroidSize[]]> = [
      ['large', 20, ['medium', 'medium']],
      ['medium', 35, ['small', 'small']],
      ['small', 50, []],
    ];
    for (const [size, score, pieces] of cases) {
      const random = seeded();
      const world = empty(random);
      // Right in front of the ship, where its first bullet appears.
      world.asteroids = [makeAsteroid(random, size, { x: WORLD_WIDTH / 2 + 40, y: WORLD_HEIGHT / 2 }, { x: 0, y: 0 })];
      world.ship.invulnerable = 10;
      const after = stepWorld(world, { ...idle, firing: true }, random);
      expect(after.score, size).toBe(score);
      const alive = after.asteroids.filter((a) => !a.dead);
      expect(alive.map((a) => a.size), size).toEqual(pieces);
      for (const piece of alive) {
        const speed = Math.hypot(piece.vx, piece.vy);
        expect(speed).toBeGreaterThanOrEqual(60);
        expect(speed).toBeLessThanOrEqual(120);
      }
    }
  });

  it('fires at most every 0.16 s, 24 units ahead at 720 units/s, and bullets live 1.1 s', () => {
    let world = empty();
    world = stepWorld(world, { ...idle, firing: true }, seeded());
    expect(world.bullets).toHaveLength(1);
    const [bullet] = world.bullets;
    expect(bullet.x - world.ship.x).toBeCloseTo(24, 5);
    expect(Math.hypot(bullet.vx, bullet.vy)).toBeCloseTo(720, 5);
    world = run(world, { ...idle, firing: true }, 59);
    // One second: shots at 0, 0.16, …, 0.96 s.
    expect(world.bullets.length).toBe(7);
    world = run(world, idle, 10);
    expect(world.bullets[0].dead).toBe(true);
  });

  it('thrusts diagonally at the same rate as straight and caps the speed at 320', () => {
    const straight = stepWorld(empty(), { ...idle, thrust: { x: 1, y: 0 } }, seeded()).ship;
    const diagonal = stepWorld(empty(), { ...idle, thrust: { x: 1, y: 1 } }, seeded()).ship;
    expect(Math.hypot(diagonal.vx, diagonal.vy)).toBeCloseTo(Math.hypot(straight.vx, straight.vy), 6);
    const fast = run(empty(), { ...idle, thrust: { x: 1, y: 0 } }, 120).ship;
    expect(Math.hypot(fast.vx, fast.vy)).toBeCloseTo(320, 6);
  });

  it('kills the ship on touching an asteroid only once its invulnerability is over', () => {
    const random = seeded();
    const world = empty(random);
    world.asteroids = [makeAsteroid(random, 'small', { x: WORLD_WIDTH / 2, y: WORLD_HEIGHT / 2 }, { x: 0, y: 0 })];
    const early = run(world, idle, 60, random);
    expect(early.ship.alive).toBe(true);
    const late = run(early, idle, 60, random);
    expect(late.ship.alive).toBe(false);
    expect(late.over).toBe(true);
    const drifting = stepWorld(late, idle, random);
    expect(drifting.time).toBeGreaterThan(late.time);
  });

  it('measures distance the wrapped way', () => {
    expect(wrappedDistance({ x: 5, y: 5 }, { x: WORLD_WIDTH - 5, y: 5 })).toBeCloseTo(10, 6);
    expect(wrappedDistance({ x: 5, y: 5 }, { x: 5, y: WORLD_HEIGHT - 5 })).toBeCloseTo(10, 6);
  });

  it('spawns asteroids and enemies by their limits and intervals', () => {
    const rules: Array<[number, number, number, number, number]> = [
      // seconds, asteroid limit, asteroid interval, enemy limit, enemy interval
      [0, 5, 4, 1, 10],
      [15, 6, 3.5, 1, 9.25],
      [30, 7, 3, 2, 8.5],
      [75, 10, 1.5, 4, 6.25],
      [200, 18, 1.5, 9, 4],
    ];
    for (const [t, al, ai, el, ei] of rules) {
      expect(asteroidLimit(t), `${t}`).toBe(al);
      expect(asteroidInterval(t)).toBeCloseTo(ai, 9);
      expect(enemyLimit(t)).toBe(el);
      expect(enemyInterval(t)).toBeCloseTo(ei, 9);
    }
    let world = newWorld(seeded());
    world.ship.invulnerable = 1000;
    world = run(world, idle, Math.round(5.9 * 60));
    expect(world.enemies).toHaveLength(0);
    world = run(world, idle, 12);
    expect(world.enemies).toHaveLength(1);
    expect(world.asteroids.filter((a) => !a.dead && a.size === 'large').length).toBeLessThanOrEqual(5);
  });

  it('runs fixed steps, catching up at most 0.1 s per frame', () => {
    expect(stepsFor(1 / 60, 0).steps).toBe(1);
    expect(stepsFor(0.5, 0).steps).toBe(6);
    const half = stepsFor(1 / 120, 0);
    expect(half.steps).toBe(0);
    expect(stepsFor(1 / 120, half.carried).steps).toBe(1);
  });

  it('writes the HUD numbers', () => {
    expect(scoreText(420)).toBe('000420');
    expect(timeText(65.9)).toBe('01:05');
  });
});
