// The user's preferences: the look (skin, accent, background), this device's font size and
// ringtone, layout, tray, notifications, read receipts, local history, the search index, the
// overlay and serving as a relay for others.
// Synchronised choices go through the one preferences writer, which spaces the saves; the
// per-device ones stay in local storage.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { Link } from '@tanstack/react-router';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../../i18n/Trans';
import { invoke, listenSafe } from '../../bridge/bridge';
import { notifier, ringtoneKey } from '../../duties/notify';
import { flushOutbox } from '../../duties/sync';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { Section, Toggle } from '../../components/SettingsControls';
import { currentLanguage } from '../../i18n/i18n';
import { LANGUAGES } from '../../i18n/languages';
import { OVERLAY_STATUS_KEY, strictHoldText, useOverlayStatus, type OverlayStatus } from '../../prefs/overlayStatus';
import { normalizePreferences, type Preferences } from '../../prefs/preferences';
import { preferencesWriter, usePreferences } from '../../prefs/usePreferences';
import { appStore } from '../../state/appStore';
import { readLocal, writeLocal } from '../../state/storage';
import { normalizeColour } from '../../theme/colour';
import { ACCENT_PRESETS, BACKGROUND_PRESETS, fontSizeKey, parseFontSize, setFontSize, type Skin } from '../../theme/theme';

export const FONT_MIN = 12;
export const FONT_MAX = 20;
export const RETENTION_CHOICES = [0, 365, 90, 30] as const;
const FULL_COLOUR = /^#[0-9a-fA-F]{6}$/;


/** The keys every synchronised change of this page writes, from the current values. */
export function pageSave(prefs: Preferences, change: Partial<Preferences>): Partial<Preferences> {
  const accent = change.accent_color ?? prefs.accent_color ?? ACCENT_PRESETS[0][1];
  return {
    font_size: null,
    accent_color: accent,
    accent_hex: accent,
    background_color: change.background_color ?? prefs.background_color ?? BACKGROUND_PRESETS[0][1],
    skin: prefs.skin,
    allow_desktop_notifications: prefs.allow_desktop_notifications,
    allow_sound_effects: prefs.allow_sound_effects,
    incoming_call_takeover: prefs.incoming_call_takeover,
    send_read_receipts: prefs.send_read_receipts,
    sidebar_open_by_default: prefs.sidebar_open_by_default,
    right_panel_open_by_default: prefs.right_panel_open_by_default,
    close_to_tray: prefs.close_to_tray,
    menubar_icon: prefs.menubar_icon,
    overlay_mode: prefs.overlay_mode,
    relay_serving: prefs.relay_serving,
    relay_serving_wifi_only: prefs.relay_serving_wifi_only,
    relay_serving_power_only: prefs.relay_serving_power_only,
    ...change,
  };
}

/** "Forever", "1 year", "90 days"… */
export function retentionLabel(days: number, t: (key: string, options?: Record<string, unknown>) => string): string {
  if (days === 0) return t('preferences.history.forever');
  if (days % 365 === 0) return t('preferences.history.years', { count: days / 365 });
  return t('preferences.history.days', { count: days });
}

function ColourChoice({
  label,
  pickLabel,
  value,
  presets,
  onChoose,
  testId,
}: {
  label: string;
  pickLabel: string;
  value: string;
  presets: ReadonlyArray<[string, string]>;
  onChoose(colour: string): void;
  testId: string;
}) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const valid = FULL_COLOUR.test(text);
  return (
    <div className="colour-choice" data-testid={testId}>
      <input type="color" aria-label={pickLabel} value={value} onChange={(e) => onChoose(e.target.value.toLowerCase())} />
      <input
        aria-label={label}
        maxLength={7}
        value={text}
        className={valid ? undefined : 'danger'}
        aria-invalid={!valid}
        onChange={(e) => {
          setText(e.target.value);
          if (FULL_COLOUR.test(e.target.value)) onChoose(e.target.value.toLowerCase());
        }}
        onBlur={() => !FULL_COLOUR.test(text) && setText(value)}
      />
      <div className="chips">
        {presets.map(([name, colour]) => (
          <button key={colour} type="button" className="chip" aria-pressed={value === colour} onClick={() => onChoose(colour)} style={{ borderColor: colour }}>
            {name}
          </button>
        ))}
      </div>
    </div>
  );
}

