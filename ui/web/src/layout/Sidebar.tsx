import { Link, useNavigate, useRouterState } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Avatar, ListAvatar } from '../components/Avatar';
import { Icon } from '../components/Icon';
import { VerificationMark } from '../dms/parts';
import { usePeerVerifications } from '../dms/queries';
import { isGroupAdmin } from '../groups/model';
import { useMutedChannels } from '../groups/queries';
import { displayName, dmPartner, useDmConversations, useDmRequests, useGroupsWithChannels } from '../queries';
import { ChannelTree } from './ChannelTree';
import { appStore } from '../state/appStore';
import { layoutStore } from '../state/layoutStore';
import { shortcutLabel } from './shortcuts';
import { VoicePanel } from '../voice/VoicePanel';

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

/** An unread badge; it bumps when a count arrives after the unread map was first filled. */
const Badge = observer(function Badge({ count }: { count: number }) {
  const previous = useRef(count);
  const [bumped, setBumped] = useState(false);
  useEffect(() => {
    if (appStore.unreadHydrated && count > previous.current) {
      setBumped(true);
      const timer = setTimeout(() => setBumped(false), 400);
      previous.current = count;
      return () => clearTimeout(timer);
    }
    previous.current = count;
  }, [count]);
  if (count <= 0) return null;
  return <span className={`badge${bumped ? ' is-bumped' : ''}`}>{count > 99 ? '99' : count}</span>;
});

/** The group row's "+" for admins: a new channel, or a new category through an inline field. */
function GroupAddMenu({ groupId, groupName, onNewCategory }: { groupId: string; groupName: string; onNewCategory: () => void }) {
  const { t } = useTranslation('nav');
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const close = (e: PointerEvent) => !menu.current?.parentElement?.contains(e.target as Node) && setOpen(false);
    window.addEventListener('pointerdown', close);
    return () => window.removeEventListener('pointerdown', close);
  }, [open]);
  return (
    <span className="sidebar-add">
      <button type="button" className="sidebar-chevron" aria-label={t('sidebar.addTo', { name: groupName })} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Icon name="plus" size={12} />
      </button>
      {open && (
        <div ref={menu} className="sidebar-add-menu" role="menu" onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              appStore.selectGroup(groupId);
              appStore.setNewChannelCategoryId(null);
              void navigate({ to: '/groups/$groupId/channels/new', params: { groupId } });
            }}
          >
            {t('sidebar.newChannel')}
          </button>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onNewCategory();
            }}
          >
            {t('sidebar.newCategory')}
          </button>
        </div>
      )}
    </span>
  );
}

const NO_MUTES: ReadonlySet<string> = new Set();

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
  const requests = useDmRequests(user?.id).data ?? [];
  const verifications = usePeerVerifications(dms.length > 0).data ?? {};
  const accountActive = ACCOUNT_PATHS.some((p) => pathname === p || pathname.startsWith(`${p}/`));
  const [categoryFor, setCategoryFor] = useState<string | null>(null);
  const muted = useMutedChannels(user?.id).data ?? NO_MUTES;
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
                {isGroupAdmin(g) && <GroupAddMenu groupId={g.id} groupName={g.name} onNewCategory={() => {
                      // The field sits in the channel tree, so a collapsed group opens first.
                      if (collapsed) layoutStore.toggleGroupCollapsed(g.id);
                      setCategoryFor(g.id);
                    }} />}
              </div>
              {!collapsed && (
                <ChannelTree
                  group={g}
                  pathname={pathname}
                  muted={muted}
                  newCategoryOpen={categoryFor === g.id}
                  onCloseNewCategory={() => setCategoryFor(null)}
                />
              )}
            </div>
          );
        })}

        <Link to="/dms" className="sidebar-header">
          {t('sidebar.dms')}
          <Badge count={appStore.unreadForDms(dms.map((d) => d.id))} />
        </Link>
        <Link to="/vault" className={`sidebar-row${pathname === '/vault' ? ' is-active' : ''}`}>
          <Icon name="vault" size={14} />
          <span className="sidebar-label">{t('sidebar.vault')}</span>
        </Link>
        {requests.map((r) => {
          // A request waits for an answer: it is listed first, marked, and counts as unread.
          const sender = r.members.find((m) => m.user_id === r.created_by) ?? dmPartner(r, user?.id);
          const name = sender ? displayName(sender) : r.id;
          const to = `/dms/${r.id}`;
          return (
            <Link key={r.id} to={to} className={`sidebar-row sidebar-request${pathname === to ? ' is-active' : ''}`} data-testid="sidebar-dm-request">
              <ListAvatar terminal={terminal} avatarKey={sender?.avatar_url} size={20} letter={name} userId={sender?.user_id ?? null} label={name} />
              <bdi className="sidebar-label">{name}</bdi>
              <span className="badge sidebar-request-mark">{t('sidebar.request')}</span>
              <Badge count={Math.max(1, appStore.unreadCounts[r.id] ?? 0)} />
            </Link>
          );
        })}
        {dms.map((dm) => {
          const partner = dmPartner(dm, user?.id);
          const name = partner ? displayName(partner) : dm.id;
          const to = `/dms/${dm.id}`;
          return (
            <Link key={dm.id} to={to} className={`sidebar-row${pathname === to ? ' is-active' : ''}`}>
              <ListAvatar terminal={terminal} avatarKey={partner?.avatar_url} size={20} letter={name} userId={partner?.user_id ?? null} label={name} />
              <bdi className="sidebar-label">{name}</bdi>
              <VerificationMark mark={partner ? verifications[partner.user_id] : undefined} />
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
        <>
        <div className="user-card">
          <Avatar avatarKey={appStore.userAvatarUrl} size={32} letter={appStore.username ?? user?.username} userId={user?.id ?? null} />
          <div className="user-card-text">
            <bdi className="user-card-name">{appStore.username ?? user?.username}</bdi>
            <span className="user-card-status">
              <span className="presence-dot presence-online" /> {t('common:presence.online')}
            </span>
          </div>
        </div>
        <VoicePanel />
        </>
      )}
    </nav>
  );
}

export default observer(Sidebar);
