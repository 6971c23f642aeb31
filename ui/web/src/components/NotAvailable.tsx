import { useTranslation } from 'react-i18next';

import { Icon } from './Icon';
import { PageFrame } from './PageFrame';

/** A page whose feature is not part of this build yet. */
export function NotAvailable({ title }: { title: string }) {
  const { t } = useTranslation();
  return (
    <PageFrame title={title}>
      <div className="not-available" data-testid="not-available">
        {/* A still mark: a dotted ring here read as a page still loading. */}
        <div className="not-available-mark" aria-hidden>
          <Icon name="info" size={32} />
        </div>
        <h2>{t('notAvailable.title')}</h2>
        <p>{t('notAvailable.body')}</p>
      </div>
    </PageFrame>
  );
}