export const OVERLAY_MODES = ['off', 'prefer', 'strict'] as const;
export type OverlayMode = (typeof OVERLAY_MODES)[number];
const isOverlayMode = (value: unknown): value is OverlayMode => OVERLAY_MODES.includes(value as OverlayMode);

/**
 * The overlay's mode: the program runs it, the preferences remember it. A choice is applied
 * and then saved; a refusal shows the mode that runs instead (and saves that). A stored
 * choice that differs from the running mode, when the page shows or the choice changes
 * elsewhere, is applied the same way without saving it again.
 */
export type { OverlayStatus };

/** The line under the mode buttons: whether the relays carry the traffic, and when not, why
 * and what the mode did about it (strict sends nothing; prefer went direct). None while off. */
export function overlayStatusText(
  status: OverlayStatus | null,
  t: (key: string, options?: Record<string, unknown>) => string,
): { text: string; warning: boolean } | null {
  if (!status || (status.mode !== 'prefer' && status.mode !== 'strict')) return null;
  const k = (key: string, options?: Record<string, unknown>) => t(`preferences.networkPrivacyStatus.${key}`, options);
  const held = strictHoldText(status, t);
  if (held) return { text: held, warning: true };
  if (status.relays === 'none') return { text: k('noRelaysPrefer'), warning: true };
  if (status.circuit === 'down') return { text: k('wentDirect', { reason: status.went_direct_reason ?? status.reason ?? '' }), warning: true };
  if (status.circuit === 'up') return { text: k('throughRelays'), warning: false };
  return { text: k('noCircuitYet'), warning: false };
}

