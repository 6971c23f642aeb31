// Linking a new device: this device's PIN, then the link code, shown as a QR symbol for the
// new device's camera or as text to paste, the wait while the new device claims the link and
// files its request, and the approval, which hands over the account key only after the
// program has checked that the request came from the device that read the code. Once linked,
// the new device may ask for this device's message history; that question is answered here.
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { ErrorBlock } from '../../auth/ErrorBlock';
import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { QrCode } from '../../components/QrCode';
import { isTabArrow, readsRightToLeft, stepTab } from '../../components/arrowKeys';
import { errorMessage } from '../../errors/describeError';
import { LinkedDeviceHistory } from '../../history/LinkedDeviceHistory';
import { appStore } from '../../state/appStore';
import { countdownText } from '../../unlock/enrollmentCode';
import { PinBoxes } from '../../unlock/PinBoxes';
import { emptyPin, isFullPin, pinText } from '../../unlock/pinEntry';

export interface LinkHandle {
  link_id: string;
  qr_payload: string;
  expires_at: number;
}
export interface LinkStatus {
  state: 'open' | 'claimed' | 'ready_to_approve' | 'tampered' | 'expired';
  device_name?: string | null;
  new_device_id?: string;
  request_id?: string;
}

/** The code shown as a QR symbol first, and as text on the second tab. */
const LINK_TABS = ['qr', 'text'] as const;
type LinkTab = (typeof LINK_TABS)[number];

type View =
  | { kind: 'pin'; error: string | null }
  | { kind: 'code'; handle: LinkHandle; status: LinkStatus }
  | { kind: 'linked'; name: string; deviceId: string | null }
  | { kind: 'error'; message: string };

/** Whole seconds left until the Unix time `expiresAt`, never below zero. */
export function secondsUntil(expiresAt: number, nowMs: number): number {
  return Math.max(0, Math.floor(expiresAt - nowMs / 1000));
}

/**
 * The link's state and steps: this device's PIN, the code and the wait that follows the new
 * device, approving or refusing its request, and closing the link whichever way the page is left.
 */
function useDeviceLink(userId: string, onLeave: () => void) {
  const { t } = useTranslation('settings');
  const [view, setView] = useState<View>({ kind: 'pin', error: null });
  const [digits, setDigits] = useState(emptyPin);
  const [round, setRound] = useState(0);
  const [copied, setCopied] = useState(false);
  const [tab, setTab] = useState<LinkTab>('qr');
  const [now, setNow] = useState(() => Date.now());
  // Answers of a wait that was left or restarted change nothing.
  const generation = useRef(0);
  // The link this page opened and has neither cancelled nor approved: leaving the page any
  // way closes it, since nothing else would tell the user a device is still asking.
  const openLink = useRef<LinkHandle | null>(null);
  useEffect(
    () => () => {
      generation.current += 1;
      const handle = openLink.current;
      openLink.current = null;
      if (handle) void invoke('cancel_device_link', { linkId: handle.link_id }).catch((e) => console.error('[link] cancel failed:', e));
    },
    [],
  );
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const follow = async (handle: LinkHandle, since: string, gen: number) => {
    try {
      const status = await invoke<LinkStatus>('await_device_link', { userId, linkId: handle.link_id, since });
      if (gen !== generation.current) return;
      setView({ kind: 'code', handle, status });
      if (status.state === 'open' || status.state === 'claimed') void follow(handle, status.state, gen);
    } catch (e) {
      if (gen === generation.current) setView({ kind: 'error', message: errorMessage(e, t('linkDevice.failed')) });
    }
  };

  const create = async (pin: string) => {
    try {
      const handle = await invoke<LinkHandle>('create_device_link', { userId, pin });
      openLink.current = handle;
      const gen = ++generation.current;
      setView({ kind: 'code', handle, status: { state: 'open' } });
      void follow(handle, 'open', gen);
    } catch (e) {
      setView({ kind: 'pin', error: errorMessage(e, '') || t('linkDevice.wrongPin') });
    } finally {
      setDigits(emptyPin());
      setRound((n) => n + 1);
    }
  };

  const cancelLink = async (handle: LinkHandle) => {
    generation.current += 1;
    if (openLink.current?.link_id === handle.link_id) openLink.current = null;
    await invoke('cancel_device_link', { linkId: handle.link_id }).catch((e) => console.error('[link] cancel failed:', e));
  };
  const leave = async () => {
    if (view.kind === 'code') await cancelLink(view.handle);
    onLeave();
  };
  const startOver = () => {
    generation.current += 1;
    setCopied(false);
    setTab('qr');
    setView({ kind: 'pin', error: null });
  };

  const nameOf = (status: LinkStatus) => status.device_name || t('linkDevice.aNewDevice');

  const approve = async (handle: LinkHandle, status: LinkStatus) => {
    generation.current += 1;
    try {
      await invoke('approve_device_link', { userId, linkId: handle.link_id });
      if (openLink.current?.link_id === handle.link_id) openLink.current = null;
      setView({ kind: 'linked', name: nameOf(status), deviceId: status.new_device_id || null });
    } catch (e) {
      setView({ kind: 'error', message: errorMessage(e, t('linkDevice.failed')) });
    }
  };
  const reject = async (handle: LinkHandle, status: LinkStatus) => {
    if (status.request_id) {
      await invoke('reject_device_enrollment', { requestId: status.request_id }).catch((e) =>
        console.error('[link] reject failed:', e),
      );
    }
    await cancelLink(handle);
    onLeave();
  };
  const copy = async (text: string) => {
    try {
      await invoke('write_clipboard_text', { text });
      setCopied(true);
    } catch (e) {
      console.error('[link] copy failed:', e);
    }
  };

  return { view, digits, setDigits, round, copied, tab, setTab, now, create, leave, startOver, nameOf, approve, reject, copy };
}

