import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, typeInto } from '../../auth/screenTesting';
import { deferred, mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { notifier } from '../../duties/notify';
import PreferencesPage, {
  binarySize,
  relayStatusText,
  retentionLabel,
  type OverlayStatus,
  type RelayServingConfig,
  type RelayServingStatus,
} from './PreferencesPage';

beforeAll(prepareDom);

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const Page = () => <PreferencesPage title="Preferences" />;
// The program's answer for a setting on a wired machine on mains whose node has no park yet.
const relayStatus = (config: RelayServingConfig, over: Partial<RelayServingStatus> = {}): RelayServingStatus => ({
  config,
  state: config.enabled ? 'waiting' : 'off',
  hold: config.enabled ? 'no_inbound_path' : null,
  on_wifi: true,
  on_power: true,
  active_circuits: 0,
  bytes_forwarded: 0,
  ...over,
});
const DEFAULT_RELAY: RelayServingConfig = { enabled: false, wifi_only: true, power_only: true };
const relayProgram = {
  get_relay_serving_status: relayStatus(DEFAULT_RELAY),
  set_relay_serving: (args: Record<string, unknown>) => relayStatus(args.config as RelayServingConfig),
};
const open = async (prefs: Record<string, unknown>, extra: Record<string, unknown> = {}) => {
  signIn('u1');
  page = await mountPage(Page, '/preferences', '/preferences', {
    get_preferences: JSON.stringify(prefs),
    save_preferences: null,
    get_message_retention: 0,
    set_message_retention: null,
    rebuild_search_index: null,
    tray_set_close_to_tray: null,
    get_link_previews_enabled: true,
    set_link_previews_enabled: null,
    ...relayProgram,
    ...extra,
  });
  return page;
};
const saves = () => callsOf(page!.transport, 'save_preferences').map((a) => JSON.parse((a as { preferencesJson: string }).preferencesJson));
const waitForWriter = async () => {
  await act(async () => new Promise((r) => setTimeout(r, 550)));
  await settleAll();
};

describe('the preferences page', () => {
  it('carries an accent and a background change made together in one save, lower-cased, without the font size', async () => {
    await open({ skin: 'terminal', font_size: 18, custom_key: 'kept' });
    const accentText = page!.host.querySelector<HTMLInputElement>('[data-testid="accent-choice"] input[maxlength="7"]')!;
    typeInto(accentText, '#ABCDEF');
    await click(buttonNamed(page!.host.querySelector('[data-testid="background-choice"]')!, 'Cool'));
    await waitForWriter();
    await waitForWriter();
    const all = saves();
    const last = all.at(-1);
    expect(last).toMatchObject({
      skin: 'terminal',
      custom_key: 'kept',
      accent_color: '#abcdef',
      accent_hex: '#abcdef',
      background_color: '#090b0f',
      font_size: null,
    });
    expect(all.length).toBeLessThanOrEqual(2);
  });

  it('does not apply a short colour typed into the field and restores it on leaving', async () => {
    await open({ accent_color: '#8ad6a7' });
    const accentText = page!.host.querySelector<HTMLInputElement>('[data-testid="accent-choice"] input[maxlength="7"]')!;
    typeInto(accentText, '#abc');
    expect(accentText.getAttribute('aria-invalid')).toBe('true');
    act(() => accentText.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    await settleAll();
    expect(accentText.value).toBe('#8ad6a7');
    await waitForWriter();
    expect(saves()).toEqual([]);
  });

  it('shows the relay-serving section with its framed explanations and the status the program reports, applying nothing', async () => {
    await open({});
    expect(page!.host.querySelector('[data-testid^="unavailable-"]')).toBeNull();
    const section = page!.host.querySelector('[data-section="relay-serving"]')!;
    expect(section.textContent).toContain('This one decides whether other people\'s traffic goes through your device.');
    expect(section.querySelector('em')?.textContent).toBe('your');
    const frame = [...section.querySelectorAll('[data-testid="relay-serving-frame"] h3')].map((h) => h.textContent);
    expect(frame).toEqual(['What your device would do', 'What your device would see', 'What it costs you']);
    expect(section.querySelector('[data-testid="relay-serving-switch"]')?.textContent).toContain('Relay traffic for other Venlox users');
    expect(page!.host.querySelector<HTMLInputElement>('[data-testid="relay-serving-wifi"] input')!.checked).toBe(true);
    expect(page!.host.querySelector('[data-testid="relay-serving-status"]')?.textContent).toBe('Status: not relaying.');
    expect(page!.host.querySelector('[data-testid="relay-serving-reports"]')?.textContent).toBe('This device reports: Wi-Fi yes, power yes.');
    expect(callsOf(page!.transport, 'set_relay_serving')).toEqual([]);
  });

  it('switches relay serving on through the program, shows why it waits and saves the choice', async () => {
    await open({});
    await click(page!.host.querySelector<HTMLInputElement>('[data-testid="relay-serving-switch"] input')!);
    await settleAll();
    expect(callsOf(page!.transport, 'set_relay_serving')).toEqual([{ config: { enabled: true, wifi_only: true, power_only: true } }]);
    expect(page!.host.querySelector('[data-testid="relay-serving-status"]')?.textContent).toBe(
      "Status: not relaying — paused — other devices can't reach this one through your network.",
    );
    await waitForWriter();
    expect(saves().at(-1)).toMatchObject({ relay_serving: true, relay_serving_wifi_only: true, relay_serving_power_only: true });
    expect(callsOf(page!.transport, 'set_relay_serving')).toHaveLength(1);
    expect(page!.host.querySelector('[data-testid="relay-serving-error"]')).toBeNull();
  });

  it('saves a choice the program refuses and says so', async () => {
    await open({}, { set_relay_serving: { fail: 'set_relay_serving: not available in this build yet' } });
    await click(page!.host.querySelector<HTMLInputElement>('[data-testid="relay-serving-power"] input')!);
    await settleAll();
    expect(page!.host.querySelector('[data-testid="relay-serving-error"]')?.textContent).toBe(
      "Couldn't apply this to the running app: set_relay_serving: not available in this build yet. Your choice is saved and takes effect once the relay service is reachable.",
    );
    expect(page!.host.querySelector<HTMLInputElement>('[data-testid="relay-serving-power"] input')!.checked).toBe(false);
    await waitForWriter();
    expect(saves().at(-1)).toMatchObject({ relay_serving: false, relay_serving_power_only: false });
  });

  it('applies a stored choice the program does not run, or cannot report on, without saving it', async () => {
    const stored = { relay_serving: true, relay_serving_wifi_only: false, relay_serving_power_only: true };
    for (const [name, status] of [
      ['another setting running', relayStatus(DEFAULT_RELAY)],
      ['no status', { fail: 'get_relay_serving_status: not available in this build yet' }],
    ] as const) {
      await open(stored, { get_relay_serving_status: status });
      await settleAll();
      expect(callsOf(page!.transport, 'set_relay_serving'), name).toEqual([{ config: { enabled: true, wifi_only: false, power_only: true } }]);
      expect(page!.host.querySelector('[data-testid="relay-serving-status"]')?.textContent, name).toBe(
        "Status: not relaying — paused — other devices can't reach this one through your network.",
      );
      await waitForWriter();
      expect(saves(), name).toEqual([]);
      page!.unmount();
      page = null;
    }
  });

  it('replaces the shown status with every relay-serving-status event', async () => {
    const on = { enabled: true, wifi_only: true, power_only: true };
    await open({ relay_serving: true }, { get_relay_serving_status: relayStatus(on) });
    const line = () => page!.host.querySelector('[data-testid="relay-serving-status"]')?.textContent;
    const events: Array<[Partial<RelayServingStatus>, string, string]> = [
      [{ state: 'serving', hold: null, active_circuits: 1, bytes_forwarded: 0 }, 'relaying — carrying 1 connection, 0B forwarded since Venlox started.', 'Wi-Fi yes, power yes'],
      [{ state: 'serving', hold: null, active_circuits: 2, bytes_forwarded: 1536 }, 'relaying — carrying 2 connections, 1.5KiB forwarded since Venlox started.', 'Wi-Fi yes, power yes'],
      [{ hold: 'on_battery', on_power: false }, 'not relaying — paused — running on battery.', 'Wi-Fi yes, power no'],
      [{ hold: 'metered_network', on_wifi: null }, "not relaying — paused — this connection isn't Wi-Fi.", 'Wi-Fi unknown, power yes'],
    ];
    for (const [change, text, reports] of events) {
      act(() => page!.transport.emit('relay-serving-status', relayStatus(on, change)));
      await settleAll();
      expect(line()).toBe(`Status: ${text}`);
      expect(page!.host.querySelector('[data-testid="relay-serving-reports"]')?.textContent).toBe(`This device reports: ${reports}.`);
    }
    expect(callsOf(page!.transport, 'set_relay_serving')).toEqual([]);
  });

  it('words every status the program can report', () => {
    const t = (key: string, o?: Record<string, unknown>) => `${key.replace('preferences.relayServingSection.', '')}${o ? JSON.stringify(o) : ''}`;
    const on = { enabled: true, wifi_only: true, power_only: true };
    const cases: Array<[RelayServingStatus | null, boolean, string]> = [
      [null, true, 'noStatusEnabled'],
      [null, false, 'notRelaying'],
      [relayStatus(on, { state: 'unsupported', hold: null }), true, 'unsupported'],
      [relayStatus(DEFAULT_RELAY), false, 'notRelaying'],
      [relayStatus(on, { hold: null }), true, 'waiting'],
      [relayStatus(on, { hold: 'offline' }), true, 'held{"reason":"holds.offline"}'],
      [relayStatus(on, { state: 'serving', hold: null, active_circuits: 3, bytes_forwarded: 5 * 1024 * 1024 }), true, 'serving{"count":3,"bytes":"5MiB"}'],
    ];
    for (const [status, enabled, text] of cases) expect(relayStatusText(status, enabled, t)).toBe(text);
    const sizes: Array<[number, string]> = [[0, '0B'], [1023, '1023B'], [1024, '1KiB'], [1536, '1.5KiB'], [10 * 1024, '10KiB'], [3 * 1024 ** 3, '3GiB']];
    for (const [bytes, text] of sizes) expect(binarySize(bytes)).toBe(text);
  });

  it('switches link previews through the program and puts the switch back when it refuses', async () => {
    await open({}, { get_link_previews_enabled: false, set_link_previews_enabled: { sequence: [null, { fail: 'core_error:not_signed_in: Not signed in' }] } });
    const toggle = () => page!.host.querySelector<HTMLInputElement>('[data-testid="link-previews-switch"] input')!;
    expect(page!.host.querySelector('[data-testid="link-previews-switch"]')?.textContent).toContain('Generate link previews');
    expect(toggle().checked).toBe(false);
    await click(toggle());
    await settleAll();
    expect(toggle().checked).toBe(true);
    await click(toggle());
    await settleAll();
    expect(callsOf(page!.transport, 'set_link_previews_enabled')).toEqual([{ enabled: true }, { enabled: false }]);
    expect(toggle().checked).toBe(true);
  });

  it('shows link previews off and disabled in strict network privacy', async () => {
    await open({ overlay_mode: 'strict' });
    const toggle = page!.host.querySelector<HTMLInputElement>('[data-testid="link-previews-switch"] input')!;
    expect([toggle.checked, toggle.disabled]).toEqual([false, true]);
    expect(page!.host.querySelector('[data-testid="link-previews-strict"]')?.textContent).toBe('Strict network privacy turns link previews off.');
  });

  it('changes the local history and rebuilds the search index through their commands', async () => {
    await open({}, { get_message_retention: { sequence: [0, 90] } });
    await click(buttonNamed(page!.host, '90 days'));
    await settleAll();
    expect(callsOf(page!.transport, 'set_message_retention')).toEqual([{ days: 90 }]);
    expect(buttonNamed(page!.host, '90 days')?.getAttribute('aria-pressed')).toBe('true');
    await click(buttonNamed(page!.host, 'Rebuild search index'));
    await settleAll();
    expect(callsOf(page!.transport, 'rebuild_search_index')).toHaveLength(1);
    expect(page!.host.querySelector('[data-testid="search-index-note"]')?.textContent).toBe('Search index rebuilt.');
  });

  it('applies the ringtone switch to the notifier at once and keeps it on this device', async () => {
    await open({});
    const ringtone = [...page!.host.querySelectorAll('label.toggle-row')].find((l) => l.textContent?.startsWith('Incoming call ringtone'))!.querySelector('input')!;
    for (const on of [false, true, false]) {
      if (ringtone.checked !== on) await click(ringtone);
      await settleAll();
      expect([notifier.settings.allowRingtone, localStorage.getItem('venlox-call-ringtone:u1')]).toEqual([on, on ? '1' : '0']);
    }
  });

  it('does not ask for notification permission itself when desktop notifications are switched on', async () => {
    await open({ allow_desktop_notifications: false }, { 'plugin:notification|is_permission_granted': false, 'plugin:notification|request_permission': 'granted' });
    const desktop = [...page!.host.querySelectorAll('label.toggle-row')].find((l) => l.textContent?.startsWith('Desktop notifications'))!.querySelector('input')!;
    await click(desktop);
    await waitForWriter();
    expect(saves().at(-1)).toMatchObject({ allow_desktop_notifications: true });
    expect(callsOf(page!.transport, 'plugin:notification|request_permission')).toEqual([]);
  });

  const pressed = () =>
    [...page!.host.querySelectorAll('[data-testid="overlay-mode-choice"] button')]
      .filter((b) => b.getAttribute('aria-pressed') === 'true')
      .map((b) => b.textContent);

  it('shows the relay section with its texts and applies nothing when the running mode is the stored one', async () => {
    await open({ overlay_mode: 'prefer' }, { get_overlay_mode: 'prefer', set_overlay_mode: null });
    await settleAll();
    const section = page!.host.querySelector('#network-privacy') ?? page!.host;
    expect(section.textContent).toContain('Network privacy (relay)');
    expect(section.textContent).toContain('This hides your IP from Venlox — it is not anonymity, and does not change end-to-end encryption.');
    const items = [...page!.host.querySelectorAll('[data-testid="overlay-mode-choice"] ~ ul li')].map((li) => [li.querySelector('strong')?.textContent, li.textContent]);
    expect(items).toEqual([
      ['Off', 'Off — Direct connection (default, fastest).'],
      ['Prefer', "Prefer — Use the relay when available; fall back to a direct connection if it isn't."],
      ['Strict', 'Strict — Only connect through the relay. If no relay is reachable, sending is paused rather than revealing your IP.'],
    ]);
    expect(pressed()).toEqual(['Prefer']);
    expect(callsOf(page!.transport, 'set_overlay_mode')).toEqual([]);
  });

  it('applies a stored choice that differs from the running mode without saving it again', async () => {
    await open({ overlay_mode: 'strict' }, { get_overlay_mode: 'off', set_overlay_mode: null });
    await settleAll();
    await waitForWriter();
    expect(callsOf(page!.transport, 'set_overlay_mode')).toEqual([{ mode: 'strict' }]);
    expect(pressed()).toEqual(['Strict']);
    expect(saves()).toEqual([]);
  });

  it('applies a chosen mode through the program, then saves it', async () => {
    await open({}, { get_overlay_mode: 'off', set_overlay_mode: null, flush_outbox: {} });
    await settleAll();
    await click(buttonNamed(page!.host.querySelector('[data-testid="overlay-mode-choice"]')!, 'Strict'));
    await settleAll();
    await waitForWriter();
    expect(callsOf(page!.transport, 'set_overlay_mode')).toEqual([{ mode: 'strict' }]);
    expect(pressed()).toEqual(['Strict']);
    expect(saves().at(-1)).toMatchObject({ overlay_mode: 'strict' });
    expect(page!.host.querySelector('[data-testid="overlay-mode-error"]')).toBeNull();
    // A message held under the old mode goes out under the new one without a click.
    expect(callsOf(page!.transport, 'flush_outbox')).toHaveLength(1);
  });

  it('keeps a mode chosen while the page still reads the running one', async () => {
    const reading = deferred();
    const switching = deferred();
    let running = 'off';
    await open({}, {
      get_overlay_mode: () => reading.promise,
      // The program runs the new mode at once and answers once its relays are set up.
      set_overlay_mode: (args: Record<string, unknown>) => {
        running = String(args.mode);
        return switching.promise;
      },
      flush_outbox: {},
    });
    await settleAll();
    await click(buttonNamed(page!.host.querySelector('[data-testid="overlay-mode-choice"]')!, 'Strict'));
    await settleAll();
    // The read answers while the switch is under way: the program runs strict, and the stored
    // choice is still the old one.
    reading.resolve(running);
    await settleAll();
    switching.resolve(null);
    await settleAll();
    await waitForWriter();
    expect(callsOf(page!.transport, 'set_overlay_mode')).toEqual([{ mode: 'strict' }]);
    expect(pressed()).toEqual(['Strict']);
    expect(saves().at(-1)).toMatchObject({ overlay_mode: 'strict' });
  });

  it('keeps a chosen mode when the preferences are read again before its save is written', async () => {
    // The program as it is: a read answers what was last written.
    let written = JSON.stringify({ overlay_mode: 'off' });
    let running = 'off';
    await open({}, {
      get_preferences: () => written,
      save_preferences: (args: Record<string, unknown>) => {
        written = String(args.preferencesJson);
        return null;
      },
      get_overlay_mode: () => running,
      set_overlay_mode: (args: Record<string, unknown>) => {
        running = String(args.mode);
        return null;
      },
      flush_outbox: {},
    });
    await settleAll();
    await click(buttonNamed(page!.host.querySelector('[data-testid="overlay-mode-choice"]')!, 'Strict'));
    await settleAll();
    // Something else changed (a profile, say) and every user query is read again while the
    // switch's save still waits for its turn: the program still holds the old mode.
    await act(async () => page!.client.invalidateQueries({ queryKey: ['user'] }));
    await settleAll();
    await waitForWriter();
    expect(callsOf(page!.transport, 'set_overlay_mode')).toEqual([{ mode: 'strict' }]);
    expect(running).toBe('strict');
    expect(pressed()).toEqual(['Strict']);
    expect(JSON.parse(written)).toMatchObject({ overlay_mode: 'strict' });
  });

  it('says under the mode whether the relays carry the traffic, and why not when they do not', async () => {
    const status = (over: Partial<OverlayStatus>): OverlayStatus => ({
      mode: 'strict',
      relays: 'configured',
      circuit: null,
      reason: null,
      circuits_opened: 0,
      went_direct: 0,
      went_direct_reason: null,
      ...over,
    });
    const refused = 'overlay: relay 127.0.0.1:4433 dial timed out';
    const cases: Array<{ name: string; running: string; status: OverlayStatus; line: string | null; warning?: boolean }> = [
      { name: 'off', running: 'off', status: status({ mode: 'off' }), line: null },
      {
        name: 'strict through the relays',
        running: 'strict',
        status: status({ circuit: 'up', circuits_opened: 2 }),
        line: "Through the relays: Venlox's servers see a relay's address, not yours.",
        warning: false,
      },
      {
        name: 'strict before any circuit',
        running: 'strict',
        status: status({}),
        line: 'No traffic has gone through a relay yet.',
        warning: false,
      },
      {
        name: 'strict with no directory',
        running: 'strict',
        status: status({ relays: 'none', reason: 'no relay directory is configured' }),
        line: 'No relay directory is configured, so no relay can be used: in Strict mode nothing is sent.',
        warning: true,
      },
      {
        name: 'prefer with no directory',
        running: 'prefer',
        status: status({ mode: 'prefer', relays: 'none', reason: 'no relay directory is configured', went_direct: 1 }),
        line: 'No relay directory is configured, so Prefer connects directly.',
        warning: true,
      },
      {
        name: 'strict with no relay reachable',
        running: 'strict',
        status: status({ circuit: 'down', reason: refused }),
        line: `No relay is reachable, so nothing is sent; messages wait until one is (${refused}).`,
        warning: true,
      },
      {
        name: 'prefer that went direct',
        running: 'prefer',
        status: status({ mode: 'prefer', circuit: 'down', reason: refused, went_direct: 3, went_direct_reason: refused }),
        line: `No relay circuit opened, so Prefer went direct (${refused}).`,
        warning: true,
      },
    ];
    for (const c of cases) {
      page?.unmount();
      await open({ overlay_mode: c.running }, { get_overlay_mode: c.running, get_overlay_status: c.status });
      await settleAll();
      const line = page!.host.querySelector('[data-testid="overlay-status"]');
      expect(line?.textContent ?? null, c.name).toBe(c.line);
      if (c.line !== null) expect(line!.className === 'error', c.name).toBe(c.warning);
    }
  });

  it('shows and saves the running mode when the program refuses the choice', async () => {
    const cases = [
      { running: 'prefer' as unknown, shown: 'Prefer', saved: 'prefer' },
      { running: { fail: 'core_error:not_signed_in: Not signed in' }, shown: 'Strict', saved: 'strict' },
    ];
    for (const c of cases) {
      page?.unmount();
      await open({ overlay_mode: 'prefer' }, {
        get_overlay_mode: { sequence: ['prefer', c.running] },
        set_overlay_mode: { fail: 'overlay shim start: Address already in use' },
      });
      await settleAll();
      await click(buttonNamed(page!.host.querySelector('[data-testid="overlay-mode-choice"]')!, 'Strict'));
      await settleAll();
      await waitForWriter();
      expect(pressed()).toEqual([c.shown]);
      expect(saves().at(-1)).toMatchObject({ overlay_mode: c.saved });
      expect(page!.host.querySelector('[data-testid="overlay-mode-error"]')?.textContent).toBe(
        `Couldn't apply relay mode: overlay shim start: Address already in use — currently ${c.shown}.`,
      );
    }
  });

  it('labels history choices in years for multiples of 365 and in days otherwise', () => {
    const t = (key: string, o?: Record<string, unknown>) => `${key}:${o?.count ?? ''}`;
    const cases: Array<[number, string]> = [
      [0, 'preferences.history.forever:'],
      [365, 'preferences.history.years:1'],
      [730, 'preferences.history.years:2'],
      [90, 'preferences.history.days:90'],
    ];
    for (const [days, label] of cases) expect(retentionLabel(days, t)).toBe(label);
  });
});
