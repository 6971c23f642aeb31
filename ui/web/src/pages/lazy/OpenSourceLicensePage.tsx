// One package of the open-source notices: its version, licence, kind and licence texts.
import { useQuery } from '@tanstack/react-query';
import { useParams } from '@tanstack/react-router';
import { useTranslation } from 'react-i18next';

import { PageFrame } from '../../components/PageFrame';
import { packageId } from '../../openSource/notices';
import { noticesQuery } from './OpenSourcePage';

export default function OpenSourceLicensePage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const { packageId: wanted } = useParams({ strict: false }) as { packageId: string };
  const notices = useQuery(noticesQuery);
  const found = notices.data?.packages.find((p) => packageId(p) === wanted) ?? null;
  return (
    <PageFrame title={found?.name ?? title}>
      {notices.isPending ? (
        <p className="muted">{t('loading', { ns: 'common' })}</p>
      ) : !found ? (
        <p className="muted" data-testid="notice-missing">
          {t('openSource.notInBuild')}
        </p>
      ) : (
        <div className="settings-page" data-testid="notice-package">
          <dl>
            <dt>{t('openSource.version')}</dt>
            <dd>{found.version}</dd>
            <dt>{t('openSource.license')}</dt>
            <dd>{found.license}</dd>
            <dt>{t('openSource.source')}</dt>
            <dd>{found.ecosystem === 'npm' ? t('openSource.sourceWeb') : t('openSource.sourceNative')}</dd>
          </dl>
          {found.texts.map((i) => (
            <pre key={i} className="license-text">
              {notices.data!.texts[i]}
            </pre>
          ))}
        </div>
      )}
    </PageFrame>
  );
}
