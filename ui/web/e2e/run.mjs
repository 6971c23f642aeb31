// Browser checks of the built interface: a small static server that serves the build the
// way the program does (every unknown path gets index.html, HTML pages carry the content
// security policy), the scripted transport, and a headless Chromium.
//
// usage: node e2e/run.mjs <dist dir> <screenshot dir>
import { AsyncLocalStorage } from 'node:async_hooks';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { availableParallelism } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildSync } from 'esbuild';
import { chromium } from 'playwright-core';

import { textsFor } from './catalogText.mjs';

import { conversationChecks } from './conversationChecks.mjs';
import { botChecks } from './botChecks.mjs';
import { composerChecks } from './composerChecks.mjs';
import { contrastChecks } from './contrastChecks.mjs';
import { discordChecks } from './discordChecks.mjs';
import { dmInviteChecks } from './dmInviteChecks.mjs';
import { historyChecks } from './historyChecks.mjs';
import { importChecks } from './importChecks.mjs';
import { linkDeviceChecks } from './linkDeviceChecks.mjs';
import { lookAndPanelChecks } from './lookAndPanelChecks.mjs';
import { polishChecks } from './polishChecks.mjs';
import { realtimeChecks } from './realtimeChecks.mjs';
import { pagePool, RESTING_PATH } from './pagePool.mjs';
import { settled } from './settle.mjs';
import { videoChecks } from './videoChecks.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = resolve(process.argv[2] ?? join(here, '..', 'dist'));
const shots = resolve(process.argv[3] ?? join(here, '..', 'screenshots'));
mkdirSync(shots, { recursive: true });

const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "font-src 'self' data:",
  "img-src 'self' data: blob: http://127.0.0.1:* http://localhost:* https:",
  "media-src 'self' data: blob: http://127.0.0.1:* http://localhost:* https:",
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* ws://127.0.0.1:*",
  "worker-src 'self' blob:",
  "object-src 'none'",
  "frame-src 'none'",
  "form-action 'none'",
  "base-uri 'self'",
].join('; ');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.svg': 'image/svg+xml' };

function resolveAsset(pathname) {
  let p = decodeURIComponent(pathname).replace(/\/$/, '');
  if (p === '') p = '/index.html';
  for (const candidate of [p, `${p}.html`, `${p}/index.html`, '/index.html']) {
    const file = join(dist, candidate);
    try {
      if (file.startsWith(dist) && statSync(file).isFile()) return file;
    } catch {
      /* next form */
    }
  }
  return null;
}

// The build's files carry their content's hash in their names: a page that opens the interface
// again reads them from its cache, as an unchanged file may be.
const HASHED = /^\/assets\//;
const server = createServer((req, res) => {
  const { pathname } = new URL(req.url, 'http://x');
  if (pathname === RESTING_PATH) return res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': CSP }).end('<!doctype html><title></title>');
  const file = resolveAsset(pathname);
  if (!file) return res.writeHead(404).end();
  const type = TYPES[extname(file)] ?? 'application/octet-stream';
  const headers = { 'Content-Type': type };
  if (type === 'text/html') headers['Content-Security-Policy'] = CSP;
  if (HASHED.test(pathname)) headers['Cache-Control'] = 'max-age=31536000, immutable';
  res.writeHead(200, headers).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

const scripted = buildSync({ entryPoints: [join(here, 'scripted-entry.ts')], bundle: true, format: 'iife', write: false, target: 'es2022' })
  .outputFiles[0].text;

// The headless shell is Chromium's page engine without the browser around it: the same
// Blink and V8 as the full browser, at about three quarters of its core-seconds over these
// checks. The full browser stands in where the shell is not installed.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
const executablePath = process.env.CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
// Playwright gives every launch a fresh, temporary profile of its own.
const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    // Each check runs the interface's code briefly: the optimizing compilers' work on it is
    // hardly paid back (without them the checks took about a tenth fewer core-seconds).
    '--js-flags=--no-opt --no-maglev',
  ],
});

let failures = 0;
// VENLOX_E2E_ONLY=<regex> runs only the checks whose names match (while working on a page).
const only = process.env.VENLOX_E2E_ONLY ? new RegExp(process.env.VENLOX_E2E_ONLY) : null;
// Checks run side by side, each in a page of its own (pagePool.mjs): much of a check's time is
// its page waiting on timers, transitions and the scripted answers, so two checks share a core
// (on two cores, four at once took a sixth less time than two). VENLOX_E2E_JOBS sets how many
// at once (default: two for each core this process may use, at most four).
const jobs = Math.max(1, Number(process.env.VENLOX_E2E_JOBS) || Math.min(4, 2 * availableParallelism()));
const running = new Set();
const queued = [];
// Checks are queued as they are declared and run once all are: in that order, or, to show
// that none passes only because of what an earlier one left in a page it took over,
// VENLOX_E2E_ORDER=reverse runs them last to first and VENLOX_E2E_ORDER=shuffle:<seed> in an
// order drawn from the seed.
function check(name, fn) {
  if (only && !only.test(name)) return;
  queued.push({ name, fn });
}
async function start({ name, fn }) {
  while (running.size >= jobs) await Promise.race(running);
  const started = Date.now();
  const opened = [];
  const run = checkPages.run(opened, async () => {
    try {
      await fn();
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      failures += 1;
      const where = [];
      for (const [i, page] of opened.entries()) where.push(await pageAtFailure(page, name, i));
      console.log([`FAIL ${name}`, `     ${String(e?.stack ?? e).split('\n').slice(0, 4).join('\n     ')}`, ...where].join('\n'));
    }
  });
  running.add(run);
  run.then(() => running.delete(run));
}
// The pages a check opened, so that a failure can say where each stood.
const checkPages = new AsyncLocalStorage();
// A failed wait says only what it waited for; the page's address, its focused element, its
// dialogs and a picture of it say what the page showed instead.
async function pageAtFailure(page, name, index) {
  try {
    const state = await page.evaluate(() => {
      const a = document.activeElement;
      const focused = a ? `${a.tagName.toLowerCase()}${a.className ? `.${String(a.className).split(' ').join('.')}` : ''}` : 'none';
      const dialogs = [...document.querySelectorAll('[role="dialog"]')].map((d) => d.getAttribute('data-testid') ?? 'dialog');
      const crumbs = document.querySelector('[data-testid="breadcrumbs"]')?.textContent?.trim() ?? '(no breadcrumbs)';
      return `at ${window.__venloxDebug?.location?.() ?? location.pathname}; focus on ${focused}; dialogs [${dialogs.join(', ')}]; breadcrumbs "${crumbs}"`;
    });
    const shot = join(shots, `failed-${name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60)}-${index}.png`);
    await page.screenshot({ path: shot });
    return `     page ${index}: ${state}; picture ${shot}`;
  } catch (e) {
    return `     page ${index}: could not be read (${String(e).split('\n')[0]})`;
  }
}
function inRunOrder(checks, order = '') {
  if (order === 'reverse') return [...checks].reverse();
  const seed = /^shuffle:(\d+)$/.exec(order);
  if (!seed) return checks;
  // A small linear congruential generator: the same seed gives the same order.
  let state = Number(seed[1]) >>> 0;
  const next = () => (state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const shuffled = [...checks];
  for (let i = shuffled.length - 1; i > 0; i--) {
    const j = Math.floor(next() * (i + 1));
    [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]];
  }
  return shuffled;
}

