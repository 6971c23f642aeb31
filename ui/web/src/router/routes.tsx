// The route table of the ready interface: 63 pages under the main layout. The router keeps
// its history in memory, starts at "/" and never changes the document's address.
import {
  createMemoryHistory,
  createRootRouteWithContext,
  createRoute,
  createRouter,
  Navigate,
  type AnyRoute,
} from '@tanstack/react-router';
import { lazy, Suspense, type ComponentType } from 'react';
import { useTranslation } from 'react-i18next';

import { claimSearch } from '../groups/discordModel';
import MainLayout from '../layout/MainLayout';
import HomePage from '../pages/HomePage';
import { navHistory } from '../state/navHistory';

// The gate draws the router from this chunk, so the router's code is fetched with the pages.
export { RouterProvider } from '@tanstack/react-router';

export interface RouterContext {
  onLogout: () => void;
  onLock: () => void;
  onDeleteAccount: () => void;
}

export interface RootSearch {
  thread?: string;
  pins?: '1';
  safety?: string;
  message?: string;
  q?: string;
  // The Discord claims page's: the conversation to claim in and the Discord author asked about.
  channel?: string;
  author?: string;
}

const nonEmpty = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);

export function validateRootSearch(search: Record<string, unknown>): RootSearch {
  const out: RootSearch = {};
  for (const key of ['thread', 'safety', 'message', 'q'] as const) {
    const v = nonEmpty(search[key]);
    if (v) out[key] = v;
  }
  if (search.pins === '1' || search.pins === 1) out.pins = '1';
  return { ...out, ...claimSearch(search) };
}

const MODULE_LOAD_FAILURES = [
  'Failed to fetch dynamically imported module',
  'error loading dynamically imported module',
  'Importing a module script failed',
];
const RELOADED_KEY = 'venlox:lazy-reloaded';

/** A page in its own chunk. A chunk that fails to load reloads the document once per failure text. */
function lazyPage(loader: () => Promise<{ default: ComponentType<{ title: string }> }>) {
  return lazy(async () => {
    try {
      return await loader();
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      if (MODULE_LOAD_FAILURES.some((m) => message.startsWith(m))) {
        let seen: string[] = [];
        try {
          seen = JSON.parse(sessionStorage.getItem(RELOADED_KEY) ?? '[]');
        } catch {
          seen = [];
        }
        if (!seen.includes(message)) {
          sessionStorage.setItem(RELOADED_KEY, JSON.stringify([...seen, message]));
          window.location.reload();
          return new Promise<never>(() => {});
        }
      }
      throw e;
    }
  });
}