function NetworkPrivacySection({ stored, onSave }: { stored: OverlayMode; onSave(mode: OverlayMode): void }) {
  const { t } = useTranslation('settings');
  const queryClient = useQueryClient();
  const [shown, setShown] = useState<OverlayMode>(stored);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const latest = useRef(0);
  // The choice this section saved itself: its arrival in the stored preferences is no change
  // from elsewhere, so it is not applied again.
  const ownSave = useRef<OverlayMode | null>(null);
  const keep = (mode: OverlayMode) => {
    ownSave.current = mode;
    onSave(mode);
  };

  const status = useOverlayStatus();
  const statusLine = overlayStatusText(status.data ?? null, t);
  const label = (mode: OverlayMode) => t(`preferences.networkPrivacyModes.${mode}`);
  const apply = async (wanted: OverlayMode, saveOnSuccess: boolean) => {
    const attempt = ++latest.current;
    setShown(wanted);
    setBusy(true);
    try {
      await invoke('set_overlay_mode', { mode: wanted });
      // What waited under the old mode (a strict overlay with no route yet) can go out now;
      // nothing else wakes the outbox, since the network itself never went away.
      void flushOutbox(queryClient);
      void queryClient.invalidateQueries({ queryKey: OVERLAY_STATUS_KEY });
      if (attempt !== latest.current) return;
      setFailure(null);
      if (saveOnSuccess) keep(wanted);
    } catch (e) {
      let running: OverlayMode = wanted;
      try {
        const answer = await invoke<unknown>('get_overlay_mode');
        if (isOverlayMode(answer)) running = answer;
      } catch (readFailure) {
        console.warn('[preferences] could not read the running relay mode', readFailure);
      }
      if (attempt !== latest.current) return;
      setShown(running);
      keep(running);
      setFailure(t('preferences.networkPrivacyFailed', { error: String(e instanceof Error ? e.message : e), mode: label(running) }));
    } finally {
      if (attempt === latest.current) setBusy(false);
    }
  };

  useEffect(() => {
    let live = true;
    setShown(stored);
    if (ownSave.current === stored) {
      ownSave.current = null;
      return;
    }
    ownSave.current = null;
    const appliedBefore = latest.current;
    invoke<unknown>('get_overlay_mode')
      .then((running) => {
        // A mode chosen while the running one was read is the one that counts: applying the
        // stored choice then would switch the user's choice off again behind the buttons.
        if (!live || latest.current !== appliedBefore) return;
        if (running !== stored) void apply(stored, false);
      })
      .catch((e) => console.warn('[preferences] could not read the running relay mode', e));
    return () => {
      live = false;
    };
    // Only a change of the stored choice re-applies; `apply` reads the latest state itself.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored]);

  return (
    <Section id="network-privacy" title={t('preferences.networkPrivacy')}>
      <div className="row" role="group" aria-label={t('preferences.networkPrivacy')} data-testid="overlay-mode-choice">
        {OVERLAY_MODES.map((mode) => (
          <Button
            key={mode}
            type="button"
            variant={shown === mode ? 'primary' : 'secondary'}
            aria-pressed={shown === mode}
            disabled={busy}
            onClick={() => mode !== shown && void apply(mode, true)}
          >
            {label(mode)}
          </Button>
        ))}
      </div>
      {failure !== null && (
        <p className="error" data-testid="overlay-mode-error">
          {failure}
        </p>
      )}
      {statusLine !== null && (
        <p className={statusLine.warning ? 'error' : 'muted'} role="status" data-testid="overlay-status">
          {statusLine.text}
        </p>
      )}
      <p className="muted">{t('preferences.networkPrivacyExplanation')}</p>
      <ul className="muted">
        {OVERLAY_MODES.map((mode) => (
          <li key={mode}>
            <Trans t={t} i18nKey={`preferences.networkPrivacyItems.${mode}`} components={{ mode: <strong /> }} />
          </li>
        ))}
      </ul>
    </Section>
  );
}

export type RelayServingConfig = { enabled: boolean; wifi_only: boolean; power_only: boolean };
export type RelayServingStatus = {
  config: RelayServingConfig;
  state: 'unsupported' | 'off' | 'waiting' | 'serving';
  hold: null | 'metered_network' | 'on_battery' | 'offline' | 'no_inbound_path';
  on_wifi: boolean | null;
  on_power: boolean | null;
  active_circuits: number;
  bytes_forwarded: number;
};
const RELAY_STATUS_KEY = ['relay-serving', 'status'] as const;
const sameConfig = (a: RelayServingConfig, b: RelayServingConfig) =>
  a.enabled === b.enabled && a.wifi_only === b.wifi_only && a.power_only === b.power_only;

/** A byte count in binary units: "0B", "512B", "1.5KiB", "23MiB". */
export function binarySize(bytes: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = unit === 0 || value >= 10 ? String(Math.round(value)) : value.toFixed(1).replace(/\.0$/, '');
  return `${shown}${units[unit]}`;
}

/** The words after "Status: " for a status (none: the program could not say). */
export function relayStatusText(
  status: RelayServingStatus | null,
  enabled: boolean,
  t: (key: string, options?: Record<string, unknown>) => string,
): string {
  const k = (key: string, options?: Record<string, unknown>) => t(`preferences.relayServingSection.${key}`, options);
  if (!status) return enabled ? k('noStatusEnabled') : k('notRelaying');
  switch (status.state) {
    case 'unsupported':
      return k('unsupported');
    case 'off':
      return k('notRelaying');
    case 'waiting':
      return status.hold ? k('held', { reason: k(`holds.${status.hold}`) }) : k('waiting');
    case 'serving':
      return k('serving', { count: status.active_circuits, bytes: binarySize(status.bytes_forwarded) });
  }
}

/**
 * Serving as a relay for others: the program runs it, the preferences remember it. A change
 * is applied and saved (saved even when the program refuses it, with the refusal shown); a
 * stored choice that differs from what the program runs, or one the program has not reported
 * on, is applied without saving. Every status event replaces the shown status.
 */
function RelayServingSection({ stored, onSave }: { stored: RelayServingConfig; onSave(config: RelayServingConfig): void }) {
  const { t } = useTranslation('settings');
  const k = (key: string, options?: Record<string, unknown>) => t(`preferences.relayServingSection.${key}`, options);
  const queryClient = useQueryClient();
  const statusQuery = useQuery({
    queryKey: RELAY_STATUS_KEY,
    staleTime: 30_000,
    queryFn: async () => {
      try {
        return await invoke<RelayServingStatus>('get_relay_serving_status');
      } catch (e) {
        console.warn('[preferences] could not read the relay-serving status', e);
        return null;
      }
    },
  });
  const status = statusQuery.data ?? null;
  const [failure, setFailure] = useState<string | null>(null);
  // The choice this section saved itself, until the stored preferences carry it.
  const [own, setOwn] = useState<RelayServingConfig | null>(null);
  const shown = own ?? stored;

  useEffect(() => listenSafe<RelayServingStatus>('relay-serving-status', (payload) => queryClient.setQueryData(RELAY_STATUS_KEY, payload)), [queryClient]);

  const apply = async (config: RelayServingConfig, save: boolean) => {
    if (save) setOwn(config);
    try {
      const answer = await invoke<RelayServingStatus>('set_relay_serving', { config });
      queryClient.setQueryData(RELAY_STATUS_KEY, answer);
      setFailure(null);
    } catch (e) {
      setFailure(k('failed', { error: String(e instanceof Error ? e.message : e) }));
    }
    if (save) onSave(config);
  };

  useEffect(() => {
    if (own && sameConfig(own, stored)) setOwn(null);
  }, [own, stored]);

  useEffect(() => {
    if (statusQuery.isPending || own) return;
    if (!status || !sameConfig(status.config, stored)) void apply(stored, false);
    // Only a change of the stored choice or of the program's report re-applies.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored.enabled, stored.wifi_only, stored.power_only, status?.config.enabled, status?.config.wifi_only, status?.config.power_only, statusQuery.isPending, own]);

  const change = (key: keyof RelayServingConfig, value: boolean) => void apply({ ...shown, [key]: value }, true);
  const tristate = (value: boolean | null) => k(value === null ? 'unknown' : value ? 'yes' : 'no');
  return (
    <Section id="relay-serving" title={t('preferences.relayServing')}>
      <p className="muted">
        <Trans t={t} i18nKey="preferences.relayServingSection.intro" components={{ dim: <em /> }} />
      </p>
      <div className="relay-serving-frame" data-testid="relay-serving-frame">
        <h3>{k('doTitle')}</h3>
        <p>{k('doText')}</p>
        <h3>{k('seeTitle')}</h3>
        <p>{k('seeText')}</p>
        <h3>{k('costTitle')}</h3>
        <p>{k('costText')}</p>
      </div>
      <p className="muted">{k('exact')}</p>
      <Toggle testId="relay-serving-switch" label={k('switch')} hint={k('switchHint')} checked={shown.enabled} onChange={(v) => change('enabled', v)} />
      <h3>{k('conditions')}</h3>
      <Toggle testId="relay-serving-wifi" label={k('wifiOnly')} hint={k('wifiOnlyHint')} checked={shown.wifi_only} onChange={(v) => change('wifi_only', v)} />
      <Toggle testId="relay-serving-power" label={k('powerOnly')} hint={k('powerOnlyHint')} checked={shown.power_only} onChange={(v) => change('power_only', v)} />
      {failure !== null && (
        <p className="error" data-testid="relay-serving-error">
          {failure}
        </p>
      )}
      <p data-testid="relay-serving-status">{k('status', { status: relayStatusText(status, shown.enabled, t) })}</p>
      {status && (
        <p className="muted" data-testid="relay-serving-reports">
          {k('reports', { wifi: tristate(status.on_wifi), power: tristate(status.on_power) })}
        </p>
      )}
    </Section>
  );
}

function HistorySection() {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: ['message_retention'], staleTime: 5 * 60_000, queryFn: () => invoke<number>('get_message_retention') });
  const change = useMutation({
    mutationFn: (days: number) => invoke('set_message_retention', { days }),
    onSuccess: () => qc.invalidateQueries({ queryKey: ['message_retention'] }),
  });
  const current = typeof stored.data === 'number' ? stored.data : 0;
  return (
    <Section id="history" title={t('preferences.history.heading')}>
      <div className="row" role="group" aria-label={t('preferences.history.heading')}>
        {RETENTION_CHOICES.map((days) => (
          <Button
            key={days}
            type="button"
            variant={current === days ? 'primary' : 'secondary'}
            aria-pressed={current === days}
            disabled={change.isPending}
            loading={change.isPending && change.variables === days}
            onClick={() => days !== current && change.mutate(days)}
          >
            {retentionLabel(days, t)}
          </Button>
        ))}
      </div>
      {change.isError && <p className="error">{String(change.error)}</p>}
      <p className="muted">{t('preferences.history.description')}</p>
    </Section>
  );
}

/**
 * The account's link-preview switch: shown at once and put back when the program refuses it.
 * Strict network privacy turns previews off whatever the switch says.
 */
function LinkPreviewsSection({ strict }: { strict: boolean }) {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const stored = useQuery({
    queryKey: ['link_previews_enabled'],
    staleTime: 5 * 60_000,
    queryFn: () => invoke<unknown>('get_link_previews_enabled').then((v) => v !== false),
  });
  const change = useMutation({
    mutationFn: (enabled: boolean) => invoke('set_link_previews_enabled', { enabled }),
    onMutate: (enabled: boolean) => {
      const before = qc.getQueryData<boolean>(['link_previews_enabled']);
      qc.setQueryData(['link_previews_enabled'], enabled);
      return { before };
    },
    onError: (e, _enabled, context) => {
      console.warn('[preferences] link previews switch failed', e);
      qc.setQueryData(['link_previews_enabled'], context?.before ?? true);
    },
  });
  const on = stored.data !== false;
  return (
    <Section id="link-previews" title={t('preferences.linkPreviews')}>
      <label className="toggle-row" data-testid="link-previews-switch">
        <input
          type="checkbox"
          role="switch"
          checked={!strict && on}
          disabled={strict}
          onChange={(e) => change.mutate(e.target.checked)}
        />
        <span>{t('preferences.linkPreviewsSwitch.label')}</span>
        <span className="muted">{t('preferences.linkPreviewsSwitch.description')}</span>
      </label>
      {strict && (
        <p className="muted" data-testid="link-previews-strict">
          {t('preferences.linkPreviewsSwitch.strict')}
        </p>
      )}
    </Section>
  );
}

function SearchIndexSection() {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const rebuild = useMutation({
    mutationFn: () => invoke('rebuild_search_index'),
    onSuccess: () => qc.invalidateQueries({ queryKey: ['search'] }),
  });
  return (
    <Section id="search-index" title={t('preferences.searchIndex.heading')}>
      <Button type="button" variant="secondary" loading={rebuild.isPending} loadingText={t('preferences.searchIndex.rebuilding')} onClick={() => rebuild.mutate()}>
        {t('preferences.searchIndex.rebuild')}
      </Button>
      <p className="muted" data-testid="search-index-note">
        {rebuild.isSuccess ? t('preferences.searchIndex.done') : rebuild.isError ? String(rebuild.error) : t('preferences.searchIndex.description')}
      </p>
    </Section>
  );
}

interface SectionProps {
  preferences: Preferences;
  change: (next: Partial<Preferences>) => void;
}

/** The look: the skin, the accent colour and the background colour. */
function LookSections({ preferences, change }: SectionProps) {
  const { t } = useTranslation('settings');
  const accent = normalizeColour(preferences.accent_color) ?? ACCENT_PRESETS[0][1];
  const background = normalizeColour(preferences.background_color) ?? BACKGROUND_PRESETS[0][1];
  return (
    <>
      <Section id="appearance" title={t('preferences.appearance.heading')}>
        <div role="radiogroup" aria-label={t('preferences.appearance.heading')} className="look-choices">
          {(['modern', 'terminal'] as Skin[]).map((skin) => (
            <label key={skin} className="look-choice">
              <input type="radio" name="skin" checked={preferences.skin === skin} onChange={() => change({ skin })} />
              <span>
                <span className="look-choice-name">{t(`preferences.appearance.${skin}`)}</span>
                <span className="muted">{t(`preferences.appearance.${skin}Hint`)}</span>
              </span>
            </label>
          ))}
        </div>
        <p className="muted">{t('preferences.appearance.note')}</p>
      </Section>
  
      <Section id="accent" title={t('preferences.accent')}>
        <ColourChoice
          testId="accent-choice"
          label={t('preferences.accent')}
          pickLabel={t('preferences.pickAccent')}
          value={accent}
          presets={ACCENT_PRESETS}
          onChoose={(colour) => change({ accent_color: colour, accent_hex: colour })}
        />
      </Section>
  
      <Section id="background" title={t('preferences.background')}>
        <ColourChoice
          testId="background-choice"
          label={t('preferences.background')}
          pickLabel={t('preferences.pickBackground')}
          value={background}
          presets={BACKGROUND_PRESETS}
          onChoose={(colour) => change({ background_color: colour })}
        />
      </Section>
    </>
  );
}

/** The layout's defaults and the tray (the menu-bar icon on macOS). */
function LayoutSection({ preferences, change }: SectionProps) {
  const { t } = useTranslation('settings');
  const linux = document.documentElement.dataset.platform !== 'macos';
  return (
    <Section id="layout" title={t('preferences.layout.heading')}>
      <Toggle label={t('preferences.layout.sidebar')} checked={preferences.sidebar_open_by_default} onChange={(v) => change({ sidebar_open_by_default: v })} />
      <Toggle
        label={t('preferences.layout.details')}
        checked={preferences.right_panel_open_by_default ?? false}
        onChange={(v) => change({ right_panel_open_by_default: v })}
      />
      {linux ? (
        <Toggle
          label={t('preferences.layout.closeToTray')}
          hint={t('preferences.layout.closeToTrayHint')}
          checked={preferences.close_to_tray}
          onChange={(v) => {
            change({ close_to_tray: v });
            invoke('tray_set_close_to_tray', { enabled: v }).catch((e) => console.warn('[tray] close-to-tray failed', e));
          }}
        />
      ) : (
        <Toggle
          label={t('preferences.layout.menubar')}
          checked={preferences.menubar_icon}
          onChange={(v) => {
            change({ menubar_icon: v });
            invoke('tray_set_enabled', { enabled: v }).catch((e) => console.warn('[tray] set enabled failed', e));
          }}
        />
      )}
    </Section>
  );
}

/** Desktop notifications, sounds and the incoming call's takeover. */
function NotificationsSection({ preferences, change }: SectionProps) {
  const { t } = useTranslation('settings');
  return (
    <Section id="notifications" title={t('preferences.notifications.heading')}>
      <Toggle
        label={t('preferences.notifications.desktop')}
        checked={preferences.allow_desktop_notifications}
        onChange={(v) => change({ allow_desktop_notifications: v })}
      />
      <Toggle label={t('preferences.notifications.sounds')} checked={preferences.allow_sound_effects} onChange={(v) => change({ allow_sound_effects: v })} />
      <Toggle
        label={t('preferences.notifications.takeover')}
        hint={t('preferences.notifications.takeoverHint')}
        checked={preferences.incoming_call_takeover}
        onChange={(v) => change({ incoming_call_takeover: v })}
      />
    </Section>
  );
}

export default function PreferencesPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const { preferences, save } = usePreferences();
  const userId = appStore.currentUser?.id ?? null;
  const [fontSize, setFontSizeState] = useState(() => parseFontSize(readLocal(fontSizeKey(userId))) ?? 16);
  const [ringtone, setRingtone] = useState(() => (userId ? readLocal(ringtoneKey(userId)) !== '0' : true));
  if (!preferences) {
    return (
      <PageFrame title={title}>
        <p className="muted">{t('loading', { ns: 'common' })}</p>
      </PageFrame>
    );
  }
  // The latest object the writer holds, not this render's copy: two changes made before the
  // page renders again must not undo each other.
  const change = (next: Partial<Preferences>) =>
    save(pageSave(userId ? normalizePreferences(preferencesWriter.remembered(userId)) : preferences, next));
  const language = LANGUAGES.find((l) => l.code === currentLanguage()) ?? LANGUAGES[0];
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="preferences-page">
        <Section id="language" title={t('preferences.language')}>
          <Link to="/preferences/language" className="row-link">
            <span lang={language.code}>{language.name}</span>
          </Link>
        </Section>

        <LookSections preferences={preferences} change={change} />

        <Section id="display" title={t('preferences.display.heading')}>
          <label>
            {t('preferences.display.fontSize', { size: fontSize })}
            <input
              type="range"
              min={FONT_MIN}
              max={FONT_MAX}
              step={1}
              value={fontSize}
              onChange={(e) => {
                const size = Number(e.target.value);
                setFontSizeState(size);
                setFontSize(size);
                writeLocal(fontSizeKey(userId), String(size));
              }}
            />
          </label>
          <p className="muted">{t('preferences.display.perDevice')}</p>
          <p style={{ fontSize }}>{t('preferences.display.sample')}</p>
          {userId && (
            <Toggle
              label={t('preferences.display.ringtone')}
              hint={t('preferences.display.ringtoneHint')}
              checked={ringtone}
              onChange={(on) => {
                setRingtone(on);
                writeLocal(ringtoneKey(userId), on ? '1' : '0');
                notifier.setRingtone(on);
              }}
            />
          )}
        </Section>

        <LayoutSection preferences={preferences} change={change} />

        <NotificationsSection preferences={preferences} change={change} />

        <Section id="receipts" title={t('preferences.receipts.heading')}>
          <Toggle
            testId="read-receipts"
            label={t('preferences.receipts.send')}
            checked={preferences.send_read_receipts}
            onChange={(v) => change({ send_read_receipts: v })}
          />
        </Section>

        <HistorySection />
        <SearchIndexSection />
        <NetworkPrivacySection stored={preferences.overlay_mode} onSave={(mode) => change({ overlay_mode: mode })} />
        <LinkPreviewsSection strict={preferences.overlay_mode === 'strict'} />
        <RelayServingSection
          stored={{ enabled: preferences.relay_serving, wifi_only: preferences.relay_serving_wifi_only, power_only: preferences.relay_serving_power_only }}
          onSave={(config) => change({ relay_serving: config.enabled, relay_serving_wifi_only: config.wifi_only, relay_serving_power_only: config.power_only })}
        />

        <Section id="voice" title={t('preferences.voice')}>
          <Link to="/voice-settings" className="btn btn-secondary btn-md">
            {t('preferences.voiceButton')}
          </Link>
        </Section>
      </div>
    </PageFrame>
  );
}