type DeviceLink = ReturnType<typeof useDeviceLink>;

/** The code's page: the QR symbol or the text, then the new device's claim and its request. */
function codeViewBody(link: DeviceLink, t: TFunction, handle: LinkHandle, status: LinkStatus) {
  const { tab, setTab, copied, copy, now, nameOf, approve, reject, startOver } = link;
  if (status.state === 'claimed')
    return (
      <div className="form-page" data-testid="link-claimed">
        <h2>{t('linkDevice.almostThere')}</h2>
        <p>{t('linkDevice.signingIn', { name: nameOf(status) })}</p>
        <span className="spinner" aria-hidden />
      </div>
    );
  if (status.state === 'ready_to_approve')
    return (
      <div className="form-page" data-testid="link-ready">
        <h2>{t('linkDevice.wantsToSignIn', { name: nameOf(status) })}</h2>
        <p>{t('linkDevice.approveLine')}</p>
        <div className="gate-actions">
          <Button variant="primary" onClick={() => void approve(handle, status)}>
            {t('linkDevice.approve')}
          </Button>
          <Button variant="danger" onClick={() => void reject(handle, status)}>
            {t('linkDevice.reject')}
          </Button>
        </div>
      </div>
    );
  if (status.state === 'tampered' || status.state === 'expired')
    return (
      <div className="form-page" data-testid={`link-${status.state}`}>
        <h2>{t(`linkDevice.${status.state}Heading`)}</h2>
        <p>{t(`linkDevice.${status.state}Line`)}</p>
        <Button variant="primary" onClick={startOver}>
          {t('linkDevice.newCode')}
        </Button>
      </div>
    );
  const left = secondsUntil(handle.expires_at, now);
  return (
    <div className="form-page" data-testid="link-code">
      <h2>{t('linkDevice.scanHeading')}</h2>
      <p>{tab === 'qr' ? t('linkDevice.qrLine') : t('linkDevice.codeLine')}</p>
      <div
        className="tabs"
        role="tablist"
        onKeyDown={(e) => {
          // Two tabs going round: either arrow reaches the other one.
          if (!isTabArrow(e.key)) return;
          e.preventDefault();
          const next = stepTab(LINK_TABS, tab, e.key, readsRightToLeft(e.currentTarget), true);
          setTab(next);
          e.currentTarget.querySelector<HTMLButtonElement>(`[data-testid="link-tab-${next}"]`)?.focus();
        }}
      >
        {LINK_TABS.map((which) => (
          <button
            key={which}
            type="button"
            role="tab"
            className="tab"
            data-testid={`link-tab-${which}`}
            aria-selected={tab === which}
            tabIndex={tab === which ? 0 : -1}
            onClick={() => setTab(which)}
          >
            {which === 'qr' ? t('linkDevice.qrTab') : t('linkDevice.codeTab')}
          </button>
        ))}
      </div>
      {tab === 'qr' ? (
        <div role="tabpanel" className="qr-frame">
          <QrCode value={handle.qr_payload} title={t('linkDevice.qrTitle')} testId="link-qr" />
        </div>
      ) : (
        <div role="tabpanel" className="link-code-panel">
          <button type="button" className="link-code" dir="ltr" data-testid="link-code-text" onClick={() => void copy(handle.qr_payload)}>
            {handle.qr_payload}
          </button>
          <span className="form-hint">{copied ? t('linkDevice.copied') : t('linkDevice.clickToCopy')}</span>
        </div>
      )}
      <p data-testid="link-expiry">
        {left > 0 ? t('linkDevice.expiresIn', { time: countdownText(left) }) : t('linkDevice.expiredHeading')}
      </p>
    </div>
  );
}