const pages = pagePool({ browser, origin, viewport: { width: 1180, height: 760 }, size: jobs });

async function openPage({ locale = 'en-US', overrides = {}, storage = {}, path = '/', beforeOpening = async () => {} } = {}) {
  const { page, context } = await pages.take(locale);
  checkPages.getStore()?.push(page);
  await beforeOpening(page);
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && /Content Security Policy|Refused/.test(m.text()) && problems.push(m.text()));
  await page.addInitScript(
    ([o, s]) => {
      window.__VENLOX_SCRIPT_OVERRIDES__ = o;
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    },
    [overrides, storage],
  );
  await page.addInitScript(scripted);
  await page.goto(origin + path);
  return { page, context, problems };
}

// The home page's menu takes the focus once it is drawn, a moment after the layout: a switcher
// opened before then would lose its field's focus, and the keys typed into it, to the menu.
const homeFocused = async (page) => {
  await page.getByTestId('main-layout').waitFor();
  await page.waitForFunction(() => document.activeElement?.matches('.kb-menu'));
};

const expectEqual = (actual, expected, what) => {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
};

// The longest checks (a sweep of every routed page in each look) start first, so that the run
// does not end on them alone while the other places stand empty.
await contrastChecks({ check, openPage, expectEqual, shots, routesSource: readFileSync(join(here, '..', 'src', 'router', 'routes.tsx'), 'utf8') });

