// Scrolling benchmark of the message log, run by hand (not part of the checks):
//   node e2e/bench-scroll.mjs [dist dir] [rows]
// Loads a conversation of 10,000 rows (by default) through the scripted bridge, paging older
// messages in as a user scrolling up would, then scrolls through the whole log one step per
// animation frame and reports the frame times and how many rows the page held.
import { readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildSync } from 'esbuild';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = resolve(process.argv[2] ?? join(here, '..', 'dist'));
const rows = Number(process.argv[3] ?? 10_000);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

const server = createServer((req, res) => {
  let file = join(dist, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  try {
    if (!file.startsWith(dist) || !statSync(file).isFile()) file = join(dist, 'index.html');
  } catch {
    file = join(dist, 'index.html');
  }
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;
const scripted = buildSync({ entryPoints: [join(here, 'scripted-entry.ts')], bundle: true, format: 'iife', write: false, target: 'es2022' }).outputFiles[0].text;

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
await page.addInitScript((n) => {
  window.__VENLOX_SCRIPT_OVERRIDES__ = { __world: { conversations: { 'c-general': n } }, get_unread_counts: [] };
}, rows);
await page.addInitScript(scripted);
await page.goto(origin);
await page.getByTestId('main-layout').waitFor();
await page.getByRole('link', { name: 'general' }).first().click();
await page.getByTestId('message-row').first().waitFor();

const log = page.getByTestId('message-log');
const loadStarted = Date.now();
const shownRows = () => log.evaluate((el) => el.querySelectorAll('[data-message-id]').length);
const messageCount = () => log.evaluate((el) => Number(el.dataset.rows));
for (let last = -1; ; ) {
  const count = await messageCount();
  if (count === last) break;
  last = count;
  await log.evaluate((el) => (el.scrollTop = 0));
  await page.waitForFunction((c) => Number(document.querySelector('[data-testid="message-log"]').dataset.rows) > c, count, { timeout: 5_000 }).catch(() => {});
}
const loadMs = Date.now() - loadStarted;

// One step per frame from the top to the end, as fast scrolling with a wheel would.
const result = await log.evaluate(async (el) => {
  el.scrollTop = 0;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const step = 120;
  const times = [];
  let maxRows = 0;
  let previous = performance.now();
  while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
    el.scrollTop += step;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    times.push(now - previous);
    previous = now;
    maxRows = Math.max(maxRows, el.querySelectorAll('.vlog-row').length);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  const mean = times.reduce((s, t) => s + t, 0) / times.length;
  return { frames: times.length, mean: +mean.toFixed(2), p50: +at(0.5).toFixed(2), p95: +at(0.95).toFixed(2), p99: +at(0.99).toFixed(2), max: +times[times.length - 1].toFixed(2), over33ms: times.filter((t) => t > 33.4).length, maxRowsInPage: maxRows };
});

console.log(JSON.stringify({ rows, logItems: await messageCount(), rowsInPageAtRest: await shownRows(), pagingInMs: loadMs, scroll: result }, null, 1));
await browser.close();
server.close();
