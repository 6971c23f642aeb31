import { Link, useRouterState } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { Icon } from '../components/Icon';
import { displayName, dmPartner, useDmConversations, useGroupsWithChannels } from '../queries';
import { appStore } from '../state/appStore';
import { layoutStore } from '../state/layoutStore';
import { presenceStore } from '../state/presenceStore';
import { shortcutLabel } from './shortcuts';

const ACCOUNT_ENTRIES: Array<[to: string, key: string, icon: string]> = [
  ['/saved', 'sidebar.saved', 'bookmark'],
  ['/user', 'sidebar.profile', 'user'],
  ['/security', 'sidebar.security', 'shield'],
  ['/security/events', 'sidebar.securityEvents', 'list'],
  ['/security/copy-history', 'sidebar.copyHistory', 'copy'],
  ['/preferences', 'sidebar.preferences', 'sliders'],
  ['/preferences/language', 'sidebar.language', 'globe'],
  ['/voice-settings', 'sidebar.voice', 'mic'],
  ['/shortcuts', 'sidebar.shortcuts', 'keyboard'],
  ['/update', 'sidebar.update', 'download'],
];
const ACCOUNT_PATHS = ['/settings', '/user', '/security', '/preferences', '/voice-settings', '/shortcuts', '/update', '/saved', '/diagnostics', '/open-source'];

const Badge = ({ count }: { count: number }) => (count > 0 ? <span className="badge">{count > 99 ? '99' : count}</span> : null);

function isActive(pathname: string, to: string) {
  if (to === '/security') return pathname === '/security' || (pathname.startsWith('/security/') && !['/security/events', '/security/copy-history'].includes(pathname));
  return pathname === to;
}

function Sidebar({ terminal }: { terminal: boolean }) {
  const { t } = useTranslation('nav');
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const user = appStore.currentUser;
  const groups = useGroupsWithChannels(user?.id).data ?? [];
  const dms = useDmConversations(user?.id).data ?? [];
  const accountActive = ACCOUNT_PATHS.some((p) => pathname === p || pathname.startsWith(`${p}/`));
  return (
    <nav className="sidebar-content" aria-label="Sidebar">
      <div className="sidebar-scroll">
        <Link to="/groups" className="sidebar-header">
          {t('sidebar.groups')}
        </Link>
        {groups.length === 0 && <div className="sidebar-empty">{t('sidebar.noGroups')}</div>}
        {groups.map((g) => {
          const collapsed = layoutStore.collapsedGroups.includes(g.id);
          const unread = appStore.unreadFor(g.channels.map((c) => c.id));
          return (
            <div key={g.id} className="sidebar-group">
              <div className="sidebar-row sidebar-group-row">
                <button
                  type="button"
                  className="sidebar-chevron"
                  aria-label={t(collapsed ? 'sidebar.expand' : 'sidebar.collapse', { name: g.name })}
                  onClick={() => layoutStore.toggleGroupCollapsed(g.id)}
                >
                  <Icon name={collapsed ? 'chevronRight' : 'chevronDown'} size={12} className="mirror-rtl" />
                </button>
                <Link to="/groups/$groupId" params={{ groupId: g.id }} className="sidebar-link">
                  <bdi>{g.name}</bdi>
                </Link>
                {collapsed && <Badge count={unread} />}
              </div>
              {!collapsed &&
                g.channels.map((c) => {
                  const voice = c.kind === 'voice';
                  const to = voice ? `/groups/${g.id}/voice/${c.id}` : `/groups/${g.id}/channels/${c.id}`;
                  return (
                    <Link key={c.id} to={to} className={`sidebar-row sidebar-channel${pathname === to ? ' is-active' : ''}`}>
                      <Icon name={voice ? 'volume' : 'hash'} size={14} />
                      <bdi className="sidebar-label">{c.name}</bdi>
                      <Badge count={appStore.unreadCounts[c.id] ?? 0} />
                    </Link>
                  );
                })}
            </div>
          );
        })}

        <Link to="/dms" className="sidebar-header">
          {t('sidebar.dms')}
          <Badge count={appStore.unreadFor(dms.map((d) => d.id))} />
        </Link>
        <Link to="/vault" className={`sidebar-row${pathname === '/vault' ? ' is-active' : ''}`}>
          <Icon name="vault" size={14} />
          <span className="sidebar-label">{t('sidebar.vault')}</span>
        </Link>
        {dms.map((dm) => {
          const partner = dmPartner(dm, user?.id);
          const name = partner ? displayName(partner) : dm.id;
          const status = presenceStore.status(partner?.user_id);
          const to = `/dms/${dm.id}`;
          return (
            <Link key={dm.id} to={to} className={`sidebar-row${pathname === to ? ' is-active' : ''}`}>
              {terminal ? (
                <span className={`presence-dot presence-${status}`} aria-label={t('common:avatar.presence', { status: t(`common:presence.${status}`) })} />
              ) : (
                <span className="avatar-letter" aria-hidden>
                  {name.charAt(0).toLocaleUpperCase()}
                </span>
              )}
              <bdi className="sidebar-label">{name}</bdi>
              <Badge count={appStore.unreadCounts[dm.id] ?? 0} />
            </Link>
          );
        })}

        <Link to="/settings" className={`sidebar-header${accountActive ? ' is-active' : ''}`}>
          {t('sidebar.account')}
        </Link>
        {ACCOUNT_ENTRIES.map(([to, key, icon]) => (
          <Link key={to} to={to} className={`sidebar-row${isActive(pathname, to) ? ' is-active' : ''}`}>
            <Icon name={icon} size={14} />
            <span className="sidebar-label">{t(key)}</span>
          </Link>
        ))}
      </div>
      {terminal ? (
        <button
          type="button"
          className="sidebar-close-row"
          aria-label={t('sidebar.closeSidebar', { shortcut: shortcutLabel('app.toggleSidebar') })}
          onClick={() => layoutStore.setSidebarOpen(false)}
        >
          {t('sidebar.close')} <kbd>{shortcutLabel('app.toggleSidebar')}</kbd>
        </button>
      ) : (
        <div className="user-card">
          <span className="avatar-letter avatar-lg" aria-hidden>
            {(appStore.username ?? user?.username ?? '?').charAt(0).toLocaleUpperCase()}
          </span>
          <div className="user-card-text">
            <bdi className="user-card-name">{appStore.username ?? user?.username}</bdi>
            <span className="user-card-status">
              <span className="presence-dot presence-online" /> {t('common:presence.online')}
            </span>
          </div>
        </div>
      )}
    </nav>
  );
}

export default observer(Sidebar);
