// A list driven by the keyboard: arrows move a cursor over rows and over each row's
// controls, Enter on a row runs the list's Enter handler.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { moveCursor, type ListCursor, type ListKey } from './keyboardListCursor';
import { pressHandlers } from './press';
import { readsRightToLeft } from './arrowKeys';

export interface KeyboardListControl {
  id: string;
  /** A button or a switch; it receives focus when the cursor reaches it. */
  render: (props: { ref: (el: HTMLElement | null) => void; tabIndex: number; active: boolean }) => ReactNode;
}

export interface KeyboardListProps<T> {
  items: T[];
  itemKey: (item: T, index: number) => string;
  renderRow: (item: T, state: { active: boolean; index: number }) => ReactNode;
  controls?: (item: T, index: number) => KeyboardListControl[];
  trailing?: (item: T, index: number) => ReactNode;
  onEnter?: (item: T, index: number) => void;
  onClick?: (item: T, index: number) => void;
  loading?: boolean;
  loadingLabel?: string;
  emptyLabel?: string;
  autoFocus?: boolean;
  cursorOnlyWhenFocused?: boolean;
  label?: string;
}

export function KeyboardList<T>({
  items,
  itemKey,
  renderRow,
  controls,
  trailing,
  onEnter,
  onClick,
  loading = false,
  loadingLabel,
  emptyLabel,
  autoFocus = true,
  cursorOnlyWhenFocused = false,
  label,
}: KeyboardListProps<T>) {
  const { t } = useTranslation();
  const [cursor, setCursor] = useState<ListCursor>({ row: 0, column: 0 });
  const [focused, setFocused] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const controlRefs = useRef(new Map<string, HTMLElement>());

  // A change in the number of rows puts the cursor back on the first row.
  useEffect(() => setCursor({ row: 0, column: 0 }), [items.length]);
  useEffect(() => {
    if (autoFocus && !loading) root.current?.focus();
  }, [autoFocus, loading]);

  const row = Math.min(cursor.row, Math.max(0, items.length - 1));

  const focusControl = (next: ListCursor) => {
    if (next.column === 0) root.current?.focus();
    else controlRefs.current.get(`${next.row}:${next.column}`)?.focus();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (items.length === 0) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      const count = controls?.(items[row], row).length ?? 0;
      const rtl = readsRightToLeft(root.current);
      const next = moveCursor({ row, column: cursor.column }, e.key as ListKey, items.length, count, rtl);
      setCursor(next);
      if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') focusControl(next);
      else {
        root.current?.focus();
        root.current?.querySelector(`[data-row="${next.row}"]`)?.scrollIntoView({ block: 'nearest' });
      }
      e.preventDefault();
    } else if (e.key === 'Enter' && cursor.column === 0 && e.target === root.current) {
      onEnter?.(items[row], row);
      e.preventDefault();
    }
  };

  if (loading) return <div className="kb-list-note">{loadingLabel ?? t('loading')}</div>;
  if (items.length === 0) return <div className="kb-list-note">{emptyLabel ?? t('noItems')}</div>;

  const showCursor = !cursorOnlyWhenFocused || focused;
  return (
    <div
      ref={root}
      className="kb-list"
      role="listbox"
      aria-label={label}
      tabIndex={0}
      onKeyDown={onKeyDown}
      onFocus={() => setFocused(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
      }}
    >
      {items.map((item, index) => {
        const active = showCursor && index === row;
        const rowControls = controls?.(item, index) ?? [];
        const activate = onClick ? () => onClick(item, index) : undefined;
        return (
          <div
            key={itemKey(item, index)}
            data-row={index}
            role="option"
            aria-selected={active}
            className={`kb-list-row${active ? ' is-active' : ''}${activate ? ' is-clickable' : ''}`}
            onMouseEnter={() => setCursor((c) => (c.row === index ? c : { row: index, column: 0 }))}
            {...(activate ? pressHandlers(activate) : {})}
          >
            <span className="kb-list-cursor" aria-hidden>
              {active ? '>' : ''}
            </span>
            <div className="kb-list-main">{renderRow(item, { active, index })}</div>
            {trailing && <span className="kb-list-trailing">{trailing(item, index)}</span>}
            {rowControls.length > 0 && (
              <span className="kb-list-controls">
                {rowControls.map((control, c) => (
                  <span key={control.id}>
                    {control.render({
                      ref: (el) => {
                        const key = `${index}:${c + 1}`;
                        if (el) controlRefs.current.set(key, el);
                        else controlRefs.current.delete(key);
                      },
                      tabIndex: -1,
                      active: active && cursor.column === c + 1,
                    })}
                  </span>
                ))}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}
