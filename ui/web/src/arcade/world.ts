// The arcade's world and its step: a pure function from one state, the player's input and a
// random source to the next state, advanced in fixed steps of 1/60 s. Drawing lives apart.

export const WORLD_WIDTH = 1280;
export const WORLD_HEIGHT = 720;
export const STEP_SECONDS = 1 / 60;
export const MAX_CATCH_UP_SECONDS = 0.1;

export const SHIP_RADIUS = 14;
export const SHIP_THRUST = 1200;
export const SHIP_DAMPING = 1.4;
export const SHIP_MAX_SPEED = 320;
export const SHIP_INVULNERABLE_SECONDS = 1.6;
export const FIRE_INTERVAL = 0.16;
export const BULLET_RADIUS = 4;
export const BULLET_SPEED = 720;
export const BULLET_LIFE = 1.1;
export const BULLET_OFFSET = 24;

export type AsteroidSize = 'large' | 'medium' | 'small';
export const ASTEROID_RADIUS: Record<AsteroidSize, number> = { large: 54, medium: 33, small: 19 };
export const ASTEROID_SCORE: Record<AsteroidSize, number> = { large: 20, medium: 35, small: 50 };
const SMALLER: Record<AsteroidSize, AsteroidSize | null> = { large: 'medium', medium: 'small', small: null };
export const START_ASTEROIDS = 4;

export const ENEMY_RADIUS = 19;
export const ENEMY_SCORE = 150;
export const ENEMY_FIRST_AT = 6;
export const ENEMY_ACCEL = 60;
export const ENEMY_MAX_SPEED = 110;
export const ENEMY_RANGE = 520;
export const ENEMY_BULLET_SPEED = 280;
export const ENEMY_BULLET_LIFE = 2.6;

export interface Vec {
  x: number;
  y: number;
}
export interface Ship extends Vec {
  vx: number;
  vy: number;
  angle: number;
  invulnerable: number;
  cooldown: number;
  alive: boolean;
}
export interface Bullet extends Vec {
  vx: number;
  vy: number;
  life: number;
  hostile: boolean;
  dead: boolean;
}
export interface Asteroid extends Vec {
  vx: number;
  vy: number;
  size: AsteroidSize;
  angle: number;
  spin: number;
  corners: number[]; // each corner's distance as a share of the radius
  dead: boolean;
}
export interface Enemy extends Vec {
  vx: number;
  vy: number;
  cooldown: number;
  dead: boolean;
}
export interface World {
  time: number;
  score: number;
  ship: Ship;
  bullets: Bullet[];
  asteroids: Asteroid[];
  enemies: Enemy[];
  nextAsteroidAt: number;
  nextEnemyAt: number;
  over: boolean;
}
export interface Input {
  thrust: Vec; // each component -1, 0 or 1
  aim: Vec; // a point in the world
  firing: boolean;
}
export type Random = () => number;

const between = (random: Random, low: number, high: number) => low + random() * (high - low);

/** The shortest way from a to b on the wrapping field. */
export function wrappedDelta(a: Vec, b: Vec): Vec {
  let dx = b.x - a.x;
  let dy = b.y - a.y;
  if (dx > WORLD_WIDTH / 2) dx -= WORLD_WIDTH;
  else if (dx < -WORLD_WIDTH / 2) dx += WORLD_WIDTH;
  if (dy > WORLD_HEIGHT / 2) dy -= WORLD_HEIGHT;
  else if (dy < -WORLD_HEIGHT / 2) dy += WORLD_HEIGHT;
  return { x: dx, y: dy };
}
export const wrappedDistance = (a: Vec, b: Vec) => Math.hypot(wrappedDelta(a, b).x, wrappedDelta(a, b).y);
const wrap = (v: number, size: number) => ((v % size) + size) % size;

/** How many asteroids may exist after `seconds`, and the wait between two spawns. */
export const asteroidLimit = (seconds: number) => 5 + Math.floor(seconds / 15);
export const asteroidInterval = (seconds: number) => 4 - Math.min(2.5, seconds / 30);
export const enemyLimit = (seconds: number) => 1 + Math.floor(seconds / 25);
export const enemyInterval = (seconds: number) => 10 - Math.min(6, seconds / 20);

function edgePoint(random: Random): Vec {
  const edge = Math.floor(random() * 4);
  const along = random();
  if (edge === 0) return { x: along * WORLD_WIDTH, y: 0 };
  if (edge === 1) return { x: WORLD_WIDTH, y: along * WORLD_HEIGHT };
  if (edge === 2) return { x: along * WORLD_WIDTH, y: WORLD_HEIGHT };
  return { x: 0, y: along * WORLD_HEIGHT };
}

export function makeAsteroid(random: Random, size: AsteroidSize, at: Vec, velocity: Vec): Asteroid {
  const count = 8 + Math.floor(random() * 4);
  return {
    x: at.x,
    y: at.y,
    vx: velocity.x,
    vy: velocity.y,
    size,
    angle: 0,
    spin: between(random, -0.75, 0.75),
    corners: Array.from({ length: count }, () => between(random, 0.78, 1.12)),
    dead: false,
  };
}

