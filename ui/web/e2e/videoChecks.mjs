// Browser checks of the video tile: a known I420 frame drawn on its 2D canvas and read back from the
// canvas within a tolerance, mirrored and not; only the newest waiting frame drawn; previews at
// most 15 a second; the canvas held to twice the tile's size; the wants a tile reports; and a
// page without a 2D canvas staying black.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildSync } from 'esbuild';

import { frameRound } from './settle.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));

// BT.601 as the renderer applies it, in 0..255.
function rgbOf(y, u, v) {
  const Y = y / 255;
  const U = (u - 128) / 255;
  const V = (v - 128) / 255;
  const clamp = (c) => Math.round(Math.min(1, Math.max(0, c)) * 255);
  return [clamp(Y + 1.402 * V), clamp(Y - 0.344136 * U - 0.714136 * V), clamp(Y + 1.772 * U)];
}

const QUADRANTS = { y: [150, 60, 200, 100], u: [100, 200, 128, 60], v: [200, 90, 128, 170] };
const TOLERANCE = 4;

export async function videoChecks({ check, browser, shots, expectEqual }) {
  const bundle = buildSync({ entryPoints: [join(here, 'video-entry.ts')], bundle: true, format: 'iife', write: false, target: 'es2022' })
    .outputFiles[0].text;

  const open = async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.setContent('<!doctype html><html><body style="margin:0;background:#333"></body></html>');
    await page.addScriptTag({ content: bundle });
    const call = (fn, ...args) => page.evaluate(([f, a]) => window.__videoCheck[f](...a), [fn, args]);
    return { page, context, problems, call };
  };

  // The colour at the centre of each quadrant of the canvas, as [TL, TR, BL, BR].
  const quadrantColours = ({ width, height, data }) =>
    [
      [0.25, 0.25],
      [0.75, 0.25],
      [0.25, 0.75],
      [0.75, 0.75],
    ].map(([fx, fy]) => {
      const at = (Math.floor(fy * height) * width + Math.floor(fx * width)) * 4;
      return data.slice(at, at + 3);
    });

  const expectColours = (got, expected, what) => {
    got.forEach((c, i) => {
      const off = c.map((v, k) => Math.abs(v - expected[i][k]));
      if (Math.max(...off) > TOLERANCE) throw new Error(`${what}: quadrant ${i} is ${JSON.stringify(c)}, expected ${JSON.stringify(expected[i])} ±${TOLERANCE}`);
    });
  };

  const expected = [0, 1, 2, 3].map((i) => rgbOf(QUADRANTS.y[i], QUADRANTS.u[i], QUADRANTS.v[i]));

  await check('video: a known I420 frame with padded strides is drawn in BT.601 colours, and mirrored for the own camera', async () => {
    const { page, context, problems, call } = await open();
    await call('mount', 'plain', { cssWidth: 64, cssHeight: 32 });
    await call('mount', 'mirrored', { cssWidth: 64, cssHeight: 32, mirror: true });
    expectEqual(await call('drawing', 'plain'), 'ok', 'drawing');
    const drawn = {};
    for (const name of ['plain', 'mirrored']) {
      drawn[name] = await call('drawAndRead', name, { width: 64, height: 32, ...QUADRANTS, yPad: 16, uPad: 8, vPad: 3 });
    }
    expectEqual(await call('framesDrawn', 'plain'), 1, 'frames drawn');
    expectEqual(`${drawn.plain.width}x${drawn.plain.height}`, '64x32', 'canvas size');
    expectColours(quadrantColours(drawn.plain), expected, 'plain');
    expectColours(quadrantColours(drawn.mirrored), [expected[1], expected[0], expected[3], expected[2]], 'mirrored');
    await page.screenshot({ path: join(shots, 'video-tile-quadrants.png') });
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('video: of frames arriving between two animation frames only the newest is drawn', async () => {
    const { page, context, call } = await open();
    await call('mount', 't', { cssWidth: 32, cssHeight: 16 });
    const seen = await page.evaluate(() => {
      const c = window.__videoCheck;
      for (let i = 0; i < 10; i++) {
        const y = i === 9 ? 235 : 16;
        c.pushQuadrants('t', { width: 32, height: 16, y: [y, y, y, y], u: [128, 128, 128, 128], v: [128, 128, 128, 128] });
      }
      return c.pixelsAfterNextDraw('t');
    });
    // A tile that drew the older frames too would draw the next one at the next animation frame.
    await frameRound(page);
    expectEqual(await call('framesDrawn', 't'), 1, 'frames drawn');
    const grey = rgbOf(235, 128, 128);
    expectColours(quadrantColours(seen), [grey, grey, grey, grey], 'the newest frame (grey 235)');
    await context.close();
  });

  await check('video: a preview draws at most 15 frames a second, a shown tile no fewer', async () => {
    const { page, context, call } = await open();
    await call('mount', 'preview', { cssWidth: 32, cssHeight: 16, preview: true });
    await call('mount', 'shown', { cssWidth: 32, cssHeight: 16 });
    // 60 frames a second for one second, into both.
    const started = await page.evaluate(
      () =>
        new Promise((done) => {
          const c = window.__videoCheck;
          const start = performance.now();
          let n = 0;
          const timer = setInterval(() => {
            for (const t of ['preview', 'shown']) c.pushQuadrants(t, { width: 32, height: 16, y: [n % 200, 0, 0, 0], u: [128, 128, 128, 128], v: [128, 128, 128, 128] });
            if (++n === 60) {
              clearInterval(timer);
              setTimeout(() => done(start), 200);
            }
          }, 1000 / 60);
        }),
    );
    const preview = await call('framesDrawn', 'preview');
    const shown = await call('framesDrawn', 'shown');
    // A loaded machine runs the pushing timer late, so the frames arrive over longer than the
    // planned 1.2 s: the cap is held against the time they really took. Draws are at least a
    // fifteenth of a second apart, plus the first one drawn at once. How many more the shown
    // tile draws is the machine's speed (a loaded one may give both the same few animation
    // frames), so it is only held to draw no fewer; the spacing is pinned in a unit test.
    const elapsedMs = (await page.evaluate(() => performance.now())) - started;
    const cap = Math.floor((elapsedMs * 15) / 1000) + 1;
    if (preview > cap) throw new Error(`the preview drew ${preview} frames in ${Math.round(elapsedMs)} ms (at most ${cap})`);
    if (shown < preview) throw new Error(`the shown tile drew ${shown} frames, fewer than the preview's ${preview}`);
    await context.close();
  });

  await check('video: the canvas is at most twice the tile, keeps the aspect, starts at the known size', async () => {
    const { page, context, call } = await open();
    await call('mount', 'small', { cssWidth: 40, cssHeight: 30, width: 1920, height: 1080 });
    // Before any frame the canvas has the track's known size, held to twice the tile once its size is known.
    await page.waitForFunction(() => window.__videoCheck.canvasSize('small').width === 80);
    expectEqual(JSON.stringify(await call('canvasSize', 'small')), JSON.stringify({ width: 80, height: 45 }), 'canvas before the first frame');
    await call('pushQuadrants', 'small', { width: 1920, height: 1080, ...QUADRANTS });
    await page.waitForFunction(() => window.__videoCheck.framesDrawn('small') === 1);
    expectEqual(JSON.stringify(await call('canvasSize', 'small')), JSON.stringify({ width: 80, height: 45 }), 'canvas of a 1080p frame in a 40×30 tile');
    await call('mount', 'tiny', { cssWidth: 1, cssHeight: 1 });
    // The frame comes once the tile knows its size (it reports what it is shown at).
    await page.waitForFunction(() => window.__videoCheck.wants('tiny').at(-1)?.width === 1);
    await call('pushQuadrants', 'tiny', { width: 1920, height: 1080, ...QUADRANTS });
    await page.waitForFunction(() => window.__videoCheck.framesDrawn('tiny') === 1);
    expectEqual(JSON.stringify(await call('canvasSize', 'tiny')), JSON.stringify({ width: 2, height: 2 }), 'canvas in a 1×1 tile (never below 2 pixels)');
    await context.close();
  });

  await check('video: a tile reports its size in device pixels and 60 fps (15 for previews), and nothing once hidden', async () => {
    const { page, context, call } = await open();
    await call('mount', 'w', { cssWidth: 320.5, cssHeight: 180 });
    await call('mount', 'p', { cssWidth: 160, cssHeight: 90, preview: true });
    await page.waitForFunction(() => window.__videoCheck.wants('w').at(-1)?.width === 321);
    expectEqual(JSON.stringify((await call('wants', 'w')).at(-1)), JSON.stringify({ width: 321, height: 180, fps: 60 }), 'shown tile');
    await page.waitForFunction(() => window.__videoCheck.wants('p').at(-1)?.fps === 15);
    await call('resize', 'w', 640, 360);
    await page.waitForFunction(() => window.__videoCheck.wants('w').at(-1)?.width === 640);
    await call('hide', 'w');
    await page.waitForFunction(() => window.__videoCheck.wants('w').at(-1) === null);
    // Scrolled out of sight is hidden too.
    await page.evaluate(() => {
      const spacer = document.createElement('div');
      spacer.style.height = '5000px';
      document.body.prepend(spacer);
    });
    await page.waitForFunction(() => window.__videoCheck.wants('p').at(-1) === null);
    await context.close();
  });

  await check('video: without a 2D canvas the tile logs why and stays black', async () => {
    const { page, context, call } = await open();
    await call('mount', 'nogl', { cssWidth: 32, cssHeight: 16, spoilCanvas: true });
    expectEqual(await call('drawing', 'nogl'), 'unavailable', 'drawing');
    await call('pushQuadrants', 'nogl', { width: 32, height: 16, ...QUADRANTS });
    // A tile draws a frame at the next animation frame after it came.
    await frameRound(page);
    expectEqual(await call('framesDrawn', 'nogl'), 0, 'frames drawn');
    const logs = await call('logs', 'nogl');
    if (!logs.some((l) => l.includes('stays black'))) throw new Error(`logs: ${JSON.stringify(logs)}`);
    await context.close();
  });
}
