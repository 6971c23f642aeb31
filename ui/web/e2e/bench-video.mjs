// Video tile benchmark, run by hand (not part of the checks):
//   taskset -c 5 node e2e/bench-video.mjs [seconds] [fps]
// Two tiles of 960×540 CSS pixels in headless Chromium, each fed 1920×1080 I420 frames at 30 a
// second (by default) through the frame parser and the tile, as the frame socket hands them
// over. Reports the frames each tile drew per second, the animation frames that came late
// (dropped), and the page's CPU time per second. The tiles' 2D canvases are drawn by Chromium's
// software renderer inside the page's process with --disable-gpu (as the checks run), or in a
// GPU process on SwiftShader with VENLOX_BENCH_GPU=swiftshader.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildSync } from 'esbuild';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const seconds = Number(process.argv[2] ?? 10);
const fps = Number(process.argv[3] ?? 30);
const bundle = buildSync({ entryPoints: [join(here, 'video-entry.ts')], bundle: true, format: 'iife', write: false, target: 'es2022' }).outputFiles[0].text;

const gpuArgs = process.env.VENLOX_BENCH_GPU === 'swiftshader' ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'] : ['--disable-gpu'];
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', ...gpuArgs] });
const context = await browser.newContext({ viewport: { width: 1920, height: 600 }, deviceScaleFactor: 1 });
const page = await context.newPage();
await page.setContent('<!doctype html><html><body style="margin:0;display:flex"></body></html>');
await page.addScriptTag({ content: bundle });
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const cpu = async () => {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return m.TaskDuration;
};

await page.evaluate(() => {
  const c = window.__videoCheck;
  c.mount('a', { cssWidth: 960, cssHeight: 540, width: 1920, height: 1080 });
  c.mount('b', { cssWidth: 960, cssHeight: 540, width: 1920, height: 1080 });
  c.prepareFrames(8, 1920, 1080);
});
const drawing = await page.evaluate(() => window.__videoCheck.drawing('a'));
const cpuBefore = await cpu();
const result = await page.evaluate(
  ([seconds, fps]) =>
    new Promise((done) => {
      const c = window.__videoCheck;
      const intervals = [];
      let last = performance.now();
      let running = true;
      const tick = (t) => {
        intervals.push(t - last);
        last = t;
        if (running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      let n = 0;
      const startA = c.framesDrawn('a');
      const startB = c.framesDrawn('b');
      const pushed = setInterval(() => {
        c.pushPrepared('a', n);
        c.pushPrepared('b', n + 3);
        n += 1;
      }, 1000 / fps);
      setTimeout(() => {
        running = false;
        clearInterval(pushed);
        intervals.sort((x, y) => x - y);
        const median = intervals[Math.floor(intervals.length / 2)];
        done({
          pushed: n,
          drawnA: c.framesDrawn('a') - startA,
          drawnB: c.framesDrawn('b') - startB,
          animationFrames: intervals.length,
          medianFrameMs: median,
          late: intervals.filter((x) => x > median * 1.5).length,
          p99FrameMs: intervals[Math.floor(intervals.length * 0.99)],
        });
      }, seconds * 1000);
    }),
  [seconds, fps],
);
const cpuSeconds = (await cpu()) - cpuBefore;
await browser.close();

console.log(`drawing: ${drawing}; ${seconds} s, ${fps} fps pushed into each of two tiles (1920×1080 frames, 960×540 tiles)`);
console.log(`frames pushed per tile: ${result.pushed}; drawn: a ${result.drawnA} (${(result.drawnA / seconds).toFixed(1)}/s), b ${result.drawnB} (${(result.drawnB / seconds).toFixed(1)}/s)`);
console.log(`animation frames: ${result.animationFrames}, median ${result.medianFrameMs.toFixed(1)} ms, p99 ${result.p99FrameMs.toFixed(1)} ms, late (over 1.5× the median): ${result.late}`);
console.log(`page main-thread CPU: ${(cpuSeconds / seconds * 100).toFixed(0)} % of one core`);