/** A large asteroid entering at an edge, heading for a point in the middle half of the field. */
export function enteringAsteroid(random: Random): Asteroid {
  const from = edgePoint(random);
  const target = { x: between(random, WORLD_WIDTH / 4, (3 * WORLD_WIDTH) / 4), y: between(random, WORLD_HEIGHT / 4, (3 * WORLD_HEIGHT) / 4) };
  const speed = between(random, 40, 100);
  const heading = Math.atan2(target.y - from.y, target.x - from.x);
  return makeAsteroid(random, 'large', from, { x: Math.cos(heading) * speed, y: Math.sin(heading) * speed });
}

export function newWorld(random: Random): World {
  return {
    time: 0,
    score: 0,
    ship: { x: WORLD_WIDTH / 2, y: WORLD_HEIGHT / 2, vx: 0, vy: 0, angle: 0, invulnerable: SHIP_INVULNERABLE_SECONDS, cooldown: 0, alive: true },
    bullets: [],
    asteroids: Array.from({ length: START_ASTEROIDS }, () => enteringAsteroid(random)),
    enemies: [],
    nextAsteroidAt: asteroidInterval(0),
    nextEnemyAt: ENEMY_FIRST_AT,
    over: false,
  };
}

function moveShip(ship: Ship, input: Input, dt: number) {
  const length = Math.hypot(input.thrust.x, input.thrust.y);
  if (length > 0) {
    ship.vx += (input.thrust.x / length) * SHIP_THRUST * dt;
    ship.vy += (input.thrust.y / length) * SHIP_THRUST * dt;
  }
  const damping = Math.exp(-SHIP_DAMPING * dt);
  ship.vx *= damping;
  ship.vy *= damping;
  const speed = Math.hypot(ship.vx, ship.vy);
  if (speed > SHIP_MAX_SPEED) {
    ship.vx *= SHIP_MAX_SPEED / speed;
    ship.vy *= SHIP_MAX_SPEED / speed;
  }
  ship.x = wrap(ship.x + ship.vx * dt, WORLD_WIDTH);
  ship.y = wrap(ship.y + ship.vy * dt, WORLD_HEIGHT);
  const toAim = wrappedDelta(ship, input.aim);
  if (toAim.x !== 0 || toAim.y !== 0) ship.angle = Math.atan2(toAim.y, toAim.x);
  ship.invulnerable = Math.max(0, ship.invulnerable - dt);
  ship.cooldown -= dt;
}

function shipFires(world: World, input: Input) {
  const ship = world.ship;
  // The cooldown carries what a step overshot, so held fire keeps its 0.16 s cadence on average.
  if (!input.firing) return void (ship.cooldown = Math.max(0, ship.cooldown));
  if (ship.cooldown > 1e-9) return;
  ship.cooldown = Math.max(ship.cooldown, -STEP_SECONDS) + FIRE_INTERVAL;
  const dx = Math.cos(ship.angle);
  const dy = Math.sin(ship.angle);
  world.bullets.push({
    x: wrap(ship.x + dx * BULLET_OFFSET, WORLD_WIDTH),
    y: wrap(ship.y + dy * BULLET_OFFSET, WORLD_HEIGHT),
    vx: dx * BULLET_SPEED,
    vy: dy * BULLET_SPEED,
    life: BULLET_LIFE,
    hostile: false,
    dead: false,
  });
}

function moveEnemy(world: World, enemy: Enemy, random: Random, dt: number) {
  const toShip = wrappedDelta(enemy, world.ship);
  const distance = Math.hypot(toShip.x, toShip.y);
  if (distance > 0) {
    enemy.vx += (toShip.x / distance) * ENEMY_ACCEL * dt;
    enemy.vy += (toShip.y / distance) * ENEMY_ACCEL * dt;
  }
  const speed = Math.hypot(enemy.vx, enemy.vy);
  if (speed > ENEMY_MAX_SPEED) {
    enemy.vx *= ENEMY_MAX_SPEED / speed;
    enemy.vy *= ENEMY_MAX_SPEED / speed;
  }
  enemy.x = wrap(enemy.x + enemy.vx * dt, WORLD_WIDTH);
  enemy.y = wrap(enemy.y + enemy.vy * dt, WORLD_HEIGHT);
  enemy.cooldown = Math.max(0, enemy.cooldown - dt);
  if (world.ship.alive && distance <= ENEMY_RANGE && enemy.cooldown === 0 && distance > 0) {
    enemy.cooldown = between(random, 1.4, 2.0);
    world.bullets.push({
      x: enemy.x,
      y: enemy.y,
      vx: (toShip.x / distance) * ENEMY_BULLET_SPEED,
      vy: (toShip.y / distance) * ENEMY_BULLET_SPEED,
      life: ENEMY_BULLET_LIFE,
      hostile: true,
      dead: false,
    });
  }
}

