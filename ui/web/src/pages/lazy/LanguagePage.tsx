import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { KeyboardMenu } from '../../components/KeyboardMenu';
import { PageFrame } from '../../components/PageFrame';
import { currentLanguage, setLanguage } from '../../i18n/i18n';
import { LANGUAGES } from '../../i18n/languages';
import { appStore } from '../../state/appStore';

/** The 25 languages by their own names; the choice applies to this device only. */
function LanguagePage({ title }: { title: string }) {
  const { t, i18n } = useTranslation('settings');
  const current = i18n.resolvedLanguage ?? currentLanguage();
  return (
    <PageFrame title={title}>
      <p className="page-note">{t('language.deviceOnly')}</p>
      <KeyboardMenu
        items={LANGUAGES.map((l) => ({
          id: l.code,
          label: l.name,
          trailing: l.code === current ? '✓' : undefined,
          action: () => void setLanguage(l.code, appStore.currentUser?.id ?? null),
        }))}
      />
    </PageFrame>
  );
}

export default observer(LanguagePage);
