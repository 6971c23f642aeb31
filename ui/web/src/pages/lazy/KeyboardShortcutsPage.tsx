// Every shortcut with its current combination; pressing one's button takes the next key
// press anywhere as its new combination (a bare Escape cancels), and "Reset" goes back to
// the default. The overrides are part of the synchronised preferences.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../../components/Button';
import { KeyboardList } from '../../components/KeyboardList';
import { PageFrame } from '../../components/PageFrame';
import { capturedCombo, withOverride, withoutOverride } from '../../layout/shortcutCapture';
import { comboLabel, SHORTCUTS, type ShortcutDef } from '../../layout/shortcuts';
import { usePreferences } from '../../prefs/usePreferences';

export default function KeyboardShortcutsPage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const { preferences, save } = usePreferences();
  const overrides = preferences?.shortcut_overrides ?? null;
  const [capturing, setCapturing] = useState<string | null>(null);

  useEffect(() => {
    if (!capturing) return;
    const take = (e: KeyboardEvent) => {
      const combo = capturedCombo(e);
      if (combo === null) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setCapturing(null);
      if (combo === 'cancel') return;
      save({ shortcut_overrides: withOverride(overrides, capturing, combo) });
    };
    window.addEventListener('keydown', take, true);
    return () => window.removeEventListener('keydown', take, true);
  }, [capturing, overrides, save]);

  const name = (s: ShortcutDef) => t(s.titleKey);
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="shortcuts-page">
        <KeyboardList
          items={[...SHORTCUTS]}
          itemKey={(s) => s.id}
          emptyLabel={t('shortcuts.none')}
          label={title}
          onEnter={(s) => preferences && setCapturing(s.id)}
          renderRow={(s) => <span className="shortcut-title">{name(s)}</span>}
          controls={(s) => {
            const controls = [
              {
                id: 'bind',
                render: ({ ref, tabIndex }: { ref: (el: HTMLElement | null) => void; tabIndex: number }) => (
                  <button
                    ref={ref}
                    tabIndex={tabIndex}
                    type="button"
                    className="kbd-button"
                    data-shortcut={s.id}
                    aria-label={t('shortcuts.rebind', { name: name(s) })}
                    onClick={() => setCapturing(s.id)}
                  >
                    {capturing === s.id ? t('shortcuts.pressKeys') : comboLabel(overrides?.[s.id] ?? s.combo)}
                  </button>
                ),
              },
            ];
            if (overrides?.[s.id])
              controls.push({
                id: 'reset',
                render: ({ ref, tabIndex }) => (
                  <Button
                    ref={ref}
                    tabIndex={tabIndex}
                    type="button"
                    variant="ghost"
                    size="xs"
                    aria-label={t('shortcuts.resetLabel', { name: name(s) })}
                    onClick={() => save({ shortcut_overrides: withoutOverride(overrides, s.id) })}
                  >
                    {t('shortcuts.reset')}
                  </Button>
                ),
              });
            return controls;
          }}
        />
      </div>
    </PageFrame>
  );
}
