import { Link, Outlet, useNavigate, useRouteContext, useRouterState } from '@tanstack/react-router';
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { lazy, Suspense, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { hideWindow, onWindowDragDrop } from '../bridge/bridge';
import { Icon } from '../components/Icon';
import { KeyStoreFallbackNotice } from '../keyStore/KeyStoreFallbackNotice';
import { preferencesKey, usePreferences } from '../prefs/usePreferences';
import type { Preferences } from '../prefs/preferences';
import { useCallDuties } from '../voice/useCallDuties';
import { VoiceBar } from '../voice/VoicePanel';
import { startVoiceSession, voiceController } from '../voice/voiceSession';
import { toggleCamera, toggleScreenShare } from '../video/videoActions';
import { displayName, dmPartner, useDmConversations, useDmRequests, useGroupsWithChannels, useOwnProfile, useUnreadCounts } from '../queries';
import { appStore } from '../state/appStore';
import { armAutoLock } from '../state/autoLock';
import { sessionStatus } from '../duties/sessionStatus';
import { syncRound } from '../duties/sync';
import { useHistoryDuties } from '../duties/historyDuties';
import { useBackgroundDuties } from '../duties/useBackgroundDuties';
import { useRealtime } from '../realtime/useRealtime';
import { dropTargets, reactToDrag, type WindowDragEvent } from '../state/dropTargets';
import { layoutStore, maxPanelWidth } from '../state/layoutStore';
import { navHistory } from '../state/navHistory';
import { breadcrumbsFor } from './breadcrumbs';
import { PanelHandle } from './PanelHandle';
import { RightPanel } from './RightPanel';
import { useRightPanel } from './useRightPanel';
import { QuickSwitcher } from './QuickSwitcher';
import { shortcutLabel, useShortcut } from './shortcuts';
import Sidebar from './Sidebar';
import StatusBar from './StatusBar';
import { ResizeEdges, TitleBar } from './TitleBar';

function Breadcrumbs({ onSearch, modern }: { onSearch: () => void; modern: boolean }) {
  const { t } = useTranslation('nav');
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId).data ?? [];
  const dms = useDmConversations(userId).data ?? [];
  // A message request is a conversation too; its crumb names the person who sent it.
  const requests = useDmRequests(userId).data ?? [];
  const crumbs = breadcrumbsFor(pathname, {
    t,
    groupName: (id) => groups.find((g) => g.id === id)?.name,
    channelName: (gid, cid) => groups.find((g) => g.id === gid)?.channels.find((c) => c.id === cid)?.name,
    dmName: (id) => {
      const dm = dms.find((d) => d.id === id) ?? requests.find((d) => d.id === id);
      const partner = dm && dmPartner(dm, userId);
      return partner ? displayName(partner) : undefined;
    },
  });
  return (
    <div className="breadcrumb-bar">
      <button type="button" className="icon-button" aria-label={t('breadcrumb.back')} disabled={!navHistory.canGoBack} onClick={() => navHistory.goBack()}>
        <Icon name="chevronLeft" className="mirror-rtl" />
      </button>
      <button type="button" className="icon-button" aria-label={t('breadcrumb.forward')} disabled={!navHistory.canGoForward} onClick={() => navHistory.goForward()}>
        <Icon name="chevronRight" className="mirror-rtl" />
      </button>
      <ol className="breadcrumbs" data-testid="breadcrumbs">
        {crumbs.map((c, i) => (
          <li key={`${c.to}-${i}`}>
            {i === crumbs.length - 1 ? (
              <bdi aria-current="page">{c.label}</bdi>
            ) : (
              <Link to={c.to}>
                <bdi>{c.label}</bdi>
              </Link>
            )}
          </li>
        ))}
      </ol>
      {modern && (
        <div className="breadcrumb-actions">
          <button type="button" className="search-button" onClick={onSearch}>
            <Icon name="search" size={14} />
            <span>{t('breadcrumb.search', { shortcut: shortcutLabel('app.toggleSearch') })}</span>
          </button>
          <Link to="/settings" className="icon-button" aria-label={t('breadcrumb.settings')}>
            <Icon name="settings" />
          </Link>
        </div>
      )}
    </div>
  );
}

