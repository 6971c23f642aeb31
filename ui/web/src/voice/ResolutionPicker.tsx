// The resolution pickers: how large the own screen share or camera is sent. Each choice is saved
// and applied at once, also to a share or camera already running.
import { useTranslation } from 'react-i18next';

import { Button } from '../components/Button';
import { CAMERA_MAX_HEIGHTS, DEFAULT_CAMERA_MAX_HEIGHT, DEFAULT_SHARE_MAX_HEIGHT, SHARE_MAX_HEIGHTS } from '../prefs/preferences';
import { usePreferences } from '../prefs/usePreferences';
import { chooseCameraMaxHeight, chooseShareMaxHeight } from '../video/videoActions';

export function ResolutionPicker({ kind, showHint = true }: { kind: 'share' | 'camera'; showHint?: boolean }) {
  const { t } = useTranslation('voice');
  const { preferences } = usePreferences();
  // The saved preferences are read already rounded to one of the options.
  const current = kind === 'share' ? preferences?.screen_share_max_height ?? DEFAULT_SHARE_MAX_HEIGHT : preferences?.camera_max_height ?? DEFAULT_CAMERA_MAX_HEIGHT;
  // The snapped heights, then the source's own size.
  const heights = [...(kind === 'share' ? SHARE_MAX_HEIGHTS : CAMERA_MAX_HEIGHTS), 0];
  const choose = (h: number) => void (kind === 'share' ? chooseShareMaxHeight(h) : chooseCameraMaxHeight(h));
  return (
    <div className="resolution-picker" data-testid={`resolution-${kind}`} role="group" aria-label={t(`resolution.${kind}`)}>
      <h3>{t(`resolution.${kind}`)}</h3>
      <div className="button-row">
        {heights.map((h) => (
          <Button key={h} size="sm" aria-pressed={current === h} onClick={() => choose(h)}>
            {h === 0 ? t('resolution.source') : t('resolution.height', { height: h })}
          </Button>
        ))}
      </div>
      {showHint && <p className="muted">{t(`resolution.${kind}Hint`)}</p>}
    </div>
  );
}
