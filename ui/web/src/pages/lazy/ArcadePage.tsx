// A small space shooter: the world advances in fixed steps (src/arcade/world.ts) and is
// drawn every animation frame, scaled to the canvas with letterboxing.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import {
  ASTEROID_RADIUS,
  dropDead,
  ENEMY_RADIUS,
  newWorld,
  scoreText,
  SHIP_RADIUS,
  stepsFor,
  stepWorld,
  timeText,
  WORLD_HEIGHT,
  WORLD_WIDTH,
  type Input,
  type World,
} from '../../arcade/world';

const FIELD = '#02060a';
const DEFAULT_ACCENT = '#5ce1e6';
const STAR_COUNT = 70;

function inverse(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  return `#${(0xffffff ^ n).toString(16).padStart(6, '0')}`;
}

function accentColour(): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
  return /^#[0-9a-f]{6}$/i.test(value) ? value : DEFAULT_ACCENT;
}

const typingInField = () => {
  const el = document.activeElement;
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || (el instanceof HTMLElement && el.isContentEditable);
};

type Stars = Array<{ x: number; y: number; a: number }>;

/** The asteroids, the enemies, the bullets and the ship, in the world's own units. */
function drawBodies(context: CanvasRenderingContext2D, world: World, accent: string, hostile: string) {
  context.lineWidth = 2;
  context.strokeStyle = accent;
  for (const a of world.asteroids) {
    if (a.dead) continue;
    const r = ASTEROID_RADIUS[a.size];
    context.beginPath();
    a.corners.forEach((share, i) => {
      const angle = a.angle + (i / a.corners.length) * Math.PI * 2;
      const x = a.x + Math.cos(angle) * r * share;
      const y = a.y + Math.sin(angle) * r * share;
      if (i === 0) context.moveTo(x, y);
      else context.lineTo(x, y);
    });
    context.closePath();
    context.stroke();
  }
  context.strokeStyle = hostile;
  for (const e of world.enemies) {
    if (e.dead) continue;
    context.beginPath();
    context.arc(e.x, e.y, ENEMY_RADIUS, 0, Math.PI * 2);
    context.stroke();
  }
  for (const b of world.bullets) {
    if (b.dead) continue;
    context.fillStyle = b.hostile ? hostile : accent;
    context.fillRect(b.x - 2, b.y - 2, 4, 4);
  }
  const ship = world.ship;
  const blinkHidden = ship.invulnerable > 0 && Math.floor(ship.invulnerable * 10) % 2 === 1;
  if (ship.alive && !blinkHidden) {
    context.strokeStyle = accent;
    context.beginPath();
    const point = (angle: number, r: number) => [ship.x + Math.cos(ship.angle + angle) * r, ship.y + Math.sin(ship.angle + angle) * r] as const;
    context.moveTo(...point(0, SHIP_RADIUS + 4));
    context.lineTo(...point(2.5, SHIP_RADIUS));
    context.lineTo(...point(-2.5, SHIP_RADIUS));
    context.closePath();
    context.stroke();
  }
}

/** The score and the time, the help line, or the end of the game. */
function drawHud(context: CanvasRenderingContext2D, world: World, accent: string, t: TFunction<'arcade'>) {
  context.fillStyle = accent;
  context.font = '16px monospace';
  context.textAlign = 'left';
  context.fillText(t('hud.score', { score: scoreText(world.score) }), 16, 28);
  context.fillText(t('hud.time', { time: timeText(world.time) }), 16, 50);
  context.textAlign = 'center';
  if (world.over) {
    context.font = '48px monospace';
    context.fillText(t('over.title'), WORLD_WIDTH / 2, WORLD_HEIGHT / 2 - 20);
    context.font = '18px monospace';
    context.fillText(t('over.final', { count: world.score, time: timeText(world.time) }), WORLD_WIDTH / 2, WORLD_HEIGHT / 2 + 20);
    context.fillText(t('over.restart'), WORLD_WIDTH / 2, WORLD_HEIGHT / 2 + 48);
  } else {
    context.textAlign = 'right';
    context.fillText(t('hud.help'), WORLD_WIDTH - 16, 28);
  }
}

