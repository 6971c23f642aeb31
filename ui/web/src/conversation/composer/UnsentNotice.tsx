import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../../components/Button';
import { strictHold, useOverlayStatus } from '../../prefs/overlayStatus';
import type { Message } from '../message';
import type { ConversationTarget } from '../target';
import { discardMessage, retryMessage } from './actions';
import { canRetry } from './rules';

/** Under an own message that failed: what happened, and Retry (when it can) and Discard. A
 * message held back by strict network privacy says so, with the reason no relay carries it. */
export function UnsentNotice({ message, target }: { message: Message; target: ConversationTarget }) {
  const { t } = useTranslation('chat');
  const lost = message.rejected || message.retryable === false;
  const held = strictHold(useOverlayStatus().data);
  const waiting = held
    ? held.noDirectory
      ? t('unsent.strictNoDirectory')
      : t('unsent.strictUnreachable', { reason: held.reason })
    : t('unsent.autoResend');
  return (
    <div className="unsent-notice composer-unsent" role="status" data-testid="unsent-notice">
      <span className="unsent-mark danger">
        [<span>{t('unsent.notSent')}</span>]
      </span>{' '}
      <span className="muted">{lost ? t('unsent.undeliverable') : waiting}</span>
      <UnsentActions message={message} target={target} />
    </div>
  );
}

/** Retry (only for a failed row that can be sent again) and Discard. */
export function UnsentActions({ message, target }: { message: Message; target: ConversationTarget }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  const retryable = canRetry(message);
  const run = (work: () => Promise<void>) => {
    setBusy(true);
    void work().finally(() => setBusy(false));
  };
  return (
    <span className="unsent-actions" data-testid="unsent-actions">
      {retryable && (
        <Button size="xs" variant="ghost" disabled={busy} onClick={() => run(() => retryMessage(qc, target, message))}>
          {t('unsent.retry')}
        </Button>
      )}
      <Button size="xs" variant="ghost" disabled={busy} onClick={() => run(() => discardMessage(qc, target, message))}>
        {t('unsent.discard')}
      </Button>
    </span>
  );
}
