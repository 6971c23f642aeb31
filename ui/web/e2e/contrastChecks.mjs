// The contrast of every text the interface draws: each routed page, in both looks, has every
// visible text at least 4.5:1 against what is painted behind it (WCAG AA for normal text), and
// no button or list box keeps the engine's own light face.
import { join } from 'node:path';

import { SKINS } from './skins.mjs';
import { IN_VOICE, joinStandup } from './voiceWorld.mjs';

// The routes with their parameters filled from the scripted world.
const FILL = {
  groupId: 'g-eng',
  channelId: 'c-general',
  userId: 'u-ada',
  conversationId: 'dm-1',
  botId: 'b-1',
  callId: 'call-1',
  token: 'tok-1',
  packageId: 'react',
  transferId: 't-1',
  messageId: 'm-1',
};

export function routedPaths(source) {
  const paths = [...source.matchAll(/^\s*\['(\/[^']*)',\s*'crumbs\./gm)].map((m) => m[1]);
  return ['/', ...paths.map((p) => p.replace(/\$(\w+)/g, (_, name) => FILL[name] ?? name))];
}

// Runs in the page: every text that is drawn, with its colour, the colour behind it and their ratio.
export function lowContrastTexts(minimum) {
  const parse = (text) => {
    const m = /rgba?\(([\d.]+),?\s*([\d.]+),?\s*([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\)/.exec(text ?? '');
    if (!m) return null;
    const alpha = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : +m[4];
    return { r: +m[1], g: +m[2], b: +m[3], a: alpha };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [a, b] = [luminance(x), luminance(y)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  const hex = ({ r, g, b }) => '#' + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  // The colours of a gradient background: the text must read on each of them.
  const gradientStops = (image) => [...(image ?? '').matchAll(/rgba?\([^)]*\)/g)].map((m) => parse(m[0])).filter(Boolean);
  const pageGround = () => {
    for (const el of [document.body, document.documentElement]) {
      const c = parse(getComputedStyle(el).backgroundColor);
      if (c && c.a > 0) return { ...c, a: 1 };
    }
    return { r: 255, g: 255, b: 255, a: 1 };
  };
  // The layers behind an element, nearest first, down to the first opaque one. Positioned
  // layers (a menu, a dialog) lie over the page, so their own backgrounds are what counts.
  const grounds = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      const stops = gradientStops(style.backgroundImage);
      const colour = parse(style.backgroundColor);
      if (stops.length > 0) return { layers, under: stops.map((s) => (colour && colour.a > 0 ? over(s, over(colour, pageGround())) : over(s, pageGround()))) };
      if (colour && colour.a > 0) {
        if (colour.a >= 1) return { layers, under: [colour] };
        layers.push(colour);
      }
    }
    return { layers, under: [pageGround()] };
  };
  const opacityOf = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= +getComputedStyle(e).opacity;
    return o;
  };
  const shown = (el) => {
    if (el.closest('[aria-hidden="true"], [hidden], [inert]')) return false;
    if (el.closest(':disabled, [aria-disabled="true"]')) return false; // inactive controls are exempt
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible' || style.display === 'none') return false;
    const box = el.getBoundingClientRect();
    if (box.width < 2 || box.height < 2) return false;
    if (box.bottom < 0 || box.right < 0 || box.top > innerHeight || box.left > innerWidth) return false;
    if (style.clip === 'rect(0px, 0px, 0px, 0px)' || style.clipPath === 'inset(50%)') return false;
    return opacityOf(el) > 0.05;
  };
  // Text elements: those with a text node of their own, and controls that draw their value.
  const owners = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !node.parentElement) continue;
    const parent = node.parentElement;
    if (['SCRIPT', 'STYLE', 'NOSCRIPT', 'OPTION', 'OPTGROUP', 'TITLE'].includes(parent.tagName)) continue;
    owners.add(parent);
  }
  for (const el of document.querySelectorAll('select, input:not([type]), input[type="text"], input[type="search"], input[type="email"], input[type="number"], textarea')) {
    if (el.tagName === 'SELECT' ? el.selectedOptions[0]?.textContent?.trim() : el.value) owners.add(el);
  }
  const found = [];
  for (const el of owners) {
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    const colour = parse(style.color);
    if (!colour || colour.a === 0) continue;
    const { layers, under } = grounds(el);
    const fade = opacityOf(el);
    let worst = null;
    for (const base of under) {
      const behind = layers.reduceRight((acc, layer) => over(layer, acc), base);
      const drawn = over({ ...colour, a: colour.a * fade }, behind);
      const r = ratio(drawn, behind);
      if (!worst || r < worst.ratio) worst = { ratio: r, text: hex(drawn), ground: hex(behind) };
    }
    if (worst.ratio >= minimum) continue;
    const label = el.tagName === 'SELECT' ? el.selectedOptions[0].textContent : el.value || el.textContent;
    const where = [el.tagName.toLowerCase(), el.id && `#${el.id}`, typeof el.className === 'string' && el.className.trim() && `.${el.className.trim().split(/\s+/).join('.')}`]
      .filter(Boolean)
      .join('');
    found.push({ text: label.trim().replace(/\s+/g, ' ').slice(0, 50), where, ratio: Math.round(worst.ratio * 100) / 100, colour: worst.text, ground: worst.ground });
  }
  return found;
}

