// The right panel's open state and operations, for the layout and for pages that open
// threads, pins or the safety view.
import { useNavigate, useSearch } from '@tanstack/react-router';
import { useCallback } from 'react';

import { usePreferences } from '../prefs/usePreferences';
import type { RootSearch } from '../router/routes';
import { appStore } from '../state/appStore';
import { layoutStore } from '../state/layoutStore';
import { defaultRightPanelOpen, panelOperations, type PanelKind } from './rightPanel';

export function useRightPanel() {
  const navigate = useNavigate();
  const search = useSearch({ strict: false }) as RootSearch;
  const { preferences } = usePreferences();
  const userId = appStore.currentUser?.id ?? null;
  const remembered = layoutStore.rememberedRightPanelOpen(userId);
  const open = remembered ?? defaultRightPanelOpen(preferences?.right_panel_open_by_default ?? null, preferences?.skin ?? 'modern');

  const apply = useCallback(
    ([nextOpen, change]: [boolean | null, Partial<Record<keyof RootSearch, string | undefined>>]) => {
      if (nextOpen !== null) layoutStore.setRightPanelOpen(userId, nextOpen);
      // Search-parameter changes replace the history entry.
      void navigate({ to: '.', search: (prev: RootSearch) => ({ ...prev, ...change }) as RootSearch, replace: true });
    },
    [navigate, userId],
  );

  return {
    open,
    search,
    openThread: (threadId: string) => apply(panelOperations.openThread(threadId)),
    togglePins: () => apply(panelOperations.togglePins(search.pins === '1')),
    showSafety: (peerId: string) => apply(panelOperations.showSafety(peerId)),
    setPanel: (kind: PanelKind) => apply(panelOperations.setPanel(kind)),
    toggle: () => apply(panelOperations.setPanel(open ? 'none' : 'members')),
  };
}
