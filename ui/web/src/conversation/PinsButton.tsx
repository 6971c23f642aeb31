// The conversation header's pin button: opens the pinned panel on the right, or closes it.
import { useTranslation } from 'react-i18next';

import { Button } from '../components/Button';
import { Icon } from '../components/Icon';
import { useRightPanel } from '../layout/useRightPanel';

export function PinsButton() {
  const { t } = useTranslation('nav');
  const panel = useRightPanel();
  const label = t('rightPanel.pins');
  return (
    <Button size="sm" aria-label={label} title={label} aria-pressed={panel.open && panel.search.pins === '1'} data-testid="pins-button" onClick={() => panel.togglePins()}>
      <Icon name="pin" size={14} />
    </Button>
  );
}
