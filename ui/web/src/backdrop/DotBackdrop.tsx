// The animated dot backdrop behind the sign-in, welcome and sign-out screens and the error
// card. One canvas pixel per dot, stretched without smoothing and masked into square dots.
// The canvas comes once the screen it stands behind has been painted: the screen's first
// frame (a returning user's PIN page is the program's first) carries neither the canvas's
// start nor its mask's image.
import { useEffect, useRef, useState } from 'react';

import { afterPaint } from '../shell/afterPaint';

import {
  advance,
  ANIMATION_MS,
  dotAlpha,
  gridFor,
  MAX_FRAME_SECONDS,
  pickAlgorithm,
  resizeField,
  seedField,
  type DotAlgorithm,
  type DotField,
} from './dotField';

export interface DotBackdropProps {
  algorithm?: DotAlgorithm;
  dotSize?: number;
  spacing?: number;
  speed?: number;
  opacity?: number;
}

function accentRgb(): [number, number, number] {
  const value = getComputedStyle(document.documentElement).getPropertyValue('--c-accent').trim();
  const m = /^#([0-9a-f]{6})$/i.exec(value);
  if (!m) return [250, 191, 90];
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function dotMask(dotSize: number, spacing: number): string {
  const pitch = dotSize + spacing;
  const half = spacing / 2;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${pitch}" height="${pitch}"><rect x="${half}" y="${half}" width="${dotSize}" height="${dotSize}"/></svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

export function DotBackdrop({ algorithm, dotSize = 6, spacing = 6, speed = 0.4, opacity = 1 }: DotBackdropProps) {
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const chosen = useRef<DotAlgorithm>(algorithm ?? pickAlgorithm());
  const [painted, setPainted] = useState(false);

  useEffect(() => {
    let mounted = true;
    afterPaint(() => mounted && setPainted(true));
    return () => {
      mounted = false;
    };
  }, []);

  useEffect(() => {
    if (!painted) return;
    const box = host.current;
    const cv = canvas.current;
    const ctx = cv?.getContext('2d');
    if (!box || !cv || !ctx) return;
    let field: DotField | null = null;
    let accent = accentRgb();
    let frame = 0;
    let startedAt: number | null = null;
    let lastAt = 0;
    let generation = 0;
    let finished = reducedMotion();

    const draw = () => {
      if (!field || field.columns === 0 || field.rows === 0) return;
      const image = ctx.createImageData(field.columns, field.rows);
      for (let i = 0; i < field.intensity.length; i += 1) {
        const o = i * 4;
        image.data[o] = accent[0];
        image.data[o + 1] = accent[1];
        image.data[o + 2] = accent[2];
        image.data[o + 3] = dotAlpha(field.intensity[i]);
      }
      ctx.putImageData(image, 0, 0);
    };

    const layout = () => {
      const { width, height } = box.getBoundingClientRect();
      const grid = gridFor(width, height, dotSize, spacing);
      field = field ? resizeField(field, grid.columns, grid.rows) : seedField(grid.columns, grid.rows);
      cv.width = Math.max(1, grid.columns);
      cv.height = Math.max(1, grid.rows);
      Object.assign(cv.style, {
        left: `${grid.offsetX}px`,
        top: `${grid.offsetY}px`,
        width: `${grid.columns * grid.pitch}px`,
        height: `${grid.rows * grid.pitch}px`,
      });
      draw();
    };

    const tick = (now: number) => {
      if (!field) return;
      if (startedAt === null) {
        startedAt = now;
        lastAt = now;
      }
      const elapsedMs = now - startedAt;
      const clock = {
        t: (elapsedMs / 1000) * speed,
        dt: Math.min((now - lastAt) / 1000, MAX_FRAME_SECONDS) * speed,
        elapsedMs,
      };
      lastAt = now;
      generation = advance(field, chosen.current, clock, generation);
      draw();
      if (elapsedMs >= ANIMATION_MS) finished = true;
      else frame = requestAnimationFrame(tick);
    };

    layout();
    if (!finished) frame = requestAnimationFrame(tick);
    // After the animation (or without motion) a resize or an accent change redraws once.
    const resize = new ResizeObserver(() => layout());
    resize.observe(box);
    const recolour = new MutationObserver(() => {
      accent = accentRgb();
      if (finished) draw();
    });
    recolour.observe(document.documentElement, { attributes: true, attributeFilter: ['style', 'class'] });
    return () => {
      cancelAnimationFrame(frame);
      resize.disconnect();
      recolour.disconnect();
    };
  }, [painted, dotSize, spacing, speed]);

  const mask = dotMask(dotSize, spacing);
  return (
    <div ref={host} className="dot-backdrop" style={{ opacity }} aria-hidden data-testid="dot-backdrop">
      {painted && (
        <canvas
          ref={canvas}
          style={{ position: 'absolute', imageRendering: 'pixelated', maskImage: mask, WebkitMaskImage: mask, maskSize: `${dotSize + spacing}px`, WebkitMaskSize: `${dotSize + spacing}px` }}
        />
      )}
    </div>
  );
}
