import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../../components/Button';
import type { Message } from '../message';
import type { ConversationTarget } from '../target';
import { discardMessage, retryMessage } from './actions';
import { canRetry } from './rules';

/** Under an own message that failed: what happened, and Retry (when it can) and Discard. */
export function UnsentNotice({ message, target }: { message: Message; target: ConversationTarget }) {
  const { t } = useTranslation('chat');
  const lost = message.rejected || message.retryable === false;
  return (
    <div className="unsent-notice composer-unsent" role="status" data-testid="unsent-notice">
      <span className="unsent-mark danger">
        [<span>{t('unsent.notSent')}</span>]
      </span>{' '}
      <span className="muted">{lost ? t('unsent.undeliverable') : t('unsent.autoResend')}</span>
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
