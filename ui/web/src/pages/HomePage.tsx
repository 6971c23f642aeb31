import { useNavigate, useRouteContext } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { exit } from '../bridge/bridge';
import { Icon } from '../components/Icon';
import { KeyboardMenu, type MenuItem } from '../components/KeyboardMenu';
import { PageFrame } from '../components/PageFrame';
import { useAdminJoinRequestCount, useDmConversations, useGroupsWithChannels, usePendingInvites } from '../queries';
import { appStore } from '../state/appStore';

function HomePage() {
  const { t } = useTranslation('nav');
  const navigate = useNavigate();
  const { onLogout } = useRouteContext({ from: '__root__' });
  const userId = appStore.currentUser?.id;
  const invites = usePendingInvites(userId).data ?? [];
  const dms = useDmConversations(userId).data ?? [];
  const dmUnread = appStore.unreadForDms(dms.map((d) => d.id));
  const groups = useGroupsWithChannels(userId).data ?? [];
  const joinRequests = useAdminJoinRequestCount(userId, groups);
  const items: MenuItem[] = [
    { id: 'groups', label: t('home.groups'), icon: <Icon name="users" />, description: t('home.groupsDescription'), action: () => navigate({ to: '/groups' }) },
    { id: 'dms', label: t('home.dms'), icon: <Icon name="at" />, description: t('home.dmsDescription'), badge: dmUnread, action: () => navigate({ to: '/dms' }) },
    {
      id: 'invites',
      label: t('home.invites'),
      icon: <Icon name="mail" />,
      description:
        invites.length > 0 ? <span className="blink accent">{t('home.invitesPending', { count: invites.length })}</span> : t('home.noInvites'),
      action: () => navigate({ to: '/invites' }),
    },
    { id: 'join', label: t('home.join'), icon: <Icon name="userPlus" />, description: t('home.joinDescription'), action: () => navigate({ to: '/join' }) },
    ...(joinRequests > 0
      ? [
          {
            id: 'join-requests',
            label: t('home.joinRequests'),
            icon: <Icon name="inbox" />,
            description: t('home.invitesPending', { count: joinRequests }),
            action: () => navigate({ to: '/join-requests' }),
          },
        ]
      : []),
    { id: 'sep', label: '', type: 'separator' },
    { id: 'logout', label: t('home.logout'), type: 'system', action: onLogout },
    { id: 'exit', label: t('home.exit'), type: 'system', action: () => void exit(0).catch((e) => console.warn('[App] exit failed', e)) },
  ];
  return (
    <PageFrame title={t('crumbs.home')}>
      <div className="home-hero">
        <div className="home-mark" aria-hidden>
          V
        </div>
        <div>
          <div className="home-greeting">{appStore.username ?? appStore.currentUser?.username}</div>
          <div className="home-sub">{appStore.currentUser?.email}</div>
        </div>
      </div>
      <KeyboardMenu items={items} />
    </PageFrame>
  );
}

export default observer(HomePage);
