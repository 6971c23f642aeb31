// Every package of other projects in this build with its licence, filterable; a row opens
// the package's licence texts.
import { useQuery } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { KeyboardList } from '../../components/KeyboardList';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { filterPackages, loadNotices, packageId } from '../../openSource/notices';

export const noticesQuery = { queryKey: ['open-source-notices'], queryFn: () => loadNotices(), staleTime: Infinity };

export default function OpenSourcePage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const notices = useQuery(noticesQuery);
  const [filter, setFilter] = useState('');
  const all = notices.data?.packages ?? [];
  const shown = filterPackages(all, filter);
  const ready = !!notices.data;
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="open-source-page">
        {notices.isError ? (
          <p className="error" data-testid="notices-error">
            {errorMessage(notices.error)}
          </p>
        ) : notices.isSuccess && !notices.data ? (
          <p className="muted" data-testid="notices-unavailable">
            {t('openSource.unavailable')}
          </p>
        ) : (
          <>
            <p>{t('openSource.intro')}</p>
            {ready && (
              <p className="muted" data-testid="notices-count">
                {filter.trim() ? t('openSource.shown', { shown: shown.length, count: all.length }) : t('openSource.count', { count: all.length })}
              </p>
            )}
          </>
        )}
        <input
          aria-label={t('openSource.filter')}
          placeholder={t('openSource.filterPlaceholder')}
          value={filter}
          disabled={!ready}
          onChange={(e) => setFilter(e.target.value)}
        />
        <KeyboardList
          items={shown}
          itemKey={(p) => packageId(p)}
          loading={notices.isPending}
          loadingLabel={t('loading', { ns: 'common' })}
          emptyLabel={ready ? t('openSource.none') : undefined}
          autoFocus={false}
          onEnter={(p) => void navigate({ to: '/open-source/$packageId', params: { packageId: packageId(p) } })}
          onClick={(p) => void navigate({ to: '/open-source/$packageId', params: { packageId: packageId(p) } })}
          renderRow={(p) => (
            <span className="notice-row" data-testid="notice-row">
              <span>{p.name}</span> <span className="muted">{p.version}</span> <span className="notice-license">{p.license}</span>
            </span>
          )}
        />
      </div>
    </PageFrame>
  );
}
