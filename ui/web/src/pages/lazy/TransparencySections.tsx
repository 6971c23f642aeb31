// The Security page's two public-log checks: the account key (checked as the page opens and
// kept for five minutes) and this build (checked only when asked).
import { useMutation, useQuery, type UseQueryResult } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { getVersion, invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { ExternalLink } from '../../components/ExternalLink';
import { shortDeviceId } from '../../unlock/enrollmentCode';
import { reasonText, type AuditAnswer, type BuildAnswer } from '../auditVerdict';

export const VERIFY_GUIDE_URL = 'https://venlox.app/verify';
export const ARTIFACTS_URL = 'https://venlox.app/artifacts';

/** The one-line verdict of an account-key audit, as the Security page and a profile show it. */
export function AuditBadge({ audit }: { audit: UseQueryResult<AuditAnswer | null> }) {
  const { t } = useTranslation('settings');
  const status = audit.isSuccess ? audit.data?.status : undefined;
  if (audit.isPending) return <span className="muted">{t('security.accountKey.checking')}</span>;
  if (status === 'ok') return <span className="accent">{t('security.accountKey.verified')}</span>;
  if (status === 'pending') return <span>{t('security.accountKey.pending')}</span>;
  if (status === 'alarm')
    return (
      <span className="warning">
        {t('security.accountKey.failed')} · {reasonText(audit.data)}
      </span>
    );
  return <span className="muted">{t('security.accountKey.unavailable')}</span>;
}

export function AccountKeySection({ userId }: { userId: string }) {
  const { t } = useTranslation('settings');
  const audit = useQuery({
    queryKey: ['selfAuditAccountKey', userId],
    staleTime: 5 * 60_000,
    refetchOnWindowFocus: false,
    retry: false,
    queryFn: () => invoke<AuditAnswer | null>('self_audit_account_key', { myUserId: userId }),
  });
  return (
    <>
      <p>{t('security.accountKey.description')}</p>
      <p className="audit-badge" data-testid="account-key-status">
        <AuditBadge audit={audit} />
      </p>
    </>
  );
}

const VERDICT_CLASS: Record<string, string> = { verified: 'accent', pending: '', mismatch: 'danger', unavailable: 'muted' };

export function BuildSection() {
  const { t } = useTranslation('settings');
  const [shellVersion, setShellVersion] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    getVersion().then(
      (v) => !gone && setShellVersion(v),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  const check = useMutation({ mutationFn: () => invoke<BuildAnswer>('verify_own_build') });
  const answer = check.data;
  const version = answer?.version ?? shellVersion ?? '—';
  const status = answer?.status && answer.status in VERDICT_CLASS ? answer.status : 'unavailable';
  const explained = status === 'mismatch' || status === 'unavailable';
  return (
    <>
      <p>{t('security.build.description')}</p>
      <p>
        <ExternalLink href={VERIFY_GUIDE_URL}>{t('security.build.guide')}</ExternalLink>
      </p>
      <p className="muted" data-testid="build-version">
        {t('security.build.version', { version })}
      </p>
      {answer?.commit && (
        <p className="muted" data-testid="build-commit" title={answer.commit}>
          {t('security.build.commit', { commit: shortDeviceId(answer.commit) })}
        </p>
      )}
      <Button variant="secondary" disabled={check.isPending} onClick={() => check.mutate()}>
        {check.isPending ? t('security.build.verifying') : t('security.build.verify')}
      </Button>
      {check.isError && <p className="error">{t('security.build.failed')}</p>}
      {answer && (
        <div className="audit-badge" data-testid="build-status" data-status={status}>
          <p>
            <span className={VERDICT_CLASS[status]}>{t(`security.build.${status}`)}</span>
          </p>
          {explained && (
            <>
              <p className="muted">{reasonText(answer)}</p>
              <p>
                <ExternalLink href={ARTIFACTS_URL}>{t('security.build.independent')}</ExternalLink>
              </p>
            </>
          )}
        </div>
      )}
    </>
  );
}
