// The breadcrumb trail for a path: "Home", then entries by path.
export interface Crumb {
  label: string;
  to: string;
}

export interface CrumbLookups {
  t: (key: string) => string;
  groupName: (id: string) => string | undefined;
  channelName: (groupId: string, channelId: string) => string | undefined;
  dmName: (id: string) => string | undefined;
}

const ACCOUNT_PAGES: Record<string, string> = {
  '/preferences': 'crumbs.preferences',
  '/preferences/language': 'crumbs.language',
  '/voice-settings': 'crumbs.voiceSettings',
  '/user': 'crumbs.profile',
  '/security': 'crumbs.security',
  '/security/events': 'crumbs.securityEvents',
  '/security/copy-history': 'crumbs.copyHistory',
  '/security/change-pin': 'crumbs.changePin',
  '/security/link-device': 'crumbs.linkDevice',
  '/diagnostics': 'crumbs.diagnostics',
  '/open-source': 'crumbs.openSource',
  '/shortcuts': 'crumbs.shortcuts',
  '/update': 'crumbs.update',
};

const GROUP_SUBPAGES: Record<string, string> = {
  bots: 'crumbs.bots',
  discord: 'crumbs.discord',
  'discord-claims': 'crumbs.discordClaims',
  'join-requests': 'crumbs.joinRequests',
  invite: 'crumbs.inviteMember',
  leave: 'crumbs.leaveGroup',
  members: 'crumbs.members',
  rename: 'crumbs.rename',
  emoji: 'crumbs.emoji',
};

export function breadcrumbsFor(path: string, look: CrumbLookups): Crumb[] {
  const { t } = look;
  const crumbs: Crumb[] = [{ label: t('crumbs.home'), to: '/' }];
  const parts = path.split('/').filter(Boolean);
  const add = (key: string, to: string) => crumbs.push({ label: t(key), to });
  const addText = (label: string, to: string) => crumbs.push({ label, to });
  const [first, second, third, fourth, fifth] = parts;
  if (first === 'groups') {
    add('crumbs.groups', '/groups');
    if (!second) return crumbs;
    if (second === 'new') add('crumbs.createGroup', path);
    else if (second === 'search') add('crumbs.findGroup', path);
    else if (second === 'import') add('crumbs.import', path);
    else {
      const base = `/groups/${second}`;
      addText(look.groupName(second) ?? second, base);
      if (third === 'channels' && fourth === 'new') add('crumbs.newChannel', path);
      else if (third === 'channels' && fourth) {
        addText(`#${look.channelName(second, fourth) ?? fourth}`, `${base}/channels/${fourth}`);
        if (fifth === 'rename') add('crumbs.rename', path);
      } else if (third === 'voice' && fourth) addText(look.channelName(second, fourth) ?? t('crumbs.voice'), path);
      else if (third === 'bots') {
        add('crumbs.bots', `${base}/bots`);
        if (fourth === 'new') add('crumbs.addBot', path);
        else if (fourth) {
          add('crumbs.bot', `${base}/bots/${fourth}`);
          if (fifth === 'add-host') add('crumbs.addHost', path);
          if (fifth === 'delete') add('crumbs.deleteBot', path);
        }
      } else if (third === 'members') {
        add('crumbs.members', `${base}/members`);
        if (parts[4] === 'kick') add('crumbs.removeMember', path);
      } else if (third && GROUP_SUBPAGES[third]) add(GROUP_SUBPAGES[third], path);
    }
    return crumbs;
  }
  if (first === 'dms') {
    add('crumbs.dms', '/dms');
    if (second === 'new') add('crumbs.newMessage', path);
    else if (second === 'requests') add('crumbs.requests', path);
    else if (second === 'blocked') add('crumbs.blockedUsers', path);
    else if (second) {
      addText(`@${look.dmName(second) ?? second}`, `/dms/${second}`);
      if (third === 'settings') add('crumbs.conversationSettings', path);
    }
    return crumbs;
  }
  if (path === '/settings' || ACCOUNT_PAGES[path] || path.startsWith('/security/history-transfer/') || path.startsWith('/open-source/')) {
    add('crumbs.account', '/settings');
    if (path.startsWith('/preferences/')) add('crumbs.preferences', '/preferences');
    if (path.startsWith('/security/') && path !== '/security/events' && path !== '/security/copy-history')
      add('crumbs.security', '/security');
    if (ACCOUNT_PAGES[path]) add(ACCOUNT_PAGES[path], path);
    if (path.startsWith('/security/history-transfer/')) add('crumbs.historyRequest', path);
    if (path.startsWith('/open-source/')) {
      add('crumbs.openSource', '/open-source');
      addText(decodeURIComponent(second ?? ''), path);
    }
    return crumbs;
  }
  const simple: Record<string, string> = {
    invites: 'crumbs.invites',
    join: 'crumbs.joinGroup',
    invite: 'crumbs.joinGroup',
    'join-requests': 'crumbs.joinRequests',
    search: 'crumbs.search',
    saved: 'crumbs.saved',
    vault: 'crumbs.vault',
    arcade: 'crumbs.arcade',
    report: 'crumbs.report',
    call: 'crumbs.call',
    'incoming-call': 'crumbs.incomingCall',
    terminal: 'crumbs.terminal',
    user: 'crumbs.profile',
  };
  if (first && simple[first]) add(simple[first], path);
  return crumbs;
}
