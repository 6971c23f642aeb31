import { useTranslation } from 'react-i18next';

import type { ConversationTarget } from '../target';

// The composer of a channel, a direct message or a thread: replaced by the real editor when
// writing messages lands in this build.
export function Composer({ target }: { target: ConversationTarget }) {
  const { t } = useTranslation();
  return (
    <div className="composer composer-not-available muted" data-testid="composer" data-draft-target={target.kind}>
      {t('notAvailable.body')}
    </div>
  );
}
