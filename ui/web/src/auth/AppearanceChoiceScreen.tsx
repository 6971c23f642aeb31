// The first-run choice of look: a new account picks the modern or the terminal skin, sees it
// on the page and in two sample lines at once, and the choice is saved to its preferences.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Avatar } from '../components/Avatar';
import { Button } from '../components/Button';
import { usePreferences } from '../prefs/usePreferences';
import { GateScreen } from '../shell/GateScreen';
import { applyTheme, currentThemeInput, type Skin } from '../theme/theme';

const SKINS: Skin[] = ['modern', 'terminal'];

/** The sample conversation of the preview: time, name and text of each line. */
export const PREVIEW_LINES = [
  { time: '10:02', name: 'ada', key: 'appearance.sample.ada' },
  { time: '10:03', name: 'sam', key: 'appearance.sample.sam' },
] as const;

function Preview({ skin }: { skin: Skin }) {
  const { t } = useTranslation('auth');
  return (
    <div className={`look-preview look-preview-${skin}`} data-testid="look-preview" data-skin={skin} aria-hidden>
      {PREVIEW_LINES.map((line) =>
        skin === 'terminal' ? (
          <div key={line.name} className="look-preview-line">
            <span className="muted">{line.time}</span> <span className="look-preview-name">&lt;{line.name}&gt;</span> {t(line.key)}
          </div>
        ) : (
          <div key={line.name} className="look-preview-row">
            <Avatar size={28} letter={line.name} label={line.name} />
            <div>
              <div>
                <strong>{line.name}</strong> <span className="muted">{line.time}</span>
              </div>
              <div>{t(line.key)}</div>
            </div>
          </div>
        ),
      )}
    </div>
  );
}

export function AppearanceChoiceScreen({ onDone }: { onDone: () => void }) {
  const { t } = useTranslation('auth');
  const { preferences, saveAndWait } = usePreferences();
  const [skin, setSkin] = useState<Skin>('modern');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);

  // The page shows the look being considered, in the user's own colours.
  useEffect(() => {
    applyTheme({ ...currentThemeInput(), skin });
  }, [skin]);

  const save = async () => {
    setBusy(true);
    setFailed(false);
    try {
      await saveAndWait({ skin });
      onDone();
    } catch {
      setFailed(true);
      setBusy(false);
    }
  };

  return (
    <GateScreen title={t('appearance.heading')} body={t('appearance.intro')} testId="appearance-choice" className="look-card">
      <div role="radiogroup" aria-label={t('appearance.heading')} className="look-choices">
        {SKINS.map((s) => (
          <label key={s} className="look-choice">
            <input type="radio" name="first-run-skin" checked={skin === s} onChange={() => setSkin(s)} />
            <span>
              <span className="look-choice-name">{t(`settings:preferences.appearance.${s}`)}</span>
              <span className="muted">{t(`settings:preferences.appearance.${s}Hint`)}</span>
            </span>
          </label>
        ))}
      </div>
      <Preview skin={skin} />
      {failed && (
        <div className="auth-error" role="alert">
          <p>{t('appearance.saveFailed')}</p>
        </div>
      )}
      <div className="gate-actions">
        <Button variant="primary" disabled={!preferences || busy} loading={busy} onClick={() => void save()}>
          {t('appearance.continue')}
        </Button>
      </div>
    </GateScreen>
  );
}