const TerminalView = lazy(() => import('../terminal/TerminalView'));

/** Focuses an open menu, else the first visible input or text area, when the window regains focus. */
function focusOnWindowFocus() {
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return;
  const menu = document.querySelector<HTMLElement>('[role="menu"]');
  if (menu) return menu.focus();
  const field = Array.from(document.querySelectorAll<HTMLElement>('input:not([type="hidden"]), textarea')).find(
    (el) => el.offsetParent !== null,
  );
  field?.focus();
}

/** Follows the window's file drags: the overlay for full targets, and the page events. The
 * web view reports the drag itself; the shell reports the dropped files' paths (page
 * scripts never see them), which it has also admitted to its path scope. */
function useFileDrops() {
  const [overlay, setOverlay] = useState(false);
  useEffect(() => {
    const react = (e: WindowDragEvent) => {
      const reaction = reactToDrag(e, dropTargets);
      if (!reaction) return false;
      setOverlay(reaction.overlay);
      window.dispatchEvent(new CustomEvent('venlox:pathdragstate', { detail: { dragging: reaction.dragging } }));
      if (reaction.paths) window.dispatchEvent(new CustomEvent('venlox:pathdrop', { detail: { paths: reaction.paths } }));
      return true;
    };
    const carriesFiles = (e: DragEvent) => !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');
    const onDom = (e: DragEvent) => {
      if (!carriesFiles(e)) return;
      if (e.type === 'dragleave' && e.relatedTarget !== null) return;
      const type = e.type === 'dragenter' ? 'enter' : e.type === 'dragover' ? 'over' : 'leave';
      // While a target is registered the drop belongs to the interface, not to the web view.
      if (react({ type }) && e.type !== 'dragleave') e.preventDefault();
    };
    const kinds = ['dragenter', 'dragover', 'dragleave', 'drop'] as const;
    kinds.forEach((k) => window.addEventListener(k, onDom));
    const offShell = onWindowDragDrop((e) => void react(e));
    return () => {
      kinds.forEach((k) => window.removeEventListener(k, onDom));
      offShell();
    };
  }, []);
  return overlay;
}