await check('English: the page loads into the main layout without policy violations', async () => {
  const { page, context, problems } = await openPage();
  await page.getByTestId('main-layout').waitFor();
  await page.getByText('Engineering').first().waitFor();
  expectEqual(await page.evaluate(() => document.documentElement.dir), 'ltr', 'dir');
  expectEqual(await page.evaluate(() => document.documentElement.lang), 'en', 'lang');
  await page.getByRole('menuitem', { name: /Groups/ }).waitFor();
  await page.screenshot({ path: join(shots, 'main-layout-dark.png') });
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('a light skin paints light colours', async () => {
  const { page, context } = await openPage({
    overrides: { get_preferences: JSON.stringify({ skin: 'refined', accent_color: 'b8741a', background_color: 'f6f4ef' }) },
  });
  await page.getByTestId('main-layout').waitFor();
  expectEqual(await page.evaluate(() => document.documentElement.dataset.ground), 'light', 'ground');
  await page.screenshot({ path: join(shots, 'main-layout-light.png') });
  await context.close();
});

await check('the terminal skin', async () => {
  const { page, context } = await openPage({
    overrides: { get_preferences: JSON.stringify({ skin: 'terminal', accent_color: '8ad6a7', background_color: '080b09' }) },
  });
  await page.getByTestId('main-layout').waitFor();
  expectEqual(await page.evaluate(() => document.documentElement.dataset.skin), 'terminal', 'skin');
  await page.screenshot({ path: join(shots, 'main-layout-terminal.png') });
  await context.close();
});

await check('an accent "fff" becomes #ffffff in the style variables', async () => {
  const { page, context } = await openPage({ overrides: { get_preferences: JSON.stringify({ accent_color: 'fff' }) } });
  await page.getByTestId('main-layout').waitFor();
  const accent = await page.evaluate(() => document.documentElement.style.getPropertyValue('--c-accent'));
  expectEqual(accent, '#ffffff', '--c-accent');
  await context.close();
});

await check('Arabic: the document is right to left and its texts are Arabic', async () => {
  const { page, context } = await openPage({ locale: 'ar-EG' });
  await page.getByTestId('main-layout').waitFor();
  expectEqual(await page.evaluate(() => document.documentElement.dir), 'rtl', 'dir');
  expectEqual(await page.evaluate(() => document.documentElement.lang), 'ar', 'lang');
  const [ar, en] = [textsFor('ar-EG'), textsFor('en-US')];
  const entries = ['groups', 'dms', 'invites', 'join', 'logout', 'exit'].map((k) => `nav:home.${k}`);
  await page.getByRole('menuitem', { name: ar('nav:home.groups') }).waitFor();
  // The label's own text, without the unread badge drawn inside it.
  const labels = await page
    .getByTestId('main-layout')
    .getByRole('menu')
    .locator('.kb-menu-label')
    .evaluateAll((els) => els.map((e) => e.firstChild?.textContent ?? ''));
  expectEqual(JSON.stringify(labels), JSON.stringify(entries.map((k) => ar(k))), 'menu labels');
  const english = entries.map((k) => en(k)).filter((label) => labels.some((shown) => shown.includes(label)));
  expectEqual(JSON.stringify(english), '[]', 'English menu labels');
  await page.getByTestId('breadcrumbs').getByText(ar('nav:crumbs.home')).waitFor();
  await page.screenshot({ path: join(shots, 'main-layout-arabic.png') });
  await context.close();
});

await check('choosing Arabic on the language page switches the document to right to left and back', async () => {
  const { page, context } = await openPage();
  await page.getByTestId('main-layout').waitFor();
  await page.getByRole('link', { name: 'Language' }).click();
  await page.getByRole('menuitem', { name: 'العربية' }).click();
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  await page.getByRole('menuitem', { name: 'English' }).click();
  await page.waitForFunction(() => document.documentElement.dir === 'ltr');
  await context.close();
});

await check('reloading a deep address (/vault) serves the page and the interface starts', async () => {
  const { page, context, problems } = await openPage({ path: '/vault' });
  await page.getByTestId('main-layout').waitFor();
  await page.getByRole('link', { name: 'Vault' }).first().click();
  await page.getByTestId('vault-page').waitFor();
  await page.reload();
  await page.getByTestId('main-layout').waitFor();
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('a core error from a command shows the localised message of its code', async () => {
  const { page, context } = await openPage({
    overrides: { list_user_groups_with_channels: { fail: 'core_error:not_signed_in: Not signed in' } },
  });
  await page.getByTestId('main-layout').waitFor();
  const shown = await page.evaluate(async () => {
    const { invoke } = window.__venloxDebug ?? {};
    if (!invoke) return 'no debug hook';
    try {
      await invoke('list_user_groups_with_channels', { userId: 'u-self' });
      return 'resolved';
    } catch (e) {
      return String(e);
    }
  });
  expectEqual(shown, "You're not signed in on this device. Sign in again.", 'error text');
  await context.close();
});

await check('an unknown route falls back to home', async () => {
  const { page, context } = await openPage();
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/no/such/page'));
  await page.getByRole('menuitem', { name: /Groups/ }).waitFor();
  const crumbs = await page.getByTestId('breadcrumbs').innerText();
  expectEqual(crumbs.trim(), 'Home', 'breadcrumbs');
  await context.close();
});

await check('Ctrl+K opens the quick switcher and it finds a channel', async () => {
  const { page, context } = await openPage();
  await homeFocused(page);
  await page.keyboard.press('Control+k');
  await page.getByTestId('quick-switcher').waitFor();
  await page.keyboard.type('release');
  await page.keyboard.press('Enter');
  await page.getByTestId('breadcrumbs').getByText('#release-train').waitFor();
  await context.close();
});

const callsOf = (page, cmd) =>
  page.evaluate((c) => window.__VENLOX_TRANSPORT__.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

await check('Ctrl+K "Search messages for" opens the search page with the query in its field and its results', async () => {
  const hit = {
    message_id: 'm-9', conversation_id: 'c-general', conversation_kind: 'channel', conversation_name: 'general',
    group_id: 'g-eng', group_name: 'Engineering', sender_id: 'u-ada', sender_username: 'ada', sender_display_name: 'Ada',
    thread_id: null, has_attachment: false, has_link: false, content: 'the meeting notes are up',
    sent_at: '2026-01-07T09:30:00+00:00', snippet: { text: 'the meeting notes are up', highlights: [[12, 17]] },
  };
  const { page, context } = await openPage({
    overrides: {
      search_messages: { results: [hit], total: 1, next_cursor: null, sort: 'relevant', corpus: { message_count: 10, earliest_sent_at: null, retention_days: 0, indexing: false } },
    },
  });
  await homeFocused(page);
  await page.keyboard.press('Control+k');
  await page.getByTestId('quick-switcher').waitFor();
  await page.keyboard.type('notes');
  await page.getByTestId('quick-switcher').getByText('Search messages for "notes"').click();
  await page.getByTestId('search-page').waitFor();
  expectEqual(await page.getByRole('searchbox').inputValue(), 'notes', 'the search field');
  await page.getByTestId('search-result').getByText('Ada').waitFor();
  expectEqual(await page.locator('.search-result mark').first().textContent(), 'notes', 'the marked word');
  expectEqual(JSON.stringify((await callsOf(page, 'search_messages')).map((a) => a.query)), '["notes"]', 'the searches asked');
  await context.close();
});

await check('a blocked client shows the blocked screen until a re-check clears it', async () => {
  const blocked = { blocked: true, source: 'network', version: '1.19.29', minimum: '2.0.0', message: null };
  const { page, context } = await openPage({
    overrides: { peek_client_policy: blocked, check_client_policy: { sequence: [blocked, { blocked: false }] } },
  });
  const screen = page.getByTestId('client-blocked');
  await screen.getByRole('heading', { name: 'Update required' }).waitFor();
  await screen.getByText('Installed 1.19.29 · Required 2.0.0 or later').waitFor();
  await screen.getByText('This version of Venlox is no longer supported.', { exact: false }).waitFor();
  await page.screenshot({ path: join(shots, 'client-blocked.png') });
  await screen.getByRole('button', { name: 'Check again' }).click();
  await page.getByTestId('main-layout').waitFor();
  await context.close();
});

await check('a due update runs the update screen with progress and relaunches', async () => {
  const { page, context } = await openPage({
    overrides: {
      check_for_update: { version: '1.20.0' },
      mark_update_required: null,
      leave_voice_channel: null,
      detect_read_only_location: null,
      install_verified_update: {
        stream: {
          arg: 'onEvent',
          messages: [
            { event: 'Started', data: { contentLength: 200 } },
            { event: 'Progress', data: { chunkLength: 150 } },
          ],
        },
        then: null,
      },
      'plugin:process|restart': null,
    },
  });
  await page.getByTestId('update-screen').getByText('Relaunching…').waitFor();
  expectEqual((await callsOf(page, 'plugin:process|restart')).length, 1, 'relaunches');
  await context.close();
});

await check('a read-only update failure explains itself and "Continue without updating" starts the app', async () => {
  const { page, context } = await openPage({
    overrides: {
      check_for_update: { version: '1.20.0' },
      mark_update_required: null,
      clear_update_required: null,
      leave_voice_channel: null,
      detect_read_only_location: null,
      install_verified_update: { fail: 'install: Read-only file system (os error 30)' },
    },
  });
  const screen = page.getByTestId('update-screen');
  await screen.getByText("Venlox can't update itself from a read-only location.", { exact: false }).waitFor();
  await screen.getByRole('button', { name: 'Continue without updating' }).click();
  await page.getByTestId('main-layout').waitFor();
  expectEqual((await callsOf(page, 'clear_update_required')).length, 1, 'clear_update_required');
  // Asked by the start-up probe and by the update screen; the rerun of the session check
  // after "Continue" does not ask again.
  expectEqual((await callsOf(page, 'check_for_update')).length, 2, 'update checks');
  await context.close();
});

for (const locale of ['en-US', 'ar-EG']) {
  await check(`${locale}: the sign-out question cancels on Escape and signs out keeping data`, async () => {
    const t = textsFor(locale);
    const { page, context } = await openPage({ locale, overrides: { logout: null, list_known_accounts: { accounts: [] } } });
    await page.getByTestId('main-layout').waitFor();
    await page.getByRole('menuitem', { name: t('nav:home.logout') }).click();
    await page.getByRole('heading', { name: t('signOut.title') }).waitFor();
    await page.getByTestId('dot-backdrop').waitFor({ state: 'attached' });
    await page.keyboard.press('Escape');
    await page.getByTestId('main-layout').waitFor();
    await page.getByRole('menuitem', { name: t('nav:home.logout') }).click();
    await page.getByRole('button', { name: t('signOut.keep') }).click();
    await page.waitForFunction(() => window.__venloxDebug.phase() === 'email-auth');
    expectEqual(JSON.stringify(await callsOf(page, 'logout')), JSON.stringify([{ deleteData: false }]), 'logout');
    await context.close();
  });
}

await check('avatars come from the public file store, or from downloaded bytes', async () => {
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const { page, context } = await openPage({
    overrides: {
      list_dm_channels: [
        { id: 'dm-1', members: [{ user_id: 'u-self', username: 'robin' }, { user_id: 'u-ada', username: 'ada', avatar_url: 'avatars/ada' }] },
      ],
      get_public_file_url: null,
      download_file: png,
      get_user_profile: { id: 'u-self', username: 'robin', avatar_url: 'avatars/robin.png' },
    },
  });
  await page.getByTestId('main-layout').waitFor();
  await page.locator('.sidebar img[src^="blob:"]').first().waitFor({ state: 'attached' });
  expectEqual(await page.locator('.sidebar img[src^="blob:"]').count(), 2, 'avatar pictures');
  await context.close();
});

await check('the right panel shows safety only for a peer of the conversation', async () => {
  const { page, context } = await openPage();
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/dms/dm-1', { safety: 'u-ada' }));
  await page.locator('[data-testid="right-panel"][data-kind="safety"]').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/dms/dm-1', { safety: 'u-eve' }));
  await page.locator('[data-testid="right-panel"][data-kind="members"]').waitFor();
  await page.keyboard.press('Control+Shift+B');
  await page.getByTestId('right-panel').waitFor({ state: 'detached' });
  await context.close();
});

await check("the DM header's shield shows a changed key in the danger colour, a verified peer in the accent colour", async () => {
  for (const [verifications, label, tone] of [
    [[{ peer_user_id: 'u-ada', verified: true, key_changed: true }], 'Identity key changed — re-verify', 'danger'],
    [[{ peer_user_id: 'u-ada', verified: true, key_changed: false }], 'Verified contact', 'accent'],
    [[], 'Verify safety number', 'text'],
  ]) {
    const { page, context } = await openPage({ overrides: { list_peer_verifications: verifications } });
    await page.getByTestId('main-layout').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/dms/dm-1'));
    const shield = page.getByTestId('dm-shield');
    await page.locator(`[data-testid="dm-shield"][aria-label="${label}"]`).waitFor();
    const colour = (style) => page.evaluate((s) => {
      const probe = document.createElement('span');
      probe.style.color = s;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    }, style);
    expectEqual(await shield.evaluate((e) => getComputedStyle(e).color), await colour(`var(--c-${tone})`), `${label} colour`);
    if (tone === 'danger') await page.screenshot({ path: join(shots, 'dm-shield-key-changed.png') });
    await context.close();
  }
});

await check('the open-source page: a build without notices says so, a notices script without a default export shows its refusal', async () => {
  for (const [script, shown, text] of [
    [null, 'notices-unavailable', "this development build doesn't have one"],
    ['export const packages = [];', 'notices-error', 'the open-source notices are not a notices module'],
  ]) {
    const { page, context } = await openPage();
    if (script) await context.route('**/license-notices.js', (route) => route.fulfill({ contentType: 'text/javascript', body: script }));
    await page.getByTestId('main-layout').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/open-source'));
    const line = page.getByTestId(shown);
    await line.waitFor();
    if (!(await line.innerText()).includes(text)) throw new Error(`${shown}: ${await line.innerText()}`);
    if (script) await page.screenshot({ path: join(shots, 'open-source-refused.png') });
    await context.close();
  }
});

await check("a package's licence page opened directly loads the notices from the root and shows the text in its frame", async () => {
  const text = Array.from({ length: 80 }, (_, i) => `Licence line ${i + 1}: permission is hereby granted.`).join('\n');
  const module = { schema: 1, product: 'desktop', texts: [text], packages: [{ name: 'zlib1g', version: '1.2.13', ecosystem: 'debian', license: 'Zlib', texts: [0] }] };
  const { page, context } = await openPage();
  const asked = [];
  await context.route('**/license-notices.js', (route) => {
    asked.push(new URL(route.request().url()).pathname);
    return route.fulfill({ contentType: 'text/javascript', body: `export default ${JSON.stringify(module)};` });
  });
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/open-source/debian:zlib1g@1.2.13'));
  const box = page.locator('pre.license-text');
  await box.waitFor();
  expectEqual(JSON.stringify(asked), JSON.stringify(['/license-notices.js']), 'notices script address');
  if (!(await box.innerText()).includes('Licence line 80')) throw new Error('the licence text is not whole');
  // The text scrolls inside its own box.
  expectEqual(await box.evaluate((e) => e.scrollHeight > e.clientHeight), true, 'the text scrolls in its box');
  await page.screenshot({ path: join(shots, 'open-source-licence.png') });
  await context.close();
});

await check('Arabic: the quick switcher lists people of the groups and mirrors the layout', async () => {
  const { page, context } = await openPage({
    locale: 'ar-EG',
    overrides: { get_group_members: [{ user_id: 'u-kim', username: 'kim', display_name: 'Kim' }, { user_id: 'u-self', username: 'robin' }] },
  });
  await homeFocused(page);
  await page.keyboard.press('Control+k');
  await page.getByTestId('quick-switcher').getByText('@Kim').first().waitFor();
  const direction = await page.evaluate(() => getComputedStyle(document.querySelector('.switcher')).direction);
  expectEqual(direction, 'rtl', 'switcher direction');
  await page.keyboard.type('Kim');
  await page.keyboard.press('Enter');
  await page.getByTestId('breadcrumbs').getByText(textsFor('ar-EG')('nav:crumbs.profile')).waitFor();
  await context.close();
});

await check('files dragged over a full drop target show the overlay and the drop hands the paths to the page', async () => {
  const { page, context } = await openPage();
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => {
    window.__drops = [];
    window.addEventListener('venlox:pathdrop', (e) => window.__drops.push(e.detail.paths));
    window.__venloxDebug.emit('window:drag-drop', { type: 'enter' });
  });
  // Nothing is shown while no page takes files.
  expectEqual(await page.getByTestId('drop-overlay').count(), 0, 'overlay without targets');
  await page.evaluate(() => {
    window.__venloxDebug.raiseDropTarget('full');
    window.__venloxDebug.emit('window:drag-drop', { type: 'enter' });
  });
  await page.getByTestId('drop-overlay').getByText('drop files to send').waitFor();
  await page.screenshot({ path: join(shots, 'drop-overlay.png') });
  await page.evaluate(() => window.__venloxDebug.emit('window:drag-drop', { type: 'drop', paths: ['/home/robin/a.png'] }));
  await page.getByTestId('drop-overlay').waitFor({ state: 'detached' });
  expectEqual(JSON.stringify(await page.evaluate(() => window.__drops)), '[["/home/robin/a.png"]]', 'dropped paths');
  await context.close();
});

await check('a message link typed into the switcher opens its channel, or says the message is missing', async () => {
  const { page, context } = await openPage({
    overrides: {
      resolve_message_permalink: { sequence: [{ found: false }, { found: true, conversation_id: 'c-release', message_id: 'm-1' }] },
    },
  });
  await homeFocused(page);
  await page.keyboard.press('Control+k');
  await page.keyboard.type('venlox://m/c-release/m-1');
  await page.keyboard.press('Enter');
  await page.getByText('You do not have this message on this device.').waitFor();
  await page.getByTestId('quick-switcher').waitFor();
  await page.keyboard.press('Enter');
  await page.getByTestId('breadcrumbs').getByText('#release-train').waitFor();
  expectEqual(
    JSON.stringify((await callsOf(page, 'resolve_message_permalink'))[0]),
    JSON.stringify({ conversationId: 'c-release', messageId: 'm-1' }),
    'permalink arguments',
  );
  await context.close();
});

const SIGNED_OUT = {
  get_session: null,
  list_known_accounts: {
    accounts: [
      { user_id: 'u-ada', username: 'ada', email: 'ada@example.org', avatar_url: null, last_seen: '2026-12-10T09:00:00Z' },
      { user_id: 'u-lin', username: 'lin', email: null, avatar_url: null, last_seen: '2026-12-01T09:00:00Z' },
    ],
    last_active_user: 'u-ada',
  },
  request_otp: null,
};
const NEW_KEY = 'A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVW';

// A new account's way from the e-mail code to its Secret Key on screen.
async function toNewSecretKey(page) {
  await page.getByLabel('Email').fill('robin@example.org');
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByTestId('email-sign-in').getByText('Enter the code we emailed you').waitFor();
  await page.keyboard.type('123456');
  await page.getByRole('button', { name: 'I understand, show me the key' }).click();
  await page.getByTestId('secret-key').getByText(NEW_KEY).waitFor();
}

await check('the Secret Key\'s "I\'ve saved it — continue" stays under the pointer after "Copied" and after the kit is saved', async () => {
  const { page, context, problems } = await openPage({
    overrides: { ...SIGNED_OUT, verify_otp: { id: 'u-robin', email: 'robin@example.org', username: 'robin', new_secret_key: NEW_KEY } },
  });
  await toNewSecretKey(page);
  await page.evaluate(() => {
    navigator.clipboard.writeText = async () => {};
  });
  const onward = page.getByRole('button', { name: "I've saved it — continue" });
  const copy = page.getByRole('button', { name: 'Copy to clipboard' });
  const at = async () => JSON.stringify([await onward.boundingBox(), await copy.boundingBox()]);
  const before = await at();
  await copy.click();
  await page.getByRole('button', { name: 'Copied' }).waitFor();
  expectEqual(await at(), before, 'the buttons after "Copied"');
  await page.evaluate(() => window.__venloxDebug.emit('download:done', { saved: true, path: '/home/robin/Downloads/Venlox-Emergency-Kit.txt' }));
  await page.getByTestId('kit-saved').waitFor();
  expectEqual(await at(), before, 'the buttons after the kit was saved');
  await page.screenshot({ path: join(shots, 'secret-key-steady.png') });
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('e-mail sign-in: a code leads a new account to its Secret Key, which lets on only once pasted back', async () => {
  const { page, context, problems } = await openPage({
    overrides: {
      ...SIGNED_OUT,
      verify_otp: { id: 'u-robin', email: 'robin@example.org', username: 'robin', new_secret_key: NEW_KEY },
      set_pin: null,
      finalize_device_enrollment: null,
    },
  });
  const signIn = page.getByTestId('email-sign-in');
  await signIn.getByText('Enter your email to continue').waitFor();
  expectEqual(await signIn.locator('.auth-chip').allInnerTexts().then((t) => t.join(',')), 'ada,lin', 'chips');
  expectEqual(await signIn.getByRole('button', { name: 'lin' }).isDisabled(), true, 'chip without an address');
  await page.screenshot({ path: join(shots, 'sign-in-email.png') });
  await page.getByLabel('Email').fill('robin@example.org');
  await page.getByRole('button', { name: 'Continue' }).click();
  await signIn.getByText('Enter the code we emailed you').waitFor();
  await page.keyboard.type('123');
  await page.screenshot({ path: join(shots, 'sign-in-code.png') });
  await page.keyboard.type('456');
  await page.waitForFunction(() => window.__venloxDebug.phase() === 'save-secret-key');
  expectEqual(JSON.stringify(await callsOf(page, 'verify_otp')), JSON.stringify([{ email: 'robin@example.org', code: '123456' }]), 'verify_otp');
  await page.getByRole('heading', { name: 'Read before continuing' }).waitFor();
  await page.getByRole('button', { name: 'I understand, show me the key' }).click();
  await page.getByTestId('secret-key').getByText(NEW_KEY).waitFor();
  await page.screenshot({ path: join(shots, 'secret-key.png') });
  await page.getByRole('button', { name: "I've saved it — continue" }).click();
  const confirm = page.getByRole('button', { name: 'Confirm' });
  await page.getByLabel('Secret Key').fill(NEW_KEY.slice(0, -1));
  expectEqual(await confirm.isDisabled(), true, 'confirm with a wrong key');
  await page.getByLabel('Secret Key').fill(NEW_KEY.toLowerCase().replaceAll('-', ' '));
  await confirm.click();
  // A new account sets its first PIN, typed twice, before the app opens.
  await page.waitForFunction(() => window.__venloxDebug.phase() === 'pin-create');
  await page.getByRole('heading', { name: 'Set a PIN' }).waitFor();
  await page.keyboard.type('2580');
  await page.getByRole('heading', { name: 'Confirm PIN' }).waitFor();
  await page.screenshot({ path: join(shots, 'pin-create-confirm.png') });
  await page.keyboard.type('2580');
  await page.getByTestId('main-layout').waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'set_pin')), JSON.stringify([{ newPin: '2580', oldPin: null }]), 'set_pin');
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('e-mail sign-in: a wrong code shows its message; a chip sends the code to its address', async () => {
  const { page, context } = await openPage({
    overrides: { ...SIGNED_OUT, verify_otp: { fail: 'core_error:otp_invalid: Invalid code. Please check and try again.' }, get_diagnostics: 'x', write_clipboard_text: true },
  });
  await page.getByTestId('email-sign-in').getByRole('button', { name: 'ada' }).click();
  await page.getByText('Code sent to ada@example.org').waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'request_otp')), JSON.stringify([{ email: 'ada@example.org', lang: 'en' }]), 'request_otp');
  await page.keyboard.type('999999');
  await page.getByTestId('auth-error').getByText("That code isn't right. Check it and try again.").waitFor();
  await page.screenshot({ path: join(shots, 'sign-in-code-error.png') });
  await page.getByTestId('copy-diagnostics').click();
  await page.getByTestId('copy-diagnostics').getByText('Copied').waitFor();
  expectEqual(await page.evaluate(() => window.__venloxDebug.phase()), 'email-auth', 'phase');
  await context.close();
});

const DAMAGED_SERVER_FILE = { kept_as: '/home/r/.local/share/venlox/server.bad-1.json', problem: 'url: not https' };

await check('a sign-in card taller than the window scrolls to its top and bottom', async () => {
  const { page, context } = await openPage({
    overrides: {
      get_session: null,
      list_known_accounts: { accounts: [] },
      get_server: { kind: 'cloud', url: null, name: null, restart_required: false, damaged_server_file: DAMAGED_SERVER_FILE },
    },
  });
  await page.setViewportSize({ width: 480, height: 360 });
  await page.getByTestId('damaged-server-file').waitFor();
  const reach = await page.evaluate(() => {
    const screen = document.querySelector('.gate-screen');
    const card = screen.querySelector('.gate-card');
    screen.scrollTop = 0;
    const top = card.getBoundingClientRect().top - screen.getBoundingClientRect().top;
    screen.scrollTop = screen.scrollHeight;
    const bottom = screen.getBoundingClientRect().bottom - card.getBoundingClientRect().bottom;
    return { scrolls: screen.scrollHeight > screen.clientHeight, top, bottom };
  });
  expectEqual(reach.scrolls, true, 'the gate screen scrolls');
  if (reach.top < 0 || reach.bottom < 0) throw new Error(`card cut off: ${JSON.stringify(reach)}`);
  await page.screenshot({ path: join(shots, 'sign-in-damaged-server-file.png') });
  await context.close();
});

const GATE_CASES = [
  ['an unreadable unlock state ends on sign-in', { get_unlock_state: { fail: 'keystore: locked' } }, 'email-auth', { absent: [] }],
  ['a session that needs enrollment skips the unlock state', { get_session: { id: 'u-self', email: 'r@x', username: 'robin', enrollment_required: true } }, 'enrollment-required', { absent: ['get_unlock_state'] }],
  ['a PIN that is set but locked asks for it', { get_unlock_state: { pin_set: true, is_unlocked: false } }, 'pin-entry', { absent: [] }],
  ['no PIN yet asks to create one', { get_unlock_state: { pin_set: false, is_unlocked: false } }, 'pin-create', { absent: [] }],
  ['no session lists the known accounts', { get_session: null, list_known_accounts: { accounts: [{ user_id: 'u-1' }] } }, 'email-auth', { present: ['list_known_accounts'] }],
  ['a failing registration check counts as registered', { is_current_device_registered: { fail: 'ds_get /v1/devices 500 Internal: {}' } }, 'ready', { absent: ['is_current_device_revoked'] }],
  ['a removed device is signed out with a notice', { is_current_device_registered: false, is_current_device_revoked: true, logout: null, list_known_accounts: { accounts: [] } }, 'email-auth', { present: ['logout'], notice: 'This device was removed from your account' }],
  [
    'a start that found the server file damaged says so on sign-in',
    {
      get_session: null,
      list_known_accounts: { accounts: [] },
      get_server: { kind: 'cloud', url: null, name: null, restart_required: false, damaged_server_file: DAMAGED_SERVER_FILE },
    },
    'email-auth',
    { present: ['get_server'], notice: DAMAGED_SERVER_FILE.kept_as },
  ],
  ['a due update wins over a failing session probe', { check_for_update: { version: '9.0.0' }, mark_update_required: null, get_session: { fail: 'boom' }, leave_voice_channel: null, detect_read_only_location: null }, 'update-required', { present: ['mark_update_required'] }],
];
for (const [name, overrides, phase, expect] of GATE_CASES) {
  await check(`gate: ${name}`, async () => {
    const { page, context } = await openPage({ overrides });
    await page.waitForFunction((p) => window.__venloxDebug?.phase() === p, phase);
    for (const cmd of expect.absent ?? []) expectEqual((await callsOf(page, cmd)).length, 0, `${cmd} calls`);
    for (const cmd of expect.present ?? []) if ((await callsOf(page, cmd)).length === 0) throw new Error(`${cmd} was not called`);
    if (expect.notice) await page.getByText(expect.notice, { exact: false }).waitFor();
    await context.close();
  });
}

await check("a returning user's PIN page is drawn before the interface's script is read, and the PIN typed there unlocks", async () => {
  let release = () => {};
  const interfaceRead = new Promise((resolve) => (release = resolve));
  const { page, context, problems } = await openPage({
    overrides: {
      peek_last_account: { user_id: 'u-self', username: 'robin', is_unlocked: false },
      get_unlock_state: { pin_set: true, is_unlocked: false },
      unlock: { user_id: 'u-self', attempts_remaining: null },
    },
    // The interface's script is held back until the early page has been looked at.
    beforeOpening: (page) => page.route(/\/assets\/main\.[^/]+\.js$/, async (route) => (await interfaceRead, route.continue())),
  });
  await page.getByTestId('pin-entry').getByRole('heading', { name: 'Enter PIN' }).waitFor();
  expectEqual(await page.evaluate(() => typeof window.__venloxDebug), 'undefined', 'the interface running under the early page');
  expectEqual(await page.locator('.accent').textContent(), 'robin', 'the name on the early page');
  await page.keyboard.type('12');
  await page.screenshot({ path: join(shots, 'pin-entry-early.png') });
  release();
  await page.waitForFunction(() => window.__venloxDebug?.phase() === 'pin-entry');
  const filled = () => page.evaluate(() => [...document.querySelectorAll('.code-box')].map((box) => box.value || '.').join(''));
  expectEqual(await filled(), '12..', 'the boxes the interface took over');
  await page.screenshot({ path: join(shots, 'pin-entry-taken-over.png') });
  await page.keyboard.type('34');
  await page.getByTestId('main-layout').waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'unlock')), JSON.stringify([{ userId: 'u-self', pin: '1234' }]), 'unlock');
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('Ctrl+L locks to the PIN screen; a wrong PIN says how many tries are left and the right one opens the app', async () => {
  const { page, context, problems } = await openPage({
    overrides: { lock: null, unlock: { sequence: [{ fail: 'pin incorrect; 9 attempts remaining' }, { user_id: 'u-self', attempts_remaining: null }] } },
  });
  await page.getByTestId('main-layout').waitFor();
  await page.keyboard.press('Control+l');
  await page.getByRole('heading', { name: 'Enter PIN' }).waitFor();
  expectEqual((await callsOf(page, 'lock')).length, 1, 'lock calls');
  await page.keyboard.type('0000');
  await page.getByTestId('auth-error').getByText('Wrong PIN. 9 attempts remaining.').waitFor();
  await page.screenshot({ path: join(shots, 'pin-entry-wrong.png') });
  await page.keyboard.type('1234');
  await page.getByTestId('main-layout').waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'unlock')), JSON.stringify([{ userId: 'u-self', pin: '0000' }, { userId: 'u-self', pin: '1234' }]), 'unlock');
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('the Security page leads to changing the PIN, which sends the current PIN with the new one', async () => {
  const { page, context, problems } = await openPage({ overrides: { set_pin: null } });
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/security'));
  await page.getByTestId('security-page').waitFor();
  await page.screenshot({ path: join(shots, 'security.png') });
  await page.getByRole('button', { name: 'Change PIN' }).click();
  await page.getByTestId('change-pin').waitFor();
  await page.keyboard.type('1234');
  await page.keyboard.type('5678');
  await page.screenshot({ path: join(shots, 'change-pin.png') });
  await page.keyboard.type('5678');
  await page.getByText('PIN updated.').waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'set_pin')), JSON.stringify([{ newPin: '5678', oldPin: '1234' }]), 'set_pin');
  await page.getByRole('button', { name: 'Done' }).click();
  await page.getByTestId('security-page').waitFor();
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

