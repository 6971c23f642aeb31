// Reporting a user or one of their messages, optionally blocking them at once.
import { useQueryClient } from '@tanstack/react-query';
import { useParams, useRouter } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { FormError } from '../../groups/FormParts';
import { rereadAfterBlock, useUserProfile } from '../../dms/queries';
import { REPORT_REASONS, type ReportReason } from '../../invites/model';
import { appStore } from '../../state/appStore';

type Params = { userId?: string; conversationId?: string; messageId?: string };

function ReportPage() {
  const { t } = useTranslation('dms');
  const router = useRouter();
  const qc = useQueryClient();
  const { userId: reportedId = '', conversationId, messageId } = useParams({ strict: false }) as Params;
  const profile = useUserProfile(reportedId).data;
  const name = profile?.preferred_name || (profile?.username ? `@${profile.username}` : t('report.thisPerson'));
  const [reason, setReason] = useState<ReportReason | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<null | { blocked: boolean }>(null);
  const back = () => router.history.back();
  const title = messageId ? t('report.titleMessage') : t('report.titleUser', { name });

  const send = async (alsoBlock: boolean) => {
    if (!reason || busy) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('report_user', { reportedId, reason, conversationId: conversationId ?? null, messageId: messageId ?? null, alsoBlock });
      if (alsoBlock) rereadAfterBlock(qc, appStore.currentUser?.id);
      setDone({ blocked: alsoBlock });
    } catch (e) {
      setError(errorMessage(e, t('report.failed')));
    } finally {
      setBusy(false);
    }
  };

  if (done)
    return (
      <PageFrame title={title}>
        <div className="form-page" data-testid="report-sent">
          <h2>{t('report.sent')}</h2>
          <p>
            <bdi>{done.blocked ? t('report.thanksBlocked', { name }) : t('report.thanks')}</bdi>
          </p>
          <div className="group-actions">
            <Button variant="primary" onClick={back}>
              {t('report.done')}
            </Button>
          </div>
        </div>
      </PageFrame>
    );
  return (
    <PageFrame title={title}>
      <div className="form-page" data-testid="report">
        <p className="muted">{t('report.intro')}</p>
        <div className="choice-row" role="group" aria-label={t('report.reason')}>
          <span className="form-label">{t('report.reason')}</span>
          <div className="choice-buttons">
            {REPORT_REASONS.map((r) => (
              <button key={r} type="button" className={`btn btn-sm ${r === reason ? 'btn-primary' : 'btn-secondary'}`} aria-pressed={r === reason} onClick={() => setReason(r)}>
                {t(`report.${r}`)}
              </button>
            ))}
          </div>
        </div>
        <FormError message={error} />
        <div className="group-actions">
          <Button variant="primary" disabled={!reason || busy} onClick={() => void send(false)}>
            {t('report.send')}
          </Button>
          <Button variant="danger" disabled={!reason || busy} onClick={() => void send(true)}>
            {t('report.sendAndBlock')}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={back}>
            {t('report.cancel')}
          </Button>
        </div>
      </div>
    </PageFrame>
  );
}

export default observer(ReportPage);
