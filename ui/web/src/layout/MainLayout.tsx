import { Link, Outlet, useNavigate, useRouteContext, useRouterState, useSearch } from '@tanstack/react-router';
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { hideWindow, invoke } from '../bridge/bridge';
import { Icon } from '../components/Icon';
import { displayName, dmPartner, useDmConversations, useGroupsWithChannels, useUnreadCounts } from '../queries';
import { appStore } from '../state/appStore';
import { layoutStore, maxPanelWidth } from '../state/layoutStore';
import { navHistory } from '../state/navHistory';
import { breadcrumbsFor } from './breadcrumbs';
import { PanelHandle } from './PanelHandle';
import { QuickSwitcher } from './QuickSwitcher';
import { shortcutLabel, useShortcut } from './shortcuts';
import Sidebar from './Sidebar';
import StatusBar from './StatusBar';
import { ResizeEdges, TitleBar } from './TitleBar';
import { scheduleGeometrySave } from './windowGeometry';

function Breadcrumbs({ onSearch, modern }: { onSearch: () => void; modern: boolean }) {
  const { t } = useTranslation('nav');
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const userId = appStore.currentUser?.id;
  const groups = useGroupsWithChannels(userId).data ?? [];
  const dms = useDmConversations(userId).data ?? [];
  const crumbs = breadcrumbsFor(pathname, {
    t,
    groupName: (id) => groups.find((g) => g.id === id)?.name,
    channelName: (gid, cid) => groups.find((g) => g.id === gid)?.channels.find((c) => c.id === cid)?.name,
    dmName: (id) => {
      const dm = dms.find((d) => d.id === id);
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

type PanelKind = 'thread' | 'pins' | 'safety' | 'members' | 'none';

function RightPanelContent({ kind }: { kind: PanelKind }) {
  const { t } = useTranslation('nav');
  const title = kind === 'thread' ? t('rightPanel.thread') : kind === 'pins' ? t('rightPanel.pins') : t('rightPanel.details');
  return (
    <div className="right-panel-content">
      <div className="right-panel-heading">{title}</div>
      <div className="right-panel-empty">{t('rightPanel.empty')}</div>
    </div>
  );
}

function MainLayout() {
  const { t } = useTranslation('nav');
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const { onLock } = useRouteContext({ from: '__root__' });
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const search = useSearch({ from: '__root__' });
  const userId = appStore.currentUser?.id ?? null;
  const groups = useGroupsWithChannels(userId ?? undefined).data ?? [];
  useUnreadCounts(userId ?? undefined);
  const [switcherOpen, setSwitcherOpen] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [sidebarPreview, setSidebarPreview] = useState<number | null>(null);
  const [panelPreview, setPanelPreview] = useState<number | null>(null);
  const terminal = document.documentElement.dataset.skin === 'terminal';
  const remembered = layoutStore.rememberedRightPanelOpen(userId);
  const rightOpen = remembered ?? !terminal;
  const panelKind: PanelKind = !rightOpen
    ? 'none'
    : search.thread
      ? 'thread'
      : search.pins === '1'
        ? 'pins'
        : 'members';
  const atTerminal = pathname === '/terminal';

  useEffect(() => {
    const onResize = () => {
      layoutStore.clampToWindow(window.innerWidth);
      scheduleGeometrySave();
    };
    const onOpenSearch = () => setSwitcherOpen(true);
    window.addEventListener('resize', onResize);
    window.addEventListener('venlox:open-search', onOpenSearch);
    return () => {
      window.removeEventListener('resize', onResize);
      window.removeEventListener('venlox:open-search', onOpenSearch);
    };
  }, []);

  const sync = async () => {
    setSyncing(true);
    const first = groups.map((g) => [g.id, g.channels[0]?.id] as const).filter(([, c]) => c);
    await Promise.allSettled([
      ...first.map(([g, channelId]) =>
        invoke('poll_mls_welcomes', { userId, channelId }).catch((e) => console.warn('[mls] poll_mls_welcomes on sync:', e)).then(() => g),
      ),
      ...first.map(([g, channelId]) =>
        invoke('process_pending_commits', { userId, channelId }).catch((e) => console.warn(`[mls] process_pending_commits on sync for ${g}:`, e)),
      ),
      queryClient.refetchQueries(),
    ]);
    setSyncing(false);
  };

  useShortcut('app.toggleSidebar', () => layoutStore.setSidebarOpen(!layoutStore.sidebarOpen));
  useShortcut('app.toggleRightPanel', () => layoutStore.setRightPanelOpen(userId, !rightOpen));
  useShortcut('app.toggleTerminal', () => (atTerminal ? navHistory.goBack() : navigate({ to: '/terminal' })));
  useShortcut('app.toggleSearch', () => setSwitcherOpen((o) => !o));
  useShortcut('app.lock', () => onLock());
  useShortcut('app.closeWindow', () => void hideWindow().catch((e) => console.warn('[window] hide failed', e)));
  useShortcut('app.sync', () => void sync());
  useShortcut('nav.back', () => navHistory.goBack(), { enabled: !switcherOpen, preventDefault: false });

  const sidebarWidth = sidebarPreview ?? layoutStore.sidebarWidth;
  const panelWidth = panelPreview ?? layoutStore.rightPanelWidth;
  const panelLabel = panelKind === 'thread' ? 'rightPanel.closeThread' : 'rightPanel.closeDetails';

  return (
    <div className="app-frame" data-testid="main-layout">
      <ResizeEdges />
      {switcherOpen && <QuickSwitcher onClose={() => setSwitcherOpen(false)} />}
      <TitleBar />
      <Breadcrumbs onSearch={() => setSwitcherOpen(true)} modern={!terminal} />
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
        {atTerminal && (
          <main className="page-column">
            <div className="terminal-placeholder">{t('common:notAvailable.body')}</div>
          </main>
        )}
        {!atTerminal && panelKind !== 'none' && (
          <aside
            className="right-panel"
            style={panelWidth ? { width: panelWidth } : undefined}
            ref={(el) => { if (el) layoutStore.setMeasured('right', el.offsetWidth); }}
          >
            <PanelHandle
              side="start"
              label={t('rightPanel.resize')}
              maxWidth={() => maxPanelWidth(window.innerWidth, layoutStore.sidebarWidth ?? layoutStore.sidebarMeasured)}
              onPreview={setPanelPreview}
              onCommit={(px) => layoutStore.setRightPanelWidth(px)}
              onClose={() => layoutStore.setRightPanelOpen(userId, false)}
              onReset={() => layoutStore.setRightPanelWidth(null)}
            />
            <RightPanelContent kind={panelKind} />
            <button
              type="button"
              className="panel-close-row"
              aria-label={t(panelLabel, { shortcut: shortcutLabel('app.toggleRightPanel') })}
              onClick={() => layoutStore.setRightPanelOpen(userId, false)}
            >
              {panelKind === 'thread' ? t('rightPanel.thread') : t('rightPanel.details')} <kbd>{shortcutLabel('app.toggleRightPanel')}</kbd>
            </button>
          </aside>
        )}
      </div>
      <StatusBar syncing={syncing} />
    </div>
  );
}

export default observer(MainLayout);
