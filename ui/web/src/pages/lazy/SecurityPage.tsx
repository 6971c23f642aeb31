// The account's security dashboard: the public-log checks of the account key and of this
// build, the PIN and the lock, linking a device, the devices and
// events, the media permissions, the export of this device's data and the danger zone.
import { useQuery } from '@tanstack/react-query';
import { useNavigate, useRouteContext } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { archiveStem, ExportButton } from '../../components/ExportButton';
import { PageFrame } from '../../components/PageFrame';
import { Toggle } from '../../components/SettingsControls';
import { errorMessage } from '../../errors/describeError';
import { HistorySection } from '../../history/HistorySection';
import { useKeyStore } from '../../keyStore/keyStore';
import { shortcutLabel } from '../../layout/shortcuts';
import { appStore } from '../../state/appStore';
import { useSetTerminalEnabled, useTerminalEnabled } from '../../terminal/terminalSwitch';
import { AUTO_LOCK_CHOICES, chooseAutoLock, readAutoLock } from '../../state/autoLock';
import { SecurityEventRows } from '../SecurityEventRows';
import type { SecurityEventsPage } from '../securityEvents';
import { DangerZone, DevicesSection } from './AccountDevices';
import { AccountKeySection, BuildSection } from './TransparencySections';
import { MediaPermissionRows } from './VoiceSettingsPage';

function Section({ id, heading, children }: { id: string; heading: string; children: ReactNode }) {
  return (
    <section className="settings-section" data-section={id}>
      <h2>{heading}</h2>
      {children}
    </section>
  );
}

// Off and the offered idle minutes as toggles, the stored choice pressed.
export function AutoLockChoice({ userId }: { userId: string | null }) {
  const { t } = useTranslation('settings');
  const [chosen, setChosen] = useState(() => readAutoLock(userId));
  const label = (minutes: number | null) =>
    minutes === null
      ? t('security.autoLock.off')
      : minutes % 60 === 0
        ? t('security.autoLock.hours', { count: minutes / 60 })
        : t('security.autoLock.minutes', { count: minutes });
  return (
    <>
      <div className="auto-lock-choices" role="group" aria-label={t('security.autoLock.heading')}>
        {AUTO_LOCK_CHOICES.map((minutes) => (
          <Button
            key={minutes ?? 'off'}
            variant={chosen === minutes ? 'primary' : 'secondary'}
            aria-pressed={chosen === minutes}
            onClick={() => {
              setChosen(minutes);
              void chooseAutoLock(userId, minutes);
            }}
          >
            {label(minutes)}
          </Button>
        ))}
      </div>
      <p className="muted">{t('security.autoLock.note')}</p>
    </>
  );
}

// The sections in page order; those of the signed-in account are drawn only with one.
type SectionId = 'accountKey' | 'build' | 'pin' | 'autoLock' | 'linkDevice' | 'history' | 'devices' | 'events' | 'media' | 'terminal' | 'data' | 'danger';
const ORDER: SectionId[] = ['accountKey', 'build', 'pin', 'autoLock', 'linkDevice', 'history', 'devices', 'events', 'media', 'terminal', 'data', 'danger'];