function MainLayout() {
  const { t } = useTranslation('nav');
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const { onLock } = useRouteContext({ from: '__root__' });
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const userId = appStore.currentUser?.id ?? null;
  const groups = useGroupsWithChannels(userId ?? undefined).data ?? [];
  useUnreadCounts(userId ?? undefined);
  useOwnProfile(userId ?? undefined);
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [sidebarPreview, setSidebarPreview] = useState<number | null>(null);
  const panel = useRightPanel();
  const { preferences, isLoading: preferencesLoading } = usePreferences();
  const terminal = (preferences?.skin ?? document.documentElement.dataset.skin) === 'terminal';
  const atTerminal = pathname === '/terminal';
  const dropOverlay = useFileDrops();
  // The terminal view is created on the first visit and then kept, hidden, across navigation.
  const [terminalVisited, setTerminalVisited] = useState(false);
  useEffect(() => {
    if (atTerminal) setTerminalVisited(true);
  }, [atTerminal]);
  // Auto-lock is armed for the signed-in user while this layout is up, and disarmed on leaving.
  useEffect(() => (userId ? armAutoLock(userId) : undefined), [userId]);

  useEffect(() => {
    const onResize = () => layoutStore.clampToWindow(window.innerWidth);
    const onOpenSearch = () => setSwitcherOpen(true);
    window.addEventListener('resize', onResize);
    window.addEventListener('venlox:open-search', onOpenSearch);
    window.addEventListener('focus', focusOnWindowFocus);
    return () => {
      window.removeEventListener('resize', onResize);
      window.removeEventListener('venlox:open-search', onOpenSearch);
      window.removeEventListener('focus', focusOnWindowFocus);
    };
  }, []);

  const runners = useBackgroundDuties(userId);
  useHistoryDuties(userId);
  useRealtime(userId, runners);
  // The voice session lives as long as the interface; it follows the signed-in user.
  useEffect(() => startVoiceSession(() => queryClient.getQueryData<Preferences>(preferencesKey(appStore.currentUser?.id)) ?? null), [queryClient]);
  useEffect(() => void voiceController.refresh(), [userId]);
  useCallDuties(preferences, preferences !== undefined || !preferencesLoading, pathname);
  const sync = async () => {
    if (!userId) return;
    sessionStatus.setSyncing(true);
    try {
      await syncRound(queryClient, userId, groups);
    } finally {
      sessionStatus.setSyncing(false);
    }
  };

  useShortcut('app.toggleSidebar', () => layoutStore.setSidebarOpen(!layoutStore.sidebarOpen));
  useShortcut('app.toggleRightPanel', () => panel.toggle());
  useShortcut('app.toggleTerminal', () => (atTerminal ? navHistory.goBack() : navigate({ to: '/terminal' })));
  useShortcut('app.toggleSearch', () => setSwitcherOpen((o) => !o));
  useShortcut('app.lock', () => onLock());
  useShortcut('app.closeWindow', () => void hideWindow().catch((e) => console.warn('[window] hide failed', e)));
  useShortcut('app.sync', () => void sync());
  const joined = appStore.voiceState.kind === 'joined';
  useShortcut('voice.toggleCamera', () => void toggleCamera(), { enabled: joined });
  useShortcut('voice.toggleScreenShare', () => void toggleScreenShare(), { enabled: joined });
  useShortcut(
    'nav.back',
    (e) => {
      // A list, menu or picker that used the key marked it handled: it does not go back too.
      if (e.defaultPrevented) return;
      // Escape first leaves a viewed screen share, then goes back.
      if (appStore.viewingScreenShareTrackKey) appStore.setViewingScreenShareTrackKey(null);
      else navHistory.goBack();
    },
    { enabled: !switcherOpen, preventDefault: false },
  );

  const sidebarWidth = sidebarPreview ?? layoutStore.sidebarWidth;

  return (
    <div className="app-frame" data-testid="main-layout">
      <ResizeEdges />
      {switcherOpen && <QuickSwitcher onClose={() => setSwitcherOpen(false)} />}
      <TitleBar />
      <Breadcrumbs onSearch={() => setSwitcherOpen(true)} modern={!terminal} />
      <KeyStoreFallbackNotice />
      <div className="layout-row">
        {layoutStore.sidebarOpen && (
          <aside
            className="sidebar"
            style={sidebarWidth ? { width: sidebarWidth } : undefined}
            ref={(el) => { if (el) layoutStore.setMeasured('sidebar', el.offsetWidth); }}
          >
            <Sidebar terminal={terminal} />
            <PanelHandle
              side="end"
              label={t('sidebar.resize')}
              maxWidth={() => maxPanelWidth(window.innerWidth, layoutStore.rightPanelMeasured)}
              onPreview={setSidebarPreview}
              onCommit={(px) => layoutStore.setSidebarWidth(px)}
              onClose={() => layoutStore.setSidebarOpen(false)}
              onReset={() => layoutStore.setSidebarWidth(null)}
            />
          </aside>
        )}
        {!atTerminal && (
          <main className="page-column">
            <Outlet />
          </main>
        )}
        {terminalVisited && (
          <main className="page-column terminal-view" hidden={!atTerminal} data-testid="terminal-view">
            <Suspense fallback={null}>
              <TerminalView visible={atTerminal} />
            </Suspense>
          </main>
        )}
        {!atTerminal && <RightPanel />}
      </div>
      {dropOverlay && (
        <div className="drop-overlay" data-testid="drop-overlay">
          {t('common:drop')}
        </div>
      )}
      {terminal && <VoiceBar />}
      <StatusBar />
    </div>
  );
}

export default observer(MainLayout);
