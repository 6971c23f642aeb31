// Browser checks of what must hold still or stay apart on the pages: the voice tiles' labels
// never lie over the picture or each other, "Join Voice" stays where it is when someone joins,
// and a control's tooltip goes once the control changed or went away.
import { join } from 'node:path';

import { IN_VOICE, joinStandup } from './voiceWorld.mjs';

const GATE = { mode: 'voice_activity', self_muted: true, deafened: false, ptt_held: false };
const REMOTES = ['ada', 'lin', 'sam', 'kai', 'noor', 'ivo'];

// The boxes of each tile's labels and picture that overlap each other or leave their tile.
const tileClashes = () => {
  const parts = ['.voice-tile-quality', '.avatar', '.voice-meter', '.voice-tile-hint', '.voice-tile-name', '.voice-volume'];
  const clashes = [];
  for (const tile of document.querySelectorAll('[data-testid="voice-tile"]')) {
    const box = tile.getBoundingClientRect();
    const shown = parts
      .map((selector) => [selector, tile.querySelector(selector)?.getBoundingClientRect()])
      .filter(([, r]) => r && r.width > 0 && r.height > 0);
    for (const [selector, r] of shown) {
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)
        clashes.push(`${tile.dataset.identity}: ${selector} leaves its tile`);
    }
    for (let i = 0; i < shown.length; i++)
      for (let j = i + 1; j < shown.length; j++) {
        const [a, ra] = shown[i];
        const [b, rb] = shown[j];
        const overlap = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left) > 0.5 && Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top) > 0.5;
        if (overlap) clashes.push(`${tile.dataset.identity}: ${a} over ${b}`);
      }
  }
  return clashes;
};

export async function polishChecks({ check, openPage, callsOf, expectEqual, shots }) {
  await check('voice tiles keep the connection, the picture, the hint and the name apart, in a wide and a narrow window', async () => {
    const { page, context, problems } = await openPage({ overrides: { ...IN_VOICE, get_voice_gate_state: GATE } });
    await page.getByTestId('main-layout').waitFor();
    await joinStandup(page);
    const own = await page.locator('[data-testid="voice-tile"]').first().getAttribute('data-identity');
    await page.evaluate(
      ([own, remotes]) => {
        window.__venloxVoice({ type: 'muted', identity: own });
        window.__venloxVoice({ type: 'connection_quality_changed', identity: own, quality: 'excellent' });
        for (const name of remotes) {
          window.__venloxVoice({ type: 'participant_joined', identity: `u-${name}:d1`, name, is_muted: name === 'ada' });
          window.__venloxVoice({ type: 'connection_quality_changed', identity: `u-${name}:d1`, quality: 'excellent' });
        }
      },
      [own, REMOTES],
    );
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="voice-tile"]').length === n, REMOTES.length + 1);
    await page.locator('.voice-tile-hint').waitFor();
    expectEqual(await page.locator('.voice-tile-quality').first().textContent(), 'Connection: excellent', 'quality label');
    for (const [width, height] of [[1180, 760], [900, 620], [720, 560]]) {
      await page.setViewportSize({ width, height });
      // Two frames: the grid lays its tiles out for the new size.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const clashes = await page.evaluate(tileClashes);
      if (clashes.length) {
        await page.screenshot({ path: join(shots, `voice-tiles-${width}.png`) });
        throw new Error(`at ${width}×${height}: ${clashes.join('; ')}`);
      }
    }
    await page.setViewportSize({ width: 900, height: 620 });
    await page.screenshot({ path: join(shots, 'voice-tiles-apart.png') });
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('"Join Voice" stays under the pointer when someone joins the channel', async () => {
    const { page, context, problems } = await openPage({ overrides: { ...IN_VOICE, list_voice_participants: [] } });
    await page.getByTestId('main-layout').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng/voice/c-standup'));
    const joinButton = page.getByRole('button', { name: 'Join Voice' });
    await joinButton.waitFor();
    const before = await joinButton.boundingBox();
    await page.evaluate(() => {
      window.__venloxAnswer('list_voice_participants', [
        { identity: 'u-ada:d1', name: 'ada' },
        { identity: 'u-lin:d1', name: 'lin' },
      ]);
      window.__venloxRealtime({ type: 'voice_joined', channel_id: 'c-standup', user_id: 'u-ada' });
    });
    await page.locator('.voice-observer').nth(1).waitFor();
    expectEqual(JSON.stringify(await joinButton.boundingBox()), JSON.stringify(before), 'the button after two joined');
    await page.screenshot({ path: join(shots, 'voice-join-steady.png') });
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check("a control's tooltip is the page's own and goes once the control changed or went away", async () => {
    const gate = (deafened) => ({ ...GATE, self_muted: false, deafened });
    const { page, context, problems } = await openPage({
      overrides: { ...IN_VOICE, get_voice_gate_state: gate(false), toggle_voice_deafen: { sequence: [gate(true), gate(false)] } },
    });
    await page.getByTestId('main-layout').waitFor();
    await joinStandup(page);
    // The tip's rest is timed: with the page's clock in hand, the wait for a tip that must not
    // come is run through at once instead of waited out. The clock keeps pace with the wall
    // clock meanwhile, so the tips that should come still do.
    await page.clock.install();
    const tip = page.getByTestId('page-tooltip');
    const deafen = page.getByRole('button', { name: 'Deafen', exact: true }).first();
    await deafen.hover();
    await page.waitForFunction(() => document.querySelector('[data-testid="page-tooltip"]')?.textContent === 'Deafen (mutes everyone you hear)');
    // The window has no title of its own to show while the pointer is over the control.
    expectEqual(await deafen.getAttribute('title'), null, 'the control title while hovered');
    await page.screenshot({ path: join(shots, 'tooltip-deafen.png') });
    await page.mouse.down();
    await page.mouse.up();
    await page.getByRole('button', { name: 'Undeafen', exact: true }).first().waitFor();
    await tip.waitFor({ state: 'hidden' });
    expectEqual(await page.getByRole('button', { name: 'Undeafen', exact: true }).first().getAttribute('title'), null, 'the new title while hovered');
    // Still resting on the control: no tip of its old label comes back, not even after well
    // over the rest a tip waits for (half a second).
    await page.clock.runFor(2_000);
    expectEqual(await tip.isVisible(), false, 'a tip after the change');
    expectEqual((await callsOf(page, 'toggle_voice_deafen')).length, 1, 'deafen toggled');
    // A control that goes away takes its tip with it.
    const undeafen = page.getByRole('button', { name: 'Undeafen', exact: true }).first();
    await page.mouse.move(5, 5);
    await undeafen.hover();
    await page.waitForFunction(() => document.querySelector('[data-testid="page-tooltip"]')?.textContent === 'Undeafen');
    await undeafen.evaluate((button) => button.remove());
    await tip.waitFor({ state: 'hidden' });
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });
}