function spawn(world: World, random: Random) {
  const t = world.time;
  if (t >= world.nextAsteroidAt && world.asteroids.filter((a) => !a.dead).length < asteroidLimit(t)) {
    world.asteroids.push(enteringAsteroid(random));
    world.nextAsteroidAt = t + asteroidInterval(t);
  }
  if (t >= world.nextEnemyAt && world.enemies.filter((e) => !e.dead).length < enemyLimit(t)) {
    const at = edgePoint(random);
    world.enemies.push({ x: at.x, y: at.y, vx: 0, vy: 0, cooldown: between(random, 1.4, 2.0), dead: false });
    world.nextEnemyAt = t + enemyInterval(t);
  }
}

function hitAsteroid(world: World, asteroid: Asteroid, random: Random) {
  asteroid.dead = true;
  world.score += ASTEROID_SCORE[asteroid.size];
  const smaller = SMALLER[asteroid.size];
  if (!smaller) return;
  for (let i = 0; i < 2; i++) {
    const heading = random() * Math.PI * 2;
    const speed = between(random, 60, 120);
    world.asteroids.push(makeAsteroid(random, smaller, asteroid, { x: Math.cos(heading) * speed, y: Math.sin(heading) * speed }));
  }
}

function collide(world: World, random: Random) {
  for (const bullet of world.bullets) {
    if (bullet.dead || bullet.hostile) continue;
    for (const asteroid of world.asteroids) {
      if (asteroid.dead || wrappedDistance(bullet, asteroid) > ASTEROID_RADIUS[asteroid.size] + BULLET_RADIUS) continue;
      bullet.dead = true;
      hitAsteroid(world, asteroid, random);
      break;
    }
    if (bullet.dead) continue;
    for (const enemy of world.enemies) {
      if (enemy.dead || wrappedDistance(bullet, enemy) > ENEMY_RADIUS + BULLET_RADIUS) continue;
      bullet.dead = true;
      enemy.dead = true;
      world.score += ENEMY_SCORE;
      break;
    }
  }
  const ship = world.ship;
  if (!ship.alive || ship.invulnerable > 0) return;
  const touches =
    world.asteroids.some((a) => !a.dead && wrappedDistance(ship, a) <= ASTEROID_RADIUS[a.size] + SHIP_RADIUS) ||
    world.enemies.some((e) => !e.dead && wrappedDistance(ship, e) <= ENEMY_RADIUS + SHIP_RADIUS) ||
    world.bullets.some((b) => !b.dead && b.hostile && wrappedDistance(ship, b) <= BULLET_RADIUS + SHIP_RADIUS);
  if (touches) {
    ship.alive = false;
    world.over = true;
  }
}

/** The world one fixed step later. The given world is not changed. */
export function stepWorld(previous: World, input: Input, random: Random, dt = STEP_SECONDS): World {
  const world: World = structuredClone(previous);
  world.time += dt;
  if (world.ship.alive) moveShip(world.ship, input, dt);
  for (const bullet of world.bullets) {
    bullet.x = wrap(bullet.x + bullet.vx * dt, WORLD_WIDTH);
    bullet.y = wrap(bullet.y + bullet.vy * dt, WORLD_HEIGHT);
    bullet.life -= dt;
    if (bullet.life <= 0) bullet.dead = true;
  }
  // A new bullet starts where it was fired, 24 units ahead; it moves from the next step.
  if (world.ship.alive) shipFires(world, input);
  for (const asteroid of world.asteroids) {
    asteroid.x = wrap(asteroid.x + asteroid.vx * dt, WORLD_WIDTH);
    asteroid.y = wrap(asteroid.y + asteroid.vy * dt, WORLD_HEIGHT);
    asteroid.angle += asteroid.spin * dt;
  }
  for (const enemy of world.enemies) if (!enemy.dead) moveEnemy(world, enemy, random, dt);
  if (!world.over) spawn(world, random);
  collide(world, random);
  return world;
}

/** Dead objects leave the lists (the page does this about every 500 ms). */
export function dropDead(world: World): World {
  return {
    ...world,
    bullets: world.bullets.filter((b) => !b.dead),
    asteroids: world.asteroids.filter((a) => !a.dead),
    enemies: world.enemies.filter((e) => !e.dead),
  };
}

/** How many fixed steps a frame runs: the elapsed time, at most 0.1 s, plus what was left over. */
export function stepsFor(elapsed: number, carried: number): { steps: number; carried: number } {
  const total = Math.min(elapsed, MAX_CATCH_UP_SECONDS) + carried;
  const steps = Math.floor(total / STEP_SECONDS + 1e-9);
  return { steps, carried: total - steps * STEP_SECONDS };
}

/** "SCORE  000420" and "TIME   01:05". */
export const scoreText = (score: number) => String(Math.min(score, 999_999)).padStart(6, '0');
export function timeText(seconds: number): string {
  const whole = Math.floor(seconds);
  return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}