for (const skin of ['modern', 'terminal']) {
  await check(`the Security page exports this device's data and downloads what it could not copy (${skin} skin)`, async () => {
    const archive = '/home/robin/Downloads/venlox-archive-2026-12-29.json';
    const { page, context, problems } = await openPage({
      overrides: {
        get_preferences: JSON.stringify({ skin }),
        pick_save_path: archive,
        export_archive: {
          path: archive, conversations: 3, messages: 1204, attachments: 5, vault_entries: 2, bytes: 918_323,
          files_dir: '/home/robin/Downloads/venlox-archive-2026-12-29-files', attachments_written: 4,
          attachments_missing: [{ content_hash: 'v2-0', storage_key: 'media/v2-0.enc', sha256: '0'.repeat(64), scope: { kind: 'content' }, content_type: null, file: 'v2-0.bin' }],
        },
        fetch_export_attachments: { fetched: 1, failed: [] },
      },
    });
    await page.getByTestId('main-layout').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/security'));
    const section = page.locator('[data-section="data"]');
    await section.getByText('Nothing is uploaded.', { exact: false }).waitFor();
    await section.scrollIntoViewIfNeeded();
    await section.getByRole('button', { name: 'Export' }).click();
    await section.getByText(`Saved 1204 messages across 3 conversations (896.8 KiB) to ${archive}`).waitFor();
    await section.getByText('4 attachments copied alongside · 1 not on this device').waitFor();
    await page.screenshot({ path: join(shots, `security-export-${skin}.png`) });
    await section.getByRole('button', { name: 'Download the missing attachment…' }).click();
    await section.getByText('1 attachment downloaded').waitFor();
    expectEqual(JSON.stringify(await callsOf(page, 'export_archive')), JSON.stringify([{ path: archive, conversationId: null }]), 'export_archive');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });
}

