// The voice and video settings: the microphone and speaker choices (kept on this device), the
// media permissions, the device tests (a live meter with optional monitoring, record and play
// back, a sweep or a chime), the camera and its preview, the audio processing settings, the
// screen-share defaults with the resolution pickers, and the voice behaviour.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../../i18n/Trans';
import { Channel, invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { Section, Toggle } from '../../components/SettingsControls';
import { comboLabel, SHORTCUTS } from '../../layout/shortcuts';
import type { Preferences } from '../../prefs/preferences';
import { usePreferences } from '../../prefs/usePreferences';
import { deviceLabels, readDeviceChoice, resolveStoredDevice, shownDevice, writeDeviceChoice, type AudioDevice, type DeviceChoice } from './voiceDevices';
import { onTestEvent, type TestView, type VoiceTestEvent } from './voiceTestPhase';
import { audioProcessingConfig } from '../../voice/audioProcessing';
import { ResolutionPicker } from '../../voice/ResolutionPicker';
import { CameraSection } from './CameraSettings';

export const RECORD_MS = 3000;
const NOISE_LEVELS = ['off', 'low', 'moderate', 'high'] as const;
const FRAME_RATES = [15, 30, 60] as const;
// The preference keys the audio processing settings are made of.
const PROCESSING_KEYS = ['mic_boost_db', 'auto_gain_control', 'agc_target_dbfs', 'noise_suppression_level', 'echo_cancellation', 'click_suppression'] as const;

const warn = (what: string) => (e: unknown) => console.warn(`[voice] ${what} failed:`, e);

function DevicesSection({ choice, onChoose }: { choice: DeviceChoice; onChoose(kind: keyof DeviceChoice, id: string): void }) {
  const { t } = useTranslation('voice');
  const qc = useQueryClient();
  const listed = useQuery({ queryKey: ['audio_devices'], queryFn: () => invoke<AudioDevice[]>('list_audio_devices') });
  useEffect(() => {
    const refresh = () => void qc.invalidateQueries({ queryKey: ['audio_devices'] });
    window.addEventListener('focus', refresh);
    return () => window.removeEventListener('focus', refresh);
  }, [qc]);
  const devices = listed.data ?? [];
  useEffect(() => {
    if (!listed.data) return;
    for (const kind of ['input', 'output'] as const) {
      const resolved = resolveStoredDevice(choice[kind], listed.data);
      if (resolved !== choice[kind]) onChoose(kind, resolved);
    }
  }, [listed.data, choice, onChoose]);
  const labels = deviceLabels(devices);
  const selector = (kind: 'input' | 'output', label: string, defaultLabel: string) => (
    <label className="field-row">
      <span>{label}</span>
      <select aria-label={label} value={shownDevice(choice[kind], devices)} onChange={(e) => onChoose(kind, e.target.value)}>
        <option value="default">{defaultLabel}</option>
        {devices
          .filter((d) => d.kind === kind)
          .map((d) => (
            <option key={d.id} value={d.id}>
              {labels.get(d.id) ?? d.name}
            </option>
          ))}
      </select>
    </label>
  );
  return (
    <Section id="devices" title={t('settings.devices')}>
      {selector('input', t('settings.microphone'), t('settings.defaultMicrophone'))}
      {selector('output', t('settings.speaker'), t('settings.defaultSpeaker'))}
    </Section>
  );
}

type PermissionState = 'granted' | 'denied' | 'notRequested' | 'system' | 'unavailable';
function permissionState(raw: unknown): PermissionState {
  if (raw === 'granted' || raw === 'authorized') return 'granted';
  if (raw === 'denied' || raw === 'restricted') return 'denied';
  if (raw === 'notDetermined' || raw === 'notRequested' || raw === 'prompt') return 'notRequested';
  if (raw === 'perSession' || raw === 'system') return 'system';
  return 'unavailable';
}

/** The camera and microphone permissions of this system, each with the way to change it. */
export function MediaPermissionRows() {
  const { t } = useTranslation('voice');
  const status = useQuery({ queryKey: ['media_permission_status'], queryFn: () => invoke<Record<string, unknown>>('get_media_permission_status') });
  if (!status.data) return null;
  const row = (kind: 'camera' | 'microphone', label: string) => {
    const state = permissionState(status.data[kind]);
    return (
      <div className="field-row" data-testid={`permission-${kind}`}>
        <span>{label}</span>
        <span>{t(`settings.permission.${state}`)}</span>
        {(state === 'granted' || state === 'denied' || state === 'notRequested') && (
          <Button size="sm" onClick={() => invoke('open_privacy_settings', { kind }).catch(warn('open_privacy_settings'))}>
            {t('settings.permission.manage')}
          </Button>
        )}
      </div>
    );
  };
  return (
    <>
      {row('camera', t('settings.camera'))}
      {row('microphone', t('settings.microphone'))}
    </>
  );
}

function PermissionsSection() {
  const { t } = useTranslation('voice');
  return (
    <Section id="permissions" title={t('settings.permissions')}>
      <MediaPermissionRows />
    </Section>
  );
}

function TestSection({ choice, view, setView }: { choice: DeviceChoice; view: TestView; setView(update: (v: TestView) => TestView): void }) {
  const { t } = useTranslation('voice');
  const [monitor, setMonitor] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (command: Promise<unknown>, phase: TestView['phase']) => {
    setError(null);
    setView((v) => ({ ...v, phase }));
    command.catch((e) => {
      setError(String(e));
      setView(() => ({ phase: 'idle', level: 0 }));
    });
  };
  const listening = view.phase === 'mic_listening';
  const busy = view.phase === 'recording' || view.phase === 'playing';
  const toggleMic = () => {
    if (listening) {
      setMonitor(false);
      setView(() => ({ phase: 'idle', level: 0 }));
      void invoke('stop_mic_test').catch(warn('stop_mic_test'));
      return;
    }
    run(invoke('start_mic_test', { inputDeviceId: choice.input, outputDeviceId: choice.output, monitor: false }), 'mic_listening');
  };
  const hear = (enabled: boolean) => {
    setMonitor(enabled);
    invoke('set_mic_test_monitor', { enabled, outputDeviceId: choice.output }).catch((e) => {
      setMonitor(false);
      setError(String(e));
    });
  };
  const phaseText = view.phase === 'recording' ? t('settings.test.recording') : view.phase === 'playing' ? t('settings.test.playing') : null;
  return (
    <Section id="test" title={t('settings.test.title')}>
      <h3>{t('settings.microphone')}</h3>
      <div className="meter" role="meter" aria-label={t('settings.test.level')} aria-valuemin={0} aria-valuemax={1} aria-valuenow={view.level}>
        <div className="meter-fill" style={{ width: `${Math.round(view.level * 100)}%` }} />
      </div>
      <div className="button-row">
        <Button onClick={toggleMic} disabled={busy}>
          {listening ? t('settings.test.stopMic') : t('settings.test.startMic')}
        </Button>
        <Button
          disabled={listening || busy}
          onClick={() => run(invoke('record_and_play_back', { inputDeviceId: choice.input, outputDeviceId: choice.output, durationMs: RECORD_MS }), 'recording')}
        >
          {t('settings.test.record')}
        </Button>
      </div>
      <Toggle label={t('settings.test.hearMyself')} hint={t('settings.test.hearMyselfHint')} checked={monitor && listening} disabled={!listening} onChange={hear} testId="hear-myself" />
      <h3>{t('settings.speaker')}</h3>
      <div className="button-row">
        <Button disabled={busy} onClick={() => run(invoke('play_test_tone', { outputDeviceId: choice.output, kind: 'sweep' }), 'playing')}>
          {t('settings.test.playSweep')}
        </Button>
        <Button disabled={busy} onClick={() => run(invoke('play_test_tone', { outputDeviceId: choice.output, kind: 'chime' }), 'playing')}>
          {t('settings.test.playChime')}
        </Button>
        <Button
          disabled={view.phase !== 'playing'}
          onClick={() => {
            setView(() => ({ phase: 'idle', level: 0 }));
            void invoke('stop_test_playback').catch(warn('stop_test_playback'));
          }}
        >
          {t('settings.test.stop')}
        </Button>
      </div>
      {phaseText && <p className="muted" data-testid="test-phase">{phaseText}</p>}
      {error && (
        <p className="danger" role="alert">
          {error}
        </p>
      )}
    </Section>
  );
}

function ProcessingSection({ prefs, change }: { prefs: Preferences; change(c: Partial<Preferences>): void }) {
  const { t } = useTranslation('voice');
  const ptt = SHORTCUTS.find((s) => s.id === 'voice.pushToTalk');
  const combo = comboLabel(prefs.shortcut_overrides?.['voice.pushToTalk'] ?? ptt?.combo ?? '');
  return (
    <Section id="processing" title={t('settings.processing.title')}>
      <h3>{t('settings.processing.inputMode')}</h3>
      <div className="button-row" role="radiogroup" aria-label={t('settings.processing.inputMode')}>
        {(['voice_activity', 'push_to_talk'] as const).map((mode) => (
          <Button key={mode} aria-pressed={prefs.voice_input_mode === mode} onClick={() => {
            change({ voice_input_mode: mode });
            invoke('set_voice_input_mode', { mode }).catch(warn('set_voice_input_mode'));
          }}>
            {t(`settings.processing.${mode}`)}
          </Button>
        ))}
      </div>
      <p className="muted">
        {prefs.voice_input_mode === 'push_to_talk' ? (
          <Trans t={t} i18nKey="settings.processing.pushToTalkHint" values={{ combo }} components={{ combo: <kbd /> }} />
        ) : (
          t('settings.processing.voiceActivityHint')
        )}
      </p>
      <label className="field-row">
        <span>{t('settings.processing.boost')}</span>
        <input type="range" min={0} max={20} step={1} aria-label={t('settings.processing.boost')} value={prefs.mic_boost_db}
          onChange={(e) => change({ mic_boost_db: Number(e.target.value) })} />
        <span>{prefs.mic_boost_db === 0 ? t('settings.processing.boostOff') : t('settings.processing.boostDb', { db: prefs.mic_boost_db })}</span>
      </label>
      <Toggle label={t('settings.processing.agc')} hint={t('settings.processing.agcHint')} checked={prefs.auto_gain_control} onChange={(v) => change({ auto_gain_control: v })} testId="agc" />
      <label className="field-row">
        <span>{t('settings.processing.agcTarget')}</span>
        <input type="range" min={3} max={15} step={1} aria-label={t('settings.processing.agcTarget')} value={prefs.agc_target_dbfs} disabled={!prefs.auto_gain_control}
          onChange={(e) => change({ agc_target_dbfs: Number(e.target.value) })} />
        <span>{t('settings.processing.agcLevel', { level: prefs.agc_target_dbfs })}</span>
      </label>
      <label className="field-row">
        <span>{t('settings.processing.noise')}</span>
        <select aria-label={t('settings.processing.noise')} value={prefs.noise_suppression_level} onChange={(e) => change({ noise_suppression_level: e.target.value })}>
          {NOISE_LEVELS.map((level) => (
            <option key={level} value={level}>
              {t(`settings.processing.noiseLevel.${level}`)}
            </option>
          ))}
        </select>
      </label>
      <Toggle label={t('settings.processing.echo')} hint={t('settings.processing.echoHint')} checked={prefs.echo_cancellation} onChange={(v) => change({ echo_cancellation: v })} testId="echo" />
      <Toggle label={t('settings.processing.click')} hint={t('settings.processing.clickHint')} checked={prefs.click_suppression} onChange={(v) => change({ click_suppression: v })} testId="click" />
    </Section>
  );
}

function ScreenShareSection({ prefs, change }: { prefs: Preferences; change(c: Partial<Preferences>): void }) {
  const { t } = useTranslation('voice');
  const hint = prefs.screen_share_max_fps <= 15 ? 'documents' : prefs.screen_share_max_fps >= 60 ? 'motion' : 'standard';
  return (
    <Section id="screen-share" title={t('settings.share.title')}>
      <h3>{t('settings.share.framerate')}</h3>
      <div className="button-row">
        {FRAME_RATES.map((fps) => (
          <Button key={fps} aria-pressed={prefs.screen_share_max_fps === fps} onClick={() => change({ screen_share_max_fps: fps })}>
            {t('settings.share.fps', { fps })}
          </Button>
        ))}
      </div>
      <p className="muted">{t('settings.share.framerateHint', { hint: t(`settings.share.hint.${hint}`) })}</p>
      <ResolutionPicker kind="share" />
      <Toggle label={t('settings.share.audio')} hint={t('settings.share.audioHint')} checked={prefs.screen_share_audio} onChange={(v) => change({ screen_share_audio: v })} testId="share-audio" />
    </Section>
  );
}

export default function VoiceSettingsPage({ title }: { title: string }) {
  const { t } = useTranslation('voice');
  const { preferences, save } = usePreferences();
  const [choice, setChoice] = useState<DeviceChoice>(readDeviceChoice);
  const [view, setViewState] = useState<TestView>({ phase: 'idle', level: 0 });
  const setView = useCallback((update: (v: TestView) => TestView) => setViewState(update), []);
  const phase = useRef(view.phase);
  phase.current = view.phase;

  useEffect(() => {
    const channel = new Channel<VoiceTestEvent>((event) => setViewState((v) => onTestEvent(v, event)));
    invoke('subscribe_voice_test_events', { onEvent: channel }).catch(warn('subscribe_voice_test_events'));
    return () => {
      channel.onmessage = () => {};
      void invoke('stop_mic_test').catch(warn('stop_mic_test'));
      void invoke('stop_test_playback').catch(warn('stop_test_playback'));
    };
  }, []);

  const choose = useCallback((kind: keyof DeviceChoice, id: string) => {
    setChoice((current) => {
      if (current[kind] === id) return current;
      const next = { ...current, [kind]: id };
      writeDeviceChoice(next);
      return next;
    });
    // Until the voice controller takes the choice, the commands get it directly.
    const command = kind === 'input' ? 'set_voice_input_device' : 'set_voice_output_device';
    invoke(command, { deviceName: id }).catch(warn(command));
    if (phase.current !== 'idle') {
      void invoke('stop_mic_test').catch(warn('stop_mic_test'));
      void invoke('stop_test_playback').catch(warn('stop_test_playback'));
      setViewState({ phase: 'idle', level: 0 });
    }
  }, []);

  const change = (c: Partial<Preferences>) => {
    save(c);
    if (!preferences) return;
    const next = { ...preferences, ...c };
    if (Object.keys(c).some((k) => (PROCESSING_KEYS as readonly string[]).includes(k))) {
      invoke('set_voice_audio_processing', { config: audioProcessingConfig(next) }).catch(warn('set_voice_audio_processing'));
    }
  };

  return (
    <PageFrame title={title}>
      <div className="settings-page">
      <DevicesSection choice={choice} onChoose={choose} />
      <CameraSection />
      <PermissionsSection />
      <TestSection choice={choice} view={view} setView={setView} />
      {preferences && <ProcessingSection prefs={preferences} change={change} />}
      {preferences && <ScreenShareSection prefs={preferences} change={change} />}
      {preferences && (
        <Section id="behavior" title={t('settings.behavior.title')}>
          <Toggle label={t('settings.behavior.autoJoin')} hint={t('settings.behavior.autoJoinHint')} checked={preferences.auto_join_voice}
            onChange={(v) => save({ auto_join_voice: v })} testId="auto-join" />
        </Section>
      )}
      </div>
    </PageFrame>
  );
}
