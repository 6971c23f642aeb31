// Browser checks of the first-run look chooser, the right panel beside a group's own pages,
// and the contrast of the page's controls in every skin and ground.
import { join } from 'node:path';

// A new account, as the gate meets it after an enrollment; preferences without a skin.
const NEW_ACCOUNT = { id: 'u-new', email: 'new@example.org', username: 'newbie', enrollment_required: true };
const FIRST_RUN = {
  get_session: null,
  list_known_accounts: { accounts: [] },
  get_preferences: '{}',
  finalize_device_enrollment: null,
};

// What each ground a control can sit on paints behind it: the first opaque background up the tree.
function contrastOfControls() {
  const rgb = (text) => {
    const hex = /^\s*#([0-9a-f]{6})\s*$/i.exec(text);
    if (hex) return { r: parseInt(hex[1].slice(0, 2), 16), g: parseInt(hex[1].slice(2, 4), 16), b: parseInt(hex[1].slice(4), 16), a: 1 };
    const m = /rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/.exec(text);
    return m ? { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] } : null;
  };
  const luminance = ({ r, g, b }) => {
    const lin = (v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [a, b] = [luminance(x), luminance(y)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  const ground = (el) => {
    for (let e = el.parentElement; e; e = e.parentElement) {
      const c = rgb(getComputedStyle(e).backgroundColor);
      if (c && c.a === 1) return c;
    }
    return rgb(getComputedStyle(document.documentElement).getPropertyValue('--c-bg'));
  };
  return [...document.querySelectorAll('input[type="checkbox"]')].map((box) => {
    const behind = ground(box);
    const style = getComputedStyle(box);
    const mark = getComputedStyle(box, '::before');
    const fill = rgb(style.backgroundColor);
    return {
      name: box.closest('label')?.textContent?.slice(0, 40) ?? box.name,
      checked: box.checked,
      border: ratio(rgb(style.borderTopColor), behind),
      // A checked box shows its fill against the ground and its mark (or knob) against the fill.
      fill: box.checked && fill.a === 1 ? ratio(fill, behind) : null,
      mark: box.checked && fill.a === 1 ? ratio(rgb(box.getAttribute('role') === 'switch' ? mark.backgroundColor : mark.borderRightColor), fill) : null,
    };
  });
}

// Each member row of a panel: the name shown, then its marks.
const rowsOf = (panel) =>
  [...panel.querySelectorAll('.panel-member')].map((row) => [row.querySelector('bdi').textContent, ...[...row.querySelectorAll('.badge')].map((b) => b.textContent)]);

export async function lookAndPanelChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const skinOf = (page) => page.evaluate(() => document.documentElement.dataset.skin);
  // Signs the new account in as an enrolled device and sets its PIN; resolves with the phase after that.
  const throughThePin = async (overrides) => {
    const opened = await openPage({ overrides: { ...FIRST_RUN, ...overrides } });
    const { page } = opened;
    await page.waitForFunction(() => window.__venloxDebug?.phase() === 'email-auth');
    await page.evaluate((account) => window.__venloxDebug.gate.signedIn(account), NEW_ACCOUNT);
    await page.waitForFunction(() => window.__venloxDebug.phase() === 'enrollment-required');
    await page.evaluate(() => window.__venloxDebug.gate.enrolled(false));
    await page.waitForFunction(() => window.__venloxDebug.phase() === 'pin-create');
    await page.evaluate(() => window.__venloxDebug.gate.pinCreated());
    await page.waitForFunction(() => ['appearance-choice', 'ready'].includes(window.__venloxDebug.phase()));
    return { ...opened, phase: await page.evaluate(() => window.__venloxDebug.phase()) };
  };
  const toChooser = async (overrides = {}) => {
    const opened = await throughThePin(overrides);
    if (opened.phase !== 'appearance-choice') throw new Error(`a new account went to ${opened.phase}`);
    return opened;
  };

  await check('first run: an account this device knows, or whose preferences hold a skin, goes straight in', async () => {
    const cases = [
      ['a second sign-in', { list_known_accounts: { accounts: [{ user_id: 'u-new', username: 'newbie', email: 'new@example.org', last_seen: '2026-12-01T09:00:00Z' }] } }],
      ['a skin chosen on another device', { get_preferences: JSON.stringify({ skin: 'terminal' }) }],
    ];
    for (const [what, overrides] of cases) {
      const { page, context, phase } = await throughThePin(overrides);
      expectEqual(phase, 'ready', what);
      await page.getByTestId('main-layout').waitFor();
      await context.close();
    }
  });

  await check('first run: after the PIN a new account chooses its look, seen at once in the page and the preview, and saved', async () => {
    const { page, context, problems } = await toChooser({ save_preferences: null });
    const chooser = page.getByTestId('appearance-choice');
    await chooser.getByRole('heading', { name: 'Choose how Venlox looks' }).waitFor();
    await chooser.getByText('Pick a look to start with. You can change it any time in Preferences, and it syncs across your devices.').waitFor();
    await chooser.getByText('Proportional type, avatars and roomier rows').waitFor();
    await chooser.getByText('Monospace and compact, like IRC in a terminal').waitFor();
    expectEqual(await chooser.getByRole('radio', { name: /Modern/ }).isChecked(), true, 'Modern at first');
    const preview = page.getByTestId('look-preview');
    expectEqual(await preview.getAttribute('data-skin'), 'modern', 'preview skin');
    expectEqual(await preview.locator('.avatar').count(), 2, 'a 28 px avatar per line');
    expectEqual(await preview.locator('.avatar').first().evaluate((a) => a.getBoundingClientRect().width), 28, 'avatar size');
    await preview.getByText('Morning! Coffee at ten?').waitFor();
    await page.screenshot({ path: join(shots, 'first-run-look-modern.png') });

    await chooser.getByRole('radio', { name: /Terminal/ }).check();
    expectEqual(await skinOf(page), 'terminal', 'the page changes at once');
    expectEqual(await preview.getAttribute('data-skin'), 'terminal', 'preview skin');
    expectEqual((await preview.innerText()).split('\n').map((l) => l.trim()).join('|'), '10:02 <ada> Morning! Coffee at ten?|10:03 <sam> On my way.', 'terminal lines');
    expectEqual(await preview.evaluate((p) => getComputedStyle(p).fontFamily.startsWith('"DM Mono"')), true, 'monospace');
    await page.screenshot({ path: join(shots, 'first-run-look-terminal.png') });
    expectEqual((await callsOf(page, 'save_preferences')).length, 0, 'nothing saved before Continue');

    await chooser.getByRole('button', { name: 'Continue' }).click();
    await page.getByTestId('main-layout').waitFor();
    const saved = await callsOf(page, 'save_preferences');
    expectEqual(JSON.stringify(saved.map((a) => [a.userId, JSON.parse(a.preferencesJson).skin])), JSON.stringify([['u-new', 'terminal']]), 'saved');
    expectEqual(await skinOf(page), 'terminal', 'the app in the chosen look');
    expectEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('venlox:boot-look')).skin), 'terminal', 'the next start paints it first');
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('first run: a save that fails says so and lets Continue try again', async () => {
    const { page, context } = await toChooser({ save_preferences: { sequence: [{ fail: 'ds_post /v1/preferences 503 Service Unavailable: {}' }, null] } });
    const chooser = page.getByTestId('appearance-choice');
    await chooser.getByRole('button', { name: 'Continue' }).click();
    await chooser.getByText("Couldn't save your choice. Check your connection and try again.").waitFor();
    expectEqual(await chooser.getByRole('button', { name: 'Continue' }).isDisabled(), false, 'Continue enabled again');
    await page.screenshot({ path: join(shots, 'first-run-look-save-failed.png') });
    await chooser.getByRole('button', { name: 'Continue' }).click();
    await page.getByTestId('main-layout').waitFor();
    expectEqual((await callsOf(page, 'save_preferences')).length, 2, 'two saves');
    await context.close();
  });

  const ONLINE_GROUP = {
    get_group_members: [
      { user_id: 'u-self', username: 'robin', display_name: 'Robin', role: 'admin', joined_at: '', is_bot: false },
      { user_id: 'u-ada', username: 'ada', display_name: 'Ada Lovelace', role: 'admin', joined_at: '', is_bot: false },
      { user_id: 'u-lin', username: 'lin', display_name: null, role: 'member', joined_at: '', is_bot: false },
      { user_id: 'u-bot', username: 'deploybot', display_name: 'Deploy Bot', role: 'member', joined_at: '', is_bot: true },
      { user_id: 'u-zed', username: 'zed', display_name: null, role: 'member', joined_at: '', is_bot: false },
    ],
    list_group_aliases: [{ user_id: 'u-lin', display_name: 'Lindqvist', avatar_url: null }],
    get_group_join_requests: [],
    read_last_messages: [],
  };
  await check("right panel: a group's own page lists who else is online (the members present, a bot its host reports running), by name, admins and bots marked; a name opens the profile", async () => {
    const { page, context, problems } = await openPage({ overrides: ONLINE_GROUP });
    await page.getByTestId('main-layout').waitFor();
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'subscribe_realtime'));
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng'));
    const panel = page.getByTestId('right-panel');
    // Before any presence: the bot its host reports running (it has no room presence).
    await panel.getByText('Online — 1').waitFor();
    expectEqual(JSON.stringify(await panel.evaluate(rowsOf)), JSON.stringify([['Deploy Bot', 'Bot']]), 'the running bot');
    expectEqual(await panel.getByText('This part of Venlox', { exact: false }).count(), 0, 'no not-available text');
    for (const [who, present] of [['u-ada', true], ['u-lin', true], ['u-bot', true], ['u-zed', false], ['u-self', true]])
      await page.evaluate((e) => window.__venloxRealtime(e), { type: 'presence_changed', user_id: who, room_id: 'c-general', present });
    await panel.getByText('Online — 3').waitFor();
    expectEqual(JSON.stringify(await panel.evaluate(rowsOf)), JSON.stringify([['Ada Lovelace', 'admin'], ['Deploy Bot', 'Bot'], ['Lindqvist']]), 'rows');
    expectEqual(await panel.locator('.panel-member .avatar').count(), 3, 'an avatar per row in the modern skin');
    await page.screenshot({ path: join(shots, 'group-page-right-panel.png') });
    // The members page of the group keeps the same panel; a page of no group shows the peers of the DMs.
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng/members'));
    await panel.getByText('Online — 3').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/settings'));
    await panel.getByText('Online — 2').waitFor();
    expectEqual(JSON.stringify(await panel.evaluate(rowsOf)), JSON.stringify([['Ada Lovelace'], ['lin']]), 'the DM peers online');
    // A name in the list opens that person's profile.
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng'));
    await panel.getByRole('button', { name: 'Lindqvist' }).click();
    await page.getByTestId('breadcrumbs').getByText('Profile').waitFor();
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  await check('right panel: the terminal skin lists the online members with a bare presence dot, no avatar', async () => {
    const { page, context, problems } = await openPage({ overrides: { ...ONLINE_GROUP, get_preferences: JSON.stringify({ skin: 'terminal', right_panel_open_by_default: true }) } });
    await page.getByTestId('main-layout').waitFor();
    await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'subscribe_realtime'));
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng'));
    const panel = page.getByTestId('right-panel');
    await panel.getByText('Online — 1').waitFor();
    await page.evaluate((e) => window.__venloxRealtime(e), { type: 'presence_changed', user_id: 'u-ada', room_id: 'c-general', present: true });
    await panel.getByText('Online — 2').waitFor();
    expectEqual(await panel.locator('.panel-member .avatar').count(), 0, 'no avatar');
    // Ada and the running bot, each with the online dot.
    expectEqual(await panel.locator('.panel-member .presence-dot.presence-online').count(), 2, 'the dots');
    await page.screenshot({ path: join(shots, 'group-page-right-panel-terminal.png') });
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  const GROUNDS = {
    'modern dark': { skin: 'refined', accent_color: 'fabf5a', background_color: '0a0907' },
    'modern light': { skin: 'refined', accent_color: 'b8741a', background_color: 'f6f4ef' },
    'terminal dark': { skin: 'terminal', accent_color: '8ad6a7', background_color: '080b09' },
    'terminal light': { skin: 'terminal', accent_color: '1d3b8a', background_color: 'f7f5f0' },
    'a dark accent on a dark ground': { skin: 'terminal', accent_color: '1a1a1a', background_color: '0b0b0b' },
  };
  await check('controls: check boxes and switches stand out 3:1 from their ground, and so do their fill and mark, in every skin', async () => {
    for (const [name, prefs] of Object.entries(GROUNDS)) {
      const { page, context } = await openPage({ overrides: { get_preferences: JSON.stringify(prefs) } });
      await page.getByTestId('main-layout').waitFor();
      await page.evaluate(() => window.__venloxDebug.navigate('/groups/new'));
      const boxes = page.locator('input[type="checkbox"]');
      await boxes.first().waitFor();
      await boxes.first().check();
      const measured = await page.evaluate(contrastOfControls);
      expectEqual(measured.length >= 2, true, `${name}: the page's check boxes`);
      for (const m of measured) {
        for (const part of ['border', 'fill', 'mark']) {
          if (m[part] !== null && m[part] < 3) throw new Error(`${name}: ${part} of "${m.name}" at ${m[part].toFixed(2)}:1`);
        }
      }
      expectEqual(measured.filter((m) => m.checked && m.mark !== null).length, 1, `${name}: the checked box measured`);
      await page.screenshot({ path: join(shots, `controls-${name.replaceAll(' ', '-')}.png`) });
      await context.close();
    }
  });
}