await check('the Security page revokes a device after its name is typed, and the Danger Zone waits for DELETE', async () => {
  const { page, context, problems } = await openPage({ overrides: { revoke_device: null, delete_account: { fail: 'deletion refused by policy' } } });
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/security'));
  const devices = page.getByTestId('device-list');
  await devices.getByText('robin-laptop').waitFor();
  await page.locator('[data-section="devices"]').scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, 'security-devices.png') });
  await devices.getByRole('button', { name: 'Revoke' }).click();
  const confirm = page.getByTestId('device-revoke-confirm');
  await confirm.getByText('This cannot be undone.').waitFor();
  await page.keyboard.type('robin-laptop');
  await page.screenshot({ path: join(shots, 'security-revoke-confirm.png') });
  await confirm.getByRole('button', { name: 'Revoke device' }).click();
  await devices.waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'revoke_device')), JSON.stringify([{ userId: 'u-self', deviceId: '01J0LAPTOP0000000000000000' }]), 'revoke_device');
  const danger = page.getByTestId('danger-zone');
  await danger.scrollIntoViewIfNeeded();
  const remove = danger.getByRole('button', { name: 'Delete my account' });
  expectEqual(await remove.isDisabled(), true, 'delete before the word');
  await danger.locator('input').fill('DELETE');
  await remove.click();
  await danger.getByText('deletion refused by policy').waitFor();
  await page.screenshot({ path: join(shots, 'security-danger-zone.png') });
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('a group: its page, the channel tree with a category and a muted channel, members, and a channel moved by Alt+Down', async () => {
  const { page, context, problems } = await openPage({
    overrides: {
      get_group_members: [
        { user_id: 'u-self', username: 'robin', display_name: null, avatar_url: null, role: 'admin', joined_at: '', is_bot: false },
        { user_id: 'u-ada', username: 'ada', display_name: 'Ada Lovelace', avatar_url: null, role: 'member', joined_at: '', is_bot: false },
      ],
      list_group_aliases: [],
      list_group_invites: { fail: 'list_group_invites: not available in this build yet' },
      get_group_join_requests: [],
      read_last_messages: { fail: 'read_last_messages: not available in this build yet' },
      move_channel: null,
    },
  });
  await page.getByTestId('main-layout').waitFor();
  await page.getByRole('link', { name: 'Engineering' }).first().click();
  await page.getByRole('menuitem', { name: 'Members' }).waitFor();
  await page.getByRole('menuitem', { name: 'Rename group' }).waitFor();
  const tree = page.getByTestId('channel-tree-g-eng');
  await tree.getByText('Shipping').waitFor();
  expectEqual(await tree.locator('[data-id="c-release"]').textContent(), 'release-trainMuted', 'muted channel row');
  await page.screenshot({ path: join(shots, 'group-page.png') });
  await tree.locator('[data-id="c-general"]').focus();
  await page.keyboard.press('Alt+ArrowDown');
  await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'move_channel'));
  expectEqual(
    JSON.stringify(await callsOf(page, 'move_channel')),
    JSON.stringify([{ groupId: 'g-eng', channelId: 'c-general', categoryId: null, position: 1, requesterId: 'u-self' }]),
    'move_channel',
  );
  await page.getByRole('menuitem', { name: 'Members' }).click();
  await page.getByRole('button', { name: 'Kick' }).waitFor();
  await page.getByText('list_group_invites: not available in this build yet').waitFor();
  await page.screenshot({ path: join(shots, 'group-members.png') });
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('arranging by pointer: a new category, a channel dragged into it (the click swallowed), then muted', async () => {
  const { page, context, problems } = await openPage({
    overrides: {
      __arrange: true,
      get_group_join_requests: [],
      read_last_messages: { fail: 'read_last_messages: not available in this build yet' },
      mark_conversation_read: null,
    },
  });
  await page.getByTestId('main-layout').waitFor();
  const tree = page.getByTestId('channel-tree-g-eng');
  await page.getByRole('button', { name: 'Add to Engineering' }).click();
  await page.getByRole('menuitem', { name: 'New category' }).click();
  await page.getByPlaceholder('Category name').fill('Operations');
  await page.keyboard.press('Enter');
  await tree.locator('[data-tree-row="category"][data-id="k-new-1"]').waitFor();
  const rowIds = () => tree.locator('[data-tree-row]').evaluateAll((rows) => rows.map((r) => r.dataset.id));
  const from = await tree.locator('[data-id="c-general"]').boundingBox();
  const to = await tree.locator('[data-id="k-new-1"]').boundingBox();
  await page.mouse.move(from.x + 30, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + 30, from.y + from.height / 2 + 8, { steps: 2 });
  await page.mouse.move(to.x + 40, to.y + to.height * 0.75, { steps: 8 });
  // A busy page draws the moves a moment after it takes them: the edges of rows passed on the
  // way may still show. The last one is drawn, and then it is the only edge.
  await tree.locator('[data-id="k-new-1"].drop-after').waitFor();
  expectEqual(await tree.locator('.drop-after, .drop-before').count(), 1, 'drop edges');
  await page.screenshot({ path: join(shots, 'channel-drag.png') });
  await page.mouse.up();
  await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'move_channel'));
  expectEqual(
    JSON.stringify(await callsOf(page, 'move_channel')),
    JSON.stringify([{ groupId: 'g-eng', channelId: 'c-general', categoryId: 'k-new-1', position: 0, requesterId: 'u-self' }]),
    'move_channel',
  );
  // A drag that also opened the channel would have asked for its page by the time the move is handled.
  await settled(page);
  expectEqual(await page.getByTestId('channel-page').count(), 0, 'pages opened by the drag');
  // The tree is drawn from the changed listing a task after the command is sent.
  const arranged = JSON.stringify(['c-standup', 'k-ship', 'c-release', 'k-new-1', 'c-general']);
  for (let i = 0; i < 50 && JSON.stringify(await rowIds()) !== arranged; i++) await page.waitForTimeout(100);
  expectEqual(JSON.stringify(await rowIds()), arranged, 'tree');
  await tree.locator('[data-id="c-general"]').click();
  await page.getByRole('button', { name: 'Mute channel' }).click();
  await page.getByRole('button', { name: 'Unmute channel' }).waitFor();
  await tree.locator('[data-id="c-general"]', { hasText: 'Muted' }).waitFor();
  expectEqual(JSON.stringify(await callsOf(page, 'set_channel_muted')), JSON.stringify([{ userId: 'u-self', channelId: 'c-general', muted: true }]), 'mute');
  await page.screenshot({ path: join(shots, 'channel-arrangement.png') });
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await check('the search page lists the matches with the typed part marked, and a result opens its channel', async () => {
  const result = (id, text) => ({
    message_id: id, conversation_id: 'c-general', conversation_kind: 'channel', conversation_name: 'general',
    group_id: 'g-eng', group_name: 'Engineering', sender_id: 'u-alice', sender_username: 'alice',
    sender_display_name: 'Alice', thread_id: null, has_attachment: false, has_link: false, content: text,
    sent_at: '2026-01-07T09:30:00+00:00', snippet: { text, highlights: [[0, 3]] },
  });
  const page_ = {
    results: [result('m-1', 'hello there'), result('m-2', 'help wanted with the garden plots')],
    total: 2, next_cursor: null, sort: 'relevant',
    corpus: { message_count: 1284, earliest_sent_at: '2025-11-02T08:00:00+00:00', retention_days: 0, indexing: false },
  };
  const { page, context, problems } = await openPage({ overrides: { search_messages: page_ } });
  await page.getByTestId('main-layout').waitFor();
  await page.evaluate(() => window.__venloxDebug.navigate('/search'));
  await page.getByTestId('search-page').waitFor();
  await page.getByRole('searchbox').fill('from:alice hel');
  await page.getByTestId('search-result').nth(1).waitFor();
  expectEqual(JSON.stringify(await page.locator('.search-result mark').allTextContents()), JSON.stringify(['hel', 'hel']), 'marks');
  expectEqual(JSON.stringify((await callsOf(page, 'search_messages')).at(-1)),
    JSON.stringify({ query: 'from:alice hel', conversationId: null, sort: null, limit: 25, cursor: null }), 'search_messages');
  await page.screenshot({ path: join(shots, 'search-results.png') });
  await page.getByTestId('search-result').first().locator('button').click();
  await page.getByTestId('channel-page').waitFor();
  if (problems.length) throw new Error(problems.join('\n'));
  await context.close();
});

await dmInviteChecks({ check, openPage, callsOf, expectEqual, shots });
await conversationChecks({ check, openPage, callsOf, expectEqual, shots });
await composerChecks({ check, openPage, callsOf, expectEqual, shotsDir: shots });
await realtimeChecks({ check, openPage, callsOf, expectEqual, shots });
await linkDeviceChecks({ check, openPage, callsOf, expectEqual, shots });
await historyChecks({ check, openPage, callsOf, expectEqual, shots });
await importChecks({ check, openPage, callsOf, expectEqual, shots });
await botChecks({ check, openPage, callsOf, expectEqual, shots });
await discordChecks({ check, openPage, callsOf, expectEqual, shots });
await lookAndPanelChecks({ check, openPage, callsOf, expectEqual, shots });
await polishChecks({ check, openPage, callsOf, expectEqual, shots });
await videoChecks({ check, browser, shots, expectEqual });

for (const queuedCheck of inRunOrder(queued, process.env.VENLOX_E2E_ORDER)) await start(queuedCheck);
await Promise.all(running);
await browser.close();
server.close();

console.log(failures === 0 ? 'all browser checks passed' : `${failures} browser check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
