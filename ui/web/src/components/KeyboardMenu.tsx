import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { pressHandlers } from './press';
import { typingElsewhere } from './typingElsewhere';

export interface MenuItem {
  id: string;
  label: string;
  icon?: ReactNode;
  description?: ReactNode;
  badge?: number;
  trailing?: ReactNode;
  disabled?: boolean;
  type?: 'system' | 'separator';
  onSelect?: () => void;
  action?: () => void;
}

/** A menu driven by arrows, Enter/Space, Home/End and Escape. */
export function KeyboardMenu({ items, onEscape }: { items: MenuItem[]; onEscape?: () => void }) {
  const { t } = useTranslation();
  const selectable = items.map((item, i) => (item.type === 'separator' ? -1 : i)).filter((i) => i >= 0);
  const [active, setActive] = useState(selectable[0] ?? 0);
  const root = useRef<HTMLDivElement>(null);
  // Drawn again while the user types into a dialog or a field (the page's lists came in, say),
  // the menu must not take the focus, and the next Enter, from them.
  useEffect(() => {
    if (!typingElsewhere()) root.current?.focus();
  }, []);
  const move = (index: number) => {
    setActive(index);
    root.current?.querySelector(`[data-index="${index}"]`)?.scrollIntoView({ block: 'nearest' });
    items[index]?.onSelect?.();
  };
  const run = (index: number) => {
    const item = items[index];
    if (item && !item.disabled && item.type !== 'separator') item.action?.();
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    const pos = selectable.indexOf(active);
    if (e.key === 'ArrowDown') move(selectable[(pos + 1) % selectable.length]);
    else if (e.key === 'ArrowUp') move(selectable[(pos - 1 + selectable.length) % selectable.length]);
    else if (e.key === 'Home') move(selectable[0]);
    else if (e.key === 'End') move(selectable[selectable.length - 1]);
    else if (e.key === 'Enter' || e.key === ' ') run(active);
    else if (e.key === 'Escape' && onEscape) {
      e.stopPropagation();
      onEscape();
    } else return;
    e.preventDefault();
  };
  return (
    <div className="kb-menu" role="menu" tabIndex={0} ref={root} onKeyDown={onKeyDown}>
      {items.map((item, index) =>
        item.type === 'separator' ? (
          <div key={item.id} className="kb-menu-separator" role="separator" />
        ) : (
          <div
            key={item.id}
            role="menuitem"
            data-index={index}
            aria-disabled={item.disabled || undefined}
            className={`kb-menu-item${index === active ? ' is-active' : ''}${item.type === 'system' ? ' is-system' : ''}`}
            onMouseEnter={() => !item.disabled && setActive(index)}
            {...pressHandlers(() => run(index))}
          >
            <span className="kb-menu-cursor" aria-hidden>
              {index === active ? '›' : ''}
            </span>
            {item.icon && <span className="kb-menu-icon">{item.icon}</span>}
            <span className="kb-menu-text">
              <span className="kb-menu-label">
                {item.label}
                {item.badge !== undefined && item.badge > 0 && <span className="kb-menu-badge">[{item.badge}]</span>}
              </span>
              {item.description && <span className="kb-menu-description">{item.description}</span>}
            </span>
            {item.trailing && <span className="kb-menu-trailing">{item.trailing}</span>}
          </div>
        ),
      )}
      <div className="kb-menu-hint">
        <span>↑↓ {t('menu.navigate')}</span>
        <span>{t('menu.enterToSelect')}</span>
        {onEscape && <span>{t('menu.escToGoBack')}</span>}
      </div>
    </div>
  );
}