// The three latest events, with the way to the whole log.
function EventsPreview({ userId }: { userId: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const latest = useQuery({
    queryKey: ['security-events', 'preview', userId],
    staleTime: 30_000,
    queryFn: () => invoke<SecurityEventsPage>('list_security_events', { userId, limit: 3 }),
  });
  return (
    <>
      <p>{t('securityEvents.description')}</p>
      {latest.isPending ? (
        <p className="muted">{t('common:loading')}</p>
      ) : latest.isError ? (
        <p className="error">{errorMessage(latest.error, t('securityEvents.failed'))}</p>
      ) : latest.data.events.length === 0 ? (
        <p className="muted">{t('securityEvents.none')}</p>
      ) : (
        <>
          <SecurityEventRows events={latest.data.events} />
          <Button variant="secondary" onClick={() => void navigate({ to: '/security/events' })}>
            {t('security.events.viewAll')}
          </Button>
        </>
      )}
    </>
  );
}

// The per-device switch of the in-app terminal: until the program has answered it takes no
// click (it would show a state it does not know). Once on, the terminal is a button away, and
// the line beside it names the shortcut that opens it from anywhere.
export function TerminalSwitch() {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const enabled = useTerminalEnabled();
  const change = useSetTerminalEnabled();
  return (
    <>
      <Toggle
        label={t('security.terminal.enable')}
        hint={t('security.terminal.enableHint')}
        checked={enabled === true}
        disabled={enabled === null}
        onChange={change}
        testId="terminal-switch"
      />
      {enabled === true && (
        <div className="terminal-reach" data-testid="terminal-reach">
          <Button variant="secondary" onClick={() => void navigate({ to: '/terminal' })}>
            {t('security.terminal.open')}
          </Button>
          <span className="muted">{t('security.terminal.shortcut', { shortcut: shortcutLabel('app.toggleTerminal') })}</span>
        </div>
      )}
    </>
  );
}

// The store this device's keys are in, beside what each store means.
export function KeyStoreLine() {
  const { t } = useTranslation('settings');
  const keyStore = useKeyStore();
  if (keyStore.isPending) return null;
  return (
    <p className={keyStore.data?.store === 'file' ? 'warning' : undefined} data-testid="key-store-line" data-store={keyStore.data?.store}>
      {keyStore.isError
        ? t('security.pin.storeFailed', { error: errorMessage(keyStore.error, '') })
        : t(keyStore.data.store === 'keyring' ? 'security.pin.storeKeyring' : 'security.pin.storeFile')}
    </p>
  );
}

function SecurityPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const { onDeleteAccount } = useRouteContext({ from: '__root__' });
  const signedIn = appStore.currentUser !== null;
  const userId = appStore.currentUser?.id;

  const built: Partial<Record<SectionId, ReactNode>> = {
    build: <BuildSection />,
    pin: (
      <>
        <p>{t('security.pin.description')}</p>
        <KeyStoreLine />
        <p className="muted" data-testid="keyring-line">
          {t('security.pin.keyring')}
        </p>
        <Button variant="secondary" onClick={() => void navigate({ to: '/security/change-pin' })}>
          {t('security.pin.change')}
        </Button>
      </>
    ),
    ...(userId
      ? {
          accountKey: <AccountKeySection userId={userId} />,
          events: <EventsPreview userId={userId} />,
          devices: <DevicesSection userId={userId} />,
          danger: <DangerZone userId={userId} onDeleted={onDeleteAccount} />,
        }
      : {}),
    ...(signedIn
      ? {
          history: <HistorySection />,
          linkDevice: (
            <>
              <p>{t('security.linkDevice.description')}</p>
              <Button variant="secondary" onClick={() => void navigate({ to: '/security/link-device' })}>
                {t('security.linkDevice.start')}
              </Button>
            </>
          ),
        }
      : {}),
    media: (
      <>
        <p>{t('security.media.description')}</p>
        <p>{t('security.media.calls')}</p>
        <MediaPermissionRows />
        <Button variant="secondary" onClick={() => void navigate({ to: '/voice-settings' })}>
          {t('security.media.devices')}
        </Button>
      </>
    ),
    terminal: <TerminalSwitch />,
    data: (
      <>
        <p>{t('security.data.description')}</p>
        <p className="muted">{t('security.data.perDevice')}</p>
        <ExportButton conversationId={null} stem={archiveStem(new Date())} form="full" />
      </>
    ),
    autoLock: (
      <>
        <p>{t('security.autoLock.description', { shortcut: shortcutLabel('app.lock') })}</p>
        <AutoLockChoice userId={appStore.currentUser?.id ?? null} />
      </>
    ),
  };

  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="security-page">
        {ORDER.filter((id) => built[id] !== undefined).map((id) => (
          <Section key={id} id={id} heading={t(`security.${id}.heading`)}>
            {built[id]}
          </Section>
        ))}
      </div>
    </PageFrame>
  );
}

export default observer(SecurityPage);
