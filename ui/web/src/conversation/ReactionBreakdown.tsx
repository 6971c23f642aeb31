// Who reacted to a message: a popover opened by right-clicking a reaction pill, with a tab
// "All" (when there are two or more emojis) and one tab per emoji. Choosing someone other
// than the viewer opens their profile.
import { useNavigate } from '@tanstack/react-router';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { isTabArrow, readsRightToLeft, stepTab } from '../components/arrowKeys';
import type { Reaction } from './rowModel';

export const ALL_TAB = '*all*';

export interface NamedPerson {
  name: string;
  handle: string | null;
}

export interface BreakdownRow {
  userId: string;
  emoji: string;
  name: string;
  /** Shown as "@handle" only when it differs from the name. */
  handle: string | null;
  isViewer: boolean;
}

export function breakdownTabs(reactions: readonly Reaction[]): string[] {
  const emojis = reactions.map((r) => r.emoji);
  return emojis.length >= 2 ? [ALL_TAB, ...emojis] : emojis;
}

/** The people listed under one tab, the viewer first within each emoji. */
export function breakdownRows(reactions: readonly Reaction[], tab: string, viewerId: string, personOf: (id: string) => NamedPerson): BreakdownRow[] {
  const rows: BreakdownRow[] = [];
  for (const r of reactions) {
    if (tab !== ALL_TAB && r.emoji !== tab) continue;
    const ordered = [...r.user_ids.filter((id) => id === viewerId), ...r.user_ids.filter((id) => id !== viewerId)];
    for (const userId of ordered) {
      const { name, handle } = personOf(userId);
      rows.push({ userId, emoji: r.emoji, name, handle: handle && handle !== name ? handle : null, isViewer: userId === viewerId });
    }
  }
  return rows;
}

export interface ReactionBreakdownProps {
  reactions: readonly Reaction[];
  initialTab: string;
  viewerId: string;
  personOf: (id: string) => NamedPerson;
  onClose: () => void;
}

export function ReactionBreakdown({ reactions, initialTab, viewerId, personOf, onClose }: ReactionBreakdownProps) {
  const { t } = useTranslation('chat');
  const navigate = useNavigate();
  const tabs = breakdownTabs(reactions);
  const [tab, setTab] = useState(tabs.includes(initialTab) ? initialTab : (tabs[0] ?? ALL_TAB));
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    root.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.focus();
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [onClose]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (isTabArrow(e.key) && (e.target as HTMLElement).getAttribute('role') === 'tab') {
      e.preventDefault();
      e.stopPropagation();
      const next = stepTab(tabs, tab, e.key, readsRightToLeft(root.current));
      setTab(next);
      root.current?.querySelector<HTMLElement>(`[role="tab"][data-tab="${CSS.escape(next)}"]`)?.focus();
    }
  };

  const rows = breakdownRows(reactions, tab, viewerId, personOf);
  return (
    <div ref={root} className="reaction-breakdown" role="dialog" aria-label={t('reactions.breakdown')} data-testid="reaction-breakdown" onKeyDown={onKeyDown}>
      <div className="reaction-tabs" role="tablist">
        {tabs.map((x) => (
          <button
            key={x}
            type="button"
            role="tab"
            data-tab={x}
            aria-selected={x === tab}
            tabIndex={x === tab ? 0 : -1}
            className={x === tab ? 'is-active' : undefined}
            onClick={() => setTab(x)}
          >
            {x === ALL_TAB ? t('reactions.all') : `${x} ${reactions.find((r) => r.emoji === x)?.count ?? 0}`}
          </button>
        ))}
      </div>
      <ul className="reaction-people" role="tabpanel">
        {rows.map((row) => {
          const content = (
            <>
              {tab === ALL_TAB && <span className="reaction-person-emoji">{row.emoji}</span>}
              <span className="reaction-person-name">{row.name}</span>
              {row.handle && <span className="muted">@{row.handle}</span>}
              {row.isViewer && <span className="reaction-person-you">{t('reactions.you')}</span>}
            </>
          );
          return (
            <li key={`${row.emoji}|${row.userId}`} data-testid="reaction-person">
              {row.isViewer ? (
                <span className="reaction-person">{content}</span>
              ) : (
                <button
                  type="button"
                  className="reaction-person"
                  onClick={() => {
                    onClose();
                    void navigate({ to: '/user/$userId', params: { userId: row.userId } });
                  }}
                >
                  {content}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
