// Signing in with another device: a link code shown by a signed-in device is pasted here and
// claimed; meanwhile this device shows an offer code of its own, as a QR symbol for a
// signed-in phone's camera with the text under it, and waits for the phone to accept it. Either way the sign-in goes on as a linked one, and the
// enrollment that follows proves the link instead of a typed code.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../bridge/bridge';
import { Button } from '../components/Button';
import { QrCode } from '../components/QrCode';
import { errorMessage } from '../errors/describeError';
import type { SignInResult } from '../shell/gateContext';
import { ErrorBlock } from './ErrorBlock';
import { type SessionUserAnswer, signInResultFrom } from './signInResult';

/** The name this device is registered under when it signs in (the program's default device
 * name): the other device's approval, its device list and a history copy all name it so. */
export const DEVICE_LABEL = 'Linux desktop';
/** How many expired offers are replaced by themselves before a refresh button is shown. */
export const MAX_OFFER_RENEWALS = 5;

interface OfferHandle {
  link_id: string;
  qr_payload: string;
  expires_at: number;
}
type OfferAnswer = { state: 'signed_in'; profile: SessionUserAnswer } | { state: 'expired' };

export function LinkCodeSignIn({ onSignedIn }: { onSignedIn(result: SignInResult): Promise<void> }) {
  const { t } = useTranslation('auth');
  const [payload, setPayload] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [offer, setOffer] = useState<OfferHandle | null>(null);
  const [offerStopped, setOfferStopped] = useState(false);
  // Answers of an offer that was replaced, or of a closed screen, change nothing.
  const generation = useRef(0);

  const finish = async (answer: SessionUserAnswer) => {
    try {
      await onSignedIn(signInResultFrom(answer, true));
    } catch (e) {
      setError(errorMessage(e, t('email.signInFailed')));
    }
  };

  const runOffer = async (renewals: number) => {
    const gen = ++generation.current;
    setOfferStopped(false);
    try {
      const handle = await invoke<OfferHandle>('create_device_offer', { deviceName: DEVICE_LABEL });
      if (gen !== generation.current) return;
      setOffer(handle);
      const answer = await invoke<OfferAnswer>('await_device_offer', { linkId: handle.link_id });
      if (gen !== generation.current) return;
      if (answer.state === 'signed_in') {
        generation.current += 1;
        await finish(answer.profile);
      } else if (renewals < MAX_OFFER_RENEWALS) {
        void runOffer(renewals + 1);
      } else {
        setOffer(null);
        setOfferStopped(true);
      }
    } catch (e) {
      if (gen !== generation.current) return;
      setOffer(null);
      setOfferStopped(true);
      setError(errorMessage(e, t('linkSignIn.offerFailed')));
    }
  };

  useEffect(() => {
    void runOffer(0);
    return () => {
      generation.current += 1;
      void invoke('cancel_device_offer').catch(() => {});
    };
    // The offer starts once, when the screen opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const claim = async () => {
    const code = payload.trim();
    if (code === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await invoke<SessionUserAnswer>('claim_device_link', { payload: code, deviceName: DEVICE_LABEL });
      generation.current += 1;
      await finish(answer);
    } catch (e) {
      setError(errorMessage(e, t('linkSignIn.claimFailed')));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="link-sign-in" data-testid="link-sign-in">
      <p>{t('linkSignIn.pasteLine')}</p>
      {/* The field takes the card's width: a code is long, and a narrow window left it cramped beside its button. */}
      <label className="auth-field">
        <input
          type="text"
          data-testid="link-code-field"
          aria-label={t('linkSignIn.pasteLabel')}
          value={payload}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => setPayload(e.target.value)}
        />
      </label>
      <Button type="button" variant="primary" loading={busy} disabled={payload.trim() === ''} onClick={() => void claim()}>
        {t('linkSignIn.signIn')}
      </Button>
      {error !== null && <ErrorBlock message={error} />}
      <hr />
      <p>{t('linkSignIn.scanLine')}</p>
      {offer && (
        <div className="offer-code">
          <div className="qr-frame">
            <QrCode value={offer.qr_payload} title={t('linkSignIn.qrTitle')} testId="offer-qr" />
          </div>
          <code className="link-code" dir="ltr" data-testid="offer-code">
            {offer.qr_payload}
          </code>
          <p className="form-hint offer-status" data-testid="offer-status">
            <span className="spinner" aria-hidden /> {t('linkSignIn.waiting')}
          </p>
        </div>
      )}
      {offerStopped && (
        <Button type="button" variant="secondary" onClick={() => void runOffer(0)}>
          {t('linkSignIn.refresh')}
        </Button>
      )}
    </div>
  );
}
