// The account's security dashboard. The PIN and the lock are here; the sections whose
// features this build does not have yet keep their place and say so.
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { shortcutLabel } from '../../layout/shortcuts';
import { appStore } from '../../state/appStore';

function Section({ id, heading, children }: { id: string; heading: string; children: ReactNode }) {
  return (
    <section className="settings-section" data-section={id}>
      <h2>{heading}</h2>
      {children}
    </section>
  );
}

function Unavailable() {
  const { t } = useTranslation();
  return (
    <p className="muted" data-testid="section-not-available">
      {t('notAvailable.body')}
    </p>
  );
}

// The sections in page order; null content marks one this build does not have yet.
type SectionId = 'accountKey' | 'build' | 'pin' | 'autoLock' | 'linkDevice' | 'history' | 'devices' | 'events' | 'media' | 'terminal' | 'data' | 'danger';
const SIGNED_IN_ONLY: ReadonlySet<SectionId> = new Set(['linkDevice', 'history']);
const ORDER: SectionId[] = ['accountKey', 'build', 'pin', 'autoLock', 'linkDevice', 'history', 'devices', 'events', 'media', 'terminal', 'data', 'danger'];

function SecurityPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const navigate = useNavigate();
  const signedIn = appStore.currentUser !== null;

  const built: Partial<Record<SectionId, ReactNode>> = {
    pin: (
      <>
        <p>{t('security.pin.description')}</p>
        <Button variant="secondary" onClick={() => void navigate({ to: '/security/change-pin' })}>
          {t('security.pin.change')}
        </Button>
      </>
    ),
    autoLock: (
      <>
        <p>{t('security.autoLock.description', { shortcut: shortcutLabel('app.lock') })}</p>
        <Unavailable />
      </>
    ),
  };

  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="security-page">
        {ORDER.filter((id) => signedIn || !SIGNED_IN_ONLY.has(id)).map((id) => (
          <Section key={id} id={id} heading={t(`security.${id}.heading`)}>
            {built[id] ?? <Unavailable />}
          </Section>
        ))}
      </div>
    </PageFrame>
  );
}

export default observer(SecurityPage);