/** The page's body for each step of the link. */
function linkFlowBody(link: DeviceLink, t: TFunction, onLeave: () => void) {
  const { view, digits, setDigits, round, create, startOver } = link;
  switch (view.kind) {
    case 'pin':
      return (
        <div className="form-page" data-testid="link-pin">
          <h2>{t('linkDevice.confirmHeading')}</h2>
          <p>{t('linkDevice.confirmLine')}</p>
          <PinBoxes
            key={round}
            digits={digits}
            onChange={(next) => {
              setDigits(next);
              if (isFullPin(next)) void create(pinText(next));
            }}
          />
          {view.error !== null && <ErrorBlock message={view.error} />}
        </div>
      );
    case 'code':
      return codeViewBody(link, t, view.handle, view.status);
    case 'linked':
      return (
        <div className="form-page" data-testid="link-linked">
          <h2>{t('linkDevice.linked', { name: view.name })}</h2>
          <LinkedDeviceHistory deviceId={view.deviceId} deviceName={view.name} />
          <Button variant="primary" onClick={onLeave}>
            {t('linkDevice.done')}
          </Button>
        </div>
      );
    case 'error':
      return (
        <div className="form-page" data-testid="link-error">
          <h2>{t('linkDevice.failed')}</h2>
          <ErrorBlock message={view.message} />
          <Button variant="primary" onClick={startOver}>
            {t('linkDevice.newCode')}
          </Button>
        </div>
      );
  }
}

export function LinkDeviceFlow({ title, userId, onLeave }: { title: string; userId: string; onLeave(): void }) {
  const { t } = useTranslation('settings');
  const link = useDeviceLink(userId, onLeave);
  const { view, leave } = link;
  const body = linkFlowBody(link, t, onLeave);

  return (
    <PageFrame
      title={title}
      footer={
        view.kind === 'linked' ? undefined : (
          <Button variant="ghost" onClick={() => void leave()}>
            {t('linkDevice.cancel')}
          </Button>
        )
      }
    >
      {body}
    </PageFrame>
  );
}

// Loaded on first visit.
function LinkDevicePage({ title }: { title: string }) {
  const navigate = useNavigate();
  const userId = appStore.currentUser?.id;
  if (!userId) return null;
  return <LinkDeviceFlow title={title} userId={userId} onLeave={() => void navigate({ to: '/security' })} />;
}

export default observer(LinkDevicePage);