type GroupPagesModule = typeof import('../pages/lazy/GroupPages');
type ChannelPagesModule = typeof import('../pages/lazy/ChannelPages');
type DmPagesModule = typeof import('../pages/lazy/DmPages');
type InvitePagesModule = typeof import('../pages/lazy/InvitePages');
type PeoplePagesModule = typeof import('../pages/lazy/PeoplePages');
type BotPagesModule = typeof import('../pages/lazy/BotPages');
type DiscordPagesModule = typeof import('../pages/lazy/DiscordPages');
const groupPage = (name: keyof GroupPagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/GroupPages').then((m) => ({ default: m[name] })));
const channelPage = (name: keyof ChannelPagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/ChannelPages').then((m) => ({ default: m[name] })));
const dmPage = (name: keyof DmPagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/DmPages').then((m) => ({ default: m[name] })));
const peoplePage = (name: keyof PeoplePagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/PeoplePages').then((m) => ({ default: m[name] })));
const botPage = (name: keyof BotPagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/BotPages').then((m) => ({ default: m[name] })));
const discordPage = (name: keyof DiscordPagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/DiscordPages').then((m) => ({ default: m[name] })));
const invitePage = (name: keyof InvitePagesModule & `${string}Page`) =>
  lazyPage(() => import('../pages/lazy/InvitePages').then((m) => ({ default: m[name] })));

const LAZY = {
  GroupsListPage: groupPage('GroupsListPage'),
  CreateGroupPage: groupPage('CreateGroupPage'),
  FindGroupPage: groupPage('FindGroupPage'),
  GroupPage: groupPage('GroupPage'),
  RenameGroupPage: groupPage('RenameGroupPage'),
  LeaveGroupPage: groupPage('LeaveGroupPage'),
  MembersPage: groupPage('MembersPage'),
  KickPage: groupPage('KickPage'),
  ResetAliasPage: groupPage('ResetAliasPage'),
  BotListPage: botPage('BotListPage'),
  AddBotPage: botPage('AddBotPage'),
  BotPage: botPage('BotPage'),
  AddHostPage: botPage('AddHostPage'),
  DeleteBotPage: botPage('DeleteBotPage'),
  DiscordBridgePage: discordPage('DiscordBridgePage'),
  DiscordClaimsPage: discordPage('DiscordClaimsPage'),
  ChannelPage: channelPage('ChannelPage'),
  NewChannelPage: channelPage('NewChannelPage'),
  RenameChannelPage: channelPage('RenameChannelPage'),
  DmListPage: dmPage('DmListPage'),
  NewMessagePage: dmPage('NewMessagePage'),
  RequestsPage: dmPage('RequestsPage'),
  BlockedPage: dmPage('BlockedPage'),
  DmConversationPage: dmPage('DmConversationPage'),
  DmSettingsPage: dmPage('DmSettingsPage'),
  InvitesPage: invitePage('InvitesPage'),
  JoinPage: invitePage('JoinPage'),
  InviteMemberPage: invitePage('InviteMemberPage'),
  GroupJoinRequestsPage: invitePage('GroupJoinRequestsPage'),
  AllJoinRequestsPage: invitePage('AllJoinRequestsPage'),
  VoiceChannel: lazyPage(() => import('../pages/lazy/VoiceChannel')),
  PreferencesPage: lazyPage(() => import('../pages/lazy/PreferencesPage')),
  LanguagePage: lazyPage(() => import('../pages/lazy/LanguagePage')),
  VoiceSettingsPage: lazyPage(() => import('../pages/lazy/VoiceSettingsPage')),
  SecurityPage: lazyPage(() => import('../pages/lazy/SecurityPage')),
  OwnProfilePage: lazyPage(() => import('../pages/lazy/OwnProfilePage')),
  SecurityEventsPage: lazyPage(() => import('../pages/lazy/SecurityEventsPage')),
  ChangePinPage: lazyPage(() => import('../pages/lazy/ChangePinPage')),
  ReportPage: lazyPage(() => import('../pages/lazy/ReportPage')),
  LinkDevicePage: lazyPage(() => import('../pages/lazy/LinkDevicePage')),
  CopyHistoryPage: lazyPage(() => import('../pages/lazy/CopyHistoryPage')),
  HistoryTransferApprovalPage: lazyPage(() => import('../pages/lazy/HistoryTransferApprovalPage')),
  AccountHubPage: peoplePage('AccountHubPage'),
  UserProfilePage: peoplePage('UserProfilePage'),
  AliasPage: peoplePage('AliasPage'),
  DiagnosticsPage: lazyPage(() => import('../pages/lazy/DiagnosticsPage')),
  OpenSourcePage: lazyPage(() => import('../pages/lazy/OpenSourcePage')),
  OpenSourceLicensePage: lazyPage(() => import('../pages/lazy/OpenSourceLicensePage')),
  KeyboardShortcutsPage: lazyPage(() => import('../pages/lazy/KeyboardShortcutsPage')),
  UpdatePage: lazyPage(() => import('../pages/lazy/UpdatePage')),
  Call: lazyPage(() => import('../pages/lazy/Call')),
  IncomingCallPage: lazyPage(() => import('../pages/lazy/IncomingCallPage')),
  Vault: lazyPage(() => import('../pages/lazy/Vault')),
  SavedPage: lazyPage(() => import('../pages/lazy/SavedPage')),
  ArcadePage: lazyPage(() => import('../pages/lazy/ArcadePage')),
  GroupEmojiPage: lazyPage(() => import('../pages/lazy/EmojiPage')),
  SearchPage: lazyPage(() => import('../pages/lazy/SearchPage')),
  ImportPage: lazyPage(() => import('../pages/lazy/ImportPage')),
};

/** The call, incoming-call and voice pages are fetched once the interface is idle. */
export function preloadCallPages() {
  const load = () => {
    void import('../pages/lazy/Call');
    void import('../pages/lazy/IncomingCallPage');
    void import('../pages/lazy/VoiceChannel');
  };
  if ('requestIdleCallback' in window) window.requestIdleCallback(load, { timeout: 5000 });
  else setTimeout(load, 2000);
}

// Every page has its code; "/terminal" alone draws nothing in the page column (the layout shows
// the terminal there).
type PageSpec = [path: string, titleKey: string, lazyName: keyof typeof LAZY] | [path: '/terminal', titleKey: string];

// Every page of the interface, in the order of the route table.
export const PAGES: PageSpec[] = [
  ['/groups', 'crumbs.groups', 'GroupsListPage'],
  ['/groups/new', 'crumbs.createGroup', 'CreateGroupPage'],
  ['/groups/search', 'crumbs.findGroup', 'FindGroupPage'],
  ['/groups/import', 'crumbs.import', 'ImportPage'],
  ['/groups/$groupId', 'crumbs.groups', 'GroupPage'],
  ['/groups/$groupId/channels/$channelId', 'crumbs.groups', 'ChannelPage'],
  ['/groups/$groupId/channels/new', 'crumbs.newChannel', 'NewChannelPage'],
  ['/groups/$groupId/channels/$channelId/rename', 'crumbs.rename', 'RenameChannelPage'],
  ['/groups/$groupId/rename', 'crumbs.rename', 'RenameGroupPage'],
  ['/groups/$groupId/emoji', 'crumbs.emoji', 'GroupEmojiPage'],
  ['/groups/$groupId/members', 'crumbs.members', 'MembersPage'],
  ['/groups/$groupId/members/$userId/kick', 'crumbs.removeMember', 'KickPage'],
  ['/groups/$groupId/members/$userId/reset-alias', 'crumbs.resetAlias', 'ResetAliasPage'],
  ['/groups/$groupId/members/$userId', 'crumbs.profile', 'UserProfilePage'],
  ['/groups/$groupId/bots', 'crumbs.bots', 'BotListPage'],
  ['/groups/$groupId/bots/new', 'crumbs.addBot', 'AddBotPage'],
  ['/groups/$groupId/bots/$botId', 'crumbs.bot', 'BotPage'],
  ['/groups/$groupId/bots/$botId/add-host', 'crumbs.addHost', 'AddHostPage'],
  ['/groups/$groupId/bots/$botId/delete', 'crumbs.deleteBot', 'DeleteBotPage'],
  ['/groups/$groupId/discord', 'crumbs.discord', 'DiscordBridgePage'],
  ['/groups/$groupId/discord-claims', 'crumbs.discordClaims', 'DiscordClaimsPage'],
  ['/groups/$groupId/join-requests', 'crumbs.joinRequests', 'GroupJoinRequestsPage'],
  ['/groups/$groupId/invite', 'crumbs.inviteMember', 'InviteMemberPage'],
  ['/groups/$groupId/leave', 'crumbs.leaveGroup', 'LeaveGroupPage'],
  ['/groups/$groupId/voice/$channelId', 'crumbs.voice', 'VoiceChannel'],
  ['/dms', 'crumbs.dms', 'DmListPage'],
  ['/dms/new', 'crumbs.newMessage', 'NewMessagePage'],
  ['/dms/requests', 'crumbs.requests', 'RequestsPage'],
  ['/dms/blocked', 'crumbs.blockedUsers', 'BlockedPage'],
  ['/dms/$conversationId', 'crumbs.dms', 'DmConversationPage'],
  ['/dms/$conversationId/settings', 'crumbs.conversationSettings', 'DmSettingsPage'],
  ['/preferences', 'crumbs.preferences', 'PreferencesPage'],
  ['/preferences/language', 'crumbs.language', 'LanguagePage'],
  ['/voice-settings', 'crumbs.voiceSettings', 'VoiceSettingsPage'],
  ['/settings', 'crumbs.account', 'AccountHubPage'],
  ['/user', 'crumbs.profile', 'OwnProfilePage'],
  ['/user/$userId', 'crumbs.profile', 'UserProfilePage'],
  ['/user/aliases/$groupId', 'crumbs.alias', 'AliasPage'],
  ['/security', 'crumbs.security', 'SecurityPage'],
  ['/security/events', 'crumbs.securityEvents', 'SecurityEventsPage'],
  ['/security/change-pin', 'crumbs.changePin', 'ChangePinPage'],
  ['/report/$userId', 'crumbs.report', 'ReportPage'],
  ['/report/$userId/$conversationId/$messageId', 'crumbs.report', 'ReportPage'],
  ['/security/link-device', 'crumbs.linkDevice', 'LinkDevicePage'],
  ['/security/copy-history', 'crumbs.copyHistory', 'CopyHistoryPage'],
  ['/security/history-transfer/$transferId', 'crumbs.historyRequest', 'HistoryTransferApprovalPage'],
  ['/invites', 'crumbs.invites', 'InvitesPage'],
  ['/join', 'crumbs.joinGroup', 'JoinPage'],
  ['/invite/$token', 'crumbs.joinGroup', 'JoinPage'],
  ['/join-requests', 'crumbs.joinRequests', 'AllJoinRequestsPage'],
  ['/search', 'crumbs.search', 'SearchPage'],
  ['/diagnostics', 'crumbs.diagnostics', 'DiagnosticsPage'],
  ['/open-source', 'crumbs.openSource', 'OpenSourcePage'],
  ['/open-source/$packageId', 'crumbs.openSource', 'OpenSourceLicensePage'],
  ['/shortcuts', 'crumbs.shortcuts', 'KeyboardShortcutsPage'],
  ['/update', 'crumbs.update', 'UpdatePage'],
  ['/call/$callId', 'crumbs.call', 'Call'],
  ['/incoming-call/$callId', 'crumbs.incomingCall', 'IncomingCallPage'],
  ['/saved', 'crumbs.saved', 'SavedPage'],
  ['/vault', 'crumbs.vault', 'Vault'],
  ['/arcade', 'crumbs.arcade', 'ArcadePage'],
  ['/terminal', 'crumbs.terminal'],
];

function pageComponent(titleKey: string, lazyName: keyof typeof LAZY) {
  function Page() {
    const { t } = useTranslation('nav');
    const title = t(titleKey);
    const Lazy = LAZY[lazyName];
    return (
      <Suspense fallback={<div className="page-loading">{t('common:loading')}</div>}>
        <Lazy title={title} />
      </Suspense>
    );
  }
  return Page;
}

const Empty = () => null;

export function createAppRouter(context: RouterContext) {
  const rootRoute = createRootRouteWithContext<RouterContext>()({
    component: MainLayout,
    validateSearch: validateRootSearch,
    // An address the interface does not know leads back home.
    notFoundComponent: () => <Navigate to="/" replace />,
  });
  const children: AnyRoute[] = [
    createRoute({ getParentRoute: () => rootRoute, path: '/', component: HomePage }),
    ...PAGES.map(([path, titleKey, lazyName]) =>
      createRoute({
        getParentRoute: () => rootRoute,
        path,
        component: lazyName ? pageComponent(titleKey, lazyName) : Empty,
      }),
    ),
  ];
  const history = createMemoryHistory({ initialEntries: ['/'] });
  const router = createRouter({
    routeTree: rootRoute.addChildren(children),
    history,
    context,
    defaultNotFoundComponent: () => <Navigate to="/" replace />,
  });
  navHistory.index = 0;
  navHistory.maxIndex = 0;
  navHistory.go = (delta) => history.go(delta);
  history.subscribe(({ location, action }) => {
    const kind = action.type === 'PUSH' ? 'push' : action.type === 'REPLACE' ? 'replace' : action.type === 'BACK' ? 'back' : action.type === 'FORWARD' ? 'forward' : 'pop';
    navHistory.record(kind, location.pathname, (location.state as { __TSR_index?: unknown })?.__TSR_index);
  });
  return router;
}

export type AppRouter = ReturnType<typeof createAppRouter>;
