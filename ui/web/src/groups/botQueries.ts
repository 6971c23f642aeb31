// The bot pages' reads and what is read again after a change. "bots_changed" from the program
// re-reads everything under ["bots"] and ["botApps"] (the realtime handler).
import { useQuery, type QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import type { AppCommandEntry } from '../conversation/composer/rules';
import { count, records, text, textOrNull, texts, toAppView, toManifest, type AppView, type Manifest } from './botAccess';
import { membersKey } from './queries';

export interface BotRow {
  userId: string;
  displayName: string;
  username: string;
  hostCount: number;
}

export interface BotHost {
  deviceId: string;
  name: string;
  platform: string | null;
  lastSeenAt: string | null;
  createdAt: string | number;
}

export interface BotDetail {
  displayName: string;
  username: string;
  hosts: BotHost[];
}

export interface GroupApp {
  botUserId: string;
  development: boolean;
  cannotSendOutside: boolean;
  manifest: Manifest;
}

export const groupBotsKey = (groupId: string) => ['bots', 'group', groupId];
export const botKey = (botId: string) => ['bots', 'bot', botId];
export const botAppKey = (groupId: string, botId: string) => ['botApps', 'app', groupId, botId];
export const groupAppsKey = (groupId: string) => ['botApps', 'group', groupId];
export const groupCommandsKey = (groupId: string) => ['botApps', 'commands', groupId];

export function useGroupBots(groupId: string, enabled = true) {
  return useQuery({
    queryKey: groupBotsKey(groupId),
    enabled: enabled && !!groupId,
    staleTime: 30_000,
    queryFn: async () =>
      records(await invoke('list_group_bots', { groupId })).map(
        (b): BotRow => ({ userId: text(b.userId), displayName: text(b.displayName), username: text(b.username), hostCount: count(b.hostCount) }),
      ),
  });
}

export function useBot(botId: string, enabled = true) {
  return useQuery({
    queryKey: botKey(botId),
    enabled: enabled && !!botId,
    staleTime: 30_000,
    queryFn: async (): Promise<BotDetail> => {
      const b = (await invoke<Record<string, unknown>>('get_bot', { botUserId: botId })) ?? {};
      return {
        displayName: text(b.displayName),
        username: text(b.username),
        hosts: records(b.hosts).map((h) => ({
          deviceId: text(h.deviceId),
          name: text(h.name),
          platform: textOrNull(h.platform),
          lastSeenAt: textOrNull(h.lastSeenAt),
          createdAt: typeof h.createdAt === 'number' ? h.createdAt : text(h.createdAt),
        })),
      };
    },
  });
}

/** A bot's App view in its group, cached for the bot pages and the members panel alike. */
export const botAppQuery = (groupId: string, botId: string) => ({
  queryKey: botAppKey(groupId, botId),
  staleTime: 30_000,
  queryFn: async (): Promise<AppView> => toAppView(await invoke('get_bot_app', { groupId, botUserId: botId })),
});

export function useBotApp(groupId: string, botId: string, enabled = true) {
  return useQuery({ ...botAppQuery(groupId, botId), enabled: enabled && !!groupId && !!botId });
}

/** The group's verified Apps; a group the program cannot list them for has none here. */
export function useGroupApps(groupId: string, enabled = true) {
  return useQuery({
    queryKey: groupAppsKey(groupId),
    enabled: enabled && !!groupId,
    staleTime: 60_000,
    retry: false,
    queryFn: async () =>
      records(await invoke('list_group_apps', { groupId })).map(
        (a): GroupApp => ({ botUserId: text(a.botUserId), development: a.development === true, cannotSendOutside: a.cannotSendOutside === true, manifest: toManifest(a.manifest) }),
      ),
  });
}

export function useGroupCommands(groupId: string, enabled = true) {
  return useQuery({
    queryKey: groupCommandsKey(groupId),
    enabled: enabled && !!groupId,
    staleTime: 60_000,
    retry: false,
    queryFn: async () =>
      records(await invoke('list_group_commands', { groupId })).map(
        (c): AppCommandEntry => ({
          botUserId: text(c.botUserId),
          botUsername: text(c.botUsername),
          appName: text(c.appName),
          command: text(c.command),
          description: text(c.description),
          request: c.request === true,
          channels: texts(c.channels),
          needsTarget: c.needsTarget === true,
        }),
      ),
  });
}

/** After a bot was created, got or lost a host, or was deleted: every bot read and the members. */
export function rereadBots(qc: QueryClient, groupId: string, deletedBotId?: string) {
  if (deletedBotId) {
    qc.removeQueries({ queryKey: botKey(deletedBotId) });
    qc.removeQueries({ queryKey: botAppKey(groupId, deletedBotId) });
  }
  void qc.invalidateQueries({ queryKey: ['bots'] });
  void qc.invalidateQueries({ queryKey: ['botApps'] });
  void qc.invalidateQueries({ queryKey: membersKey(groupId) });
}

/** After an approval: its answer is the App view; the group's Apps and commands are read again. */
export function settleApproval(qc: QueryClient, groupId: string, botId: string, view: unknown) {
  qc.setQueryData(botAppKey(groupId, botId), toAppView(view));
  void qc.invalidateQueries({ queryKey: groupAppsKey(groupId) });
  void qc.invalidateQueries({ queryKey: groupCommandsKey(groupId) });
}