/** One frame, scaled to the canvas with letterboxing; says the scale and offset the pointer is read with. */
function drawFrame(context: CanvasRenderingContext2D, el: HTMLCanvasElement, world: World, stars: Stars, t: TFunction<'arcade'>) {
  const accent = accentColour();
  const hostile = inverse(accent);
  const width = (el.width = el.clientWidth);
  const height = (el.height = el.clientHeight);
  const scale = Math.min(width / WORLD_WIDTH, height / WORLD_HEIGHT);
  const offset = { x: (width - WORLD_WIDTH * scale) / 2, y: (height - WORLD_HEIGHT * scale) / 2 };
  context.fillStyle = '#000';
  context.fillRect(0, 0, width, height);
  context.save();
  context.translate(offset.x, offset.y);
  context.scale(scale, scale);
  context.fillStyle = FIELD;
  context.fillRect(0, 0, WORLD_WIDTH, WORLD_HEIGHT);
  for (const star of stars) {
    context.fillStyle = `rgba(255,255,255,${star.a})`;
    context.fillRect(star.x, star.y, 2, 2);
  }
  context.strokeStyle = 'rgba(255,255,255,0.08)';
  context.strokeRect(0.5, 0.5, WORLD_WIDTH - 1, WORLD_HEIGHT - 1);
  drawBodies(context, world, accent, hostile);
  drawHud(context, world, accent, t);
  context.restore();
  return { scale, offset };
}

export default function ArcadePage({ title }: { title: string }) {
  const { t } = useTranslation('arcade');
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const el = canvas.current;
    const context = el?.getContext('2d');
    if (!el || !context) return;
    const random = Math.random;
    let world: World = newWorld(random);
    const stars = Array.from({ length: STAR_COUNT }, () => ({ x: random() * WORLD_WIDTH, y: random() * WORLD_HEIGHT, a: 0.15 + random() * 0.45 }));
    const keys = new Set<string>();
    let mouseDown = false;
    let aim = { x: WORLD_WIDTH, y: WORLD_HEIGHT / 2 };
    let scale = 1;
    let offset = { x: 0, y: 0 };
    const input = (): Input => ({
      thrust: {
        x: (keys.has('d') || keys.has('arrowright') ? 1 : 0) - (keys.has('a') || keys.has('arrowleft') ? 1 : 0),
        y: (keys.has('s') || keys.has('arrowdown') ? 1 : 0) - (keys.has('w') || keys.has('arrowup') ? 1 : 0),
      },
      aim,
      firing: mouseDown || keys.has(' ') || keys.has('enter'),
    });
    const down = (e: KeyboardEvent) => {
      if (typingInField() || e.key === 'Escape') return;
      const key = e.key.toLowerCase();
      if (key === 'r' && world.over) world = newWorld(random);
      keys.add(key);
      if ([' ', 'arrowup', 'arrowdown', 'arrowleft', 'arrowright'].includes(key)) e.preventDefault();
    };
    const up = (e: KeyboardEvent) => keys.delete(e.key.toLowerCase());
    const move = (e: MouseEvent) => {
      const box = el.getBoundingClientRect();
      aim = { x: (e.clientX - box.left - offset.x) / scale, y: (e.clientY - box.top - offset.y) / scale };
    };
    const pressMouse = () => (mouseDown = true);
    const releaseMouse = () => (mouseDown = false);
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    el.addEventListener('mousemove', move);
    el.addEventListener('mousedown', pressMouse);
    window.addEventListener('mouseup', releaseMouse);

    const draw = () => {
      ({ scale, offset } = drawFrame(context, el, world, stars, t));
    };

    let carried = 0;
    let last = performance.now();
    let lastSweep = last;
    let frame = requestAnimationFrame(function tick(now) {
      const run = stepsFor((now - last) / 1000, carried);
      last = now;
      carried = run.carried;
      for (let i = 0; i < run.steps; i++) world = stepWorld(world, input(), random);
      if (now - lastSweep >= 500) {
        world = dropDead(world);
        lastSweep = now;
      }
      draw();
      frame = requestAnimationFrame(tick);
    });
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('mouseup', releaseMouse);
      el.removeEventListener('mousemove', move);
      el.removeEventListener('mousedown', pressMouse);
    };
  }, [t]);
  return (
    // The game fills the page body; the frame around it (breadcrumbs, sidebar, side panel) stays.
    <section className="arcade-page page-frame" aria-label={title}>
      <canvas ref={canvas} data-testid="arcade-canvas" style={{ flex: 1, minHeight: 0, width: '100%', imageRendering: 'pixelated', cursor: 'crosshair' }} />
    </section>
  );
}