// Runs in the page: the buttons and list boxes drawn with the engine's own face (light grey or
// white whatever the look), which no rule of the interface styled.
export function engineDrawnControls() {
  const host = document.createElement('div');
  const shadow = host.attachShadow({ mode: 'closed' });
  const plain = { button: document.createElement('button'), select: document.createElement('select') };
  shadow.append(plain.button, plain.select);
  document.body.append(host);
  const face = { BUTTON: getComputedStyle(plain.button).backgroundColor, SELECT: getComputedStyle(plain.select).backgroundColor };
  host.remove();
  return [...document.querySelectorAll('button, select')]
    .filter((el) => {
      if (el.closest('[aria-hidden="true"], [hidden], [inert]')) return false;
      const box = el.getBoundingClientRect();
      return box.width > 1 && box.height > 1 && getComputedStyle(el).backgroundColor === face[el.tagName];
    })
    .map((el) => `${el.tagName.toLowerCase()}${typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : ''} "${(el.getAttribute('aria-label') ?? el.textContent).trim().slice(0, 30)}"`);
}

// Shows every page with its answers in place: the layout's loading marks gone, the crumbs drawn.
async function settle(page) {
  await page.waitForFunction(() => !document.querySelector('.page-loading, [data-testid="route-loading"]'));
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.evaluate(() => document.fonts.ready.then(() => true));
}

const STILL = '*, *::before, *::after { transition: none !important; animation: none !important; caret-color: transparent !important; }';


async function sweep({ page, paths, look, shots, tag }) {
  const problems = [];
  for (const path of paths) {
    await page.evaluate((to) => window.__venloxDebug.navigate(to), path);
    await settle(page);
    const low = await page.evaluate(lowContrastTexts, 4.5);
    const native = await page.evaluate(engineDrawnControls);
    if (low.length > 0 || native.length > 0) {
      problems.push(`${path}: ${[...low.map((l) => `"${l.text}" ${l.where} ${l.colour} on ${l.ground} = ${l.ratio}`), ...native.map((n) => `unstyled ${n}`)].join('; ')}`);
      await page.screenshot({ path: join(shots, `contrast-${tag}-${look}-${path.replace(/\W+/g, '_')}.png`) });
    }
  }
  return problems;
}

export async function contrastChecks({ check, openPage, expectEqual, shots, routesSource }) {
  const paths = routedPaths(routesSource);
  if (paths.length < 50) throw new Error(`only ${paths.length} routes read from the route table`);
  for (const [look, preferences] of Object.entries(SKINS)) {
    await check(`contrast: every text on every routed page is at least 4.5:1 in the ${look} look`, async () => {
      const { page, context } = await openPage({ overrides: { get_preferences: preferences, ...IN_VOICE } });
      await page.getByTestId('main-layout').waitFor();
      await page.addStyleTag({ content: STILL });
      const problems = await sweep({ page, paths, look, shots, tag: 'page' });
      // The whole list goes to the log: the failure line shows only its start.
      if (problems.length) console.log(`texts below 4.5:1 in the ${look} look:\n  ${problems.join('\n  ')}`);
      expectEqual(problems.length, 0, `pages with texts below 4.5:1 in the ${look} look`);
      await context.close();
    });
    await check(`contrast: in a voice channel, the pages with the call's controls are at least 4.5:1 in the ${look} look`, async () => {
      const { page, context } = await openPage({ overrides: { get_preferences: preferences, ...IN_VOICE } });
      await page.getByTestId('main-layout').waitFor();
      await page.addStyleTag({ content: STILL });
      await joinStandup(page);
      const problems = await sweep({ page, paths: ['/', '/groups/g-eng/voice/c-standup', '/voice-settings', '/user', '/preferences'], look, shots, tag: 'voice' });
      if (problems.length) console.log(`in a voice channel, texts below 4.5:1 in the ${look} look:\n  ${problems.join('\n  ')}`);
      expectEqual(problems.length, 0, `pages with texts below 4.5:1 in a voice channel in the ${look} look`);
      await context.close();
    });
  }
}
