// The MLS and outbox duties of a signed-in session: catching every group up at sign-in,
// flushing the outbox, applying pending commits for each group's first channel, the
// refresh while the delivery service is unreachable, and the sync shortcut's round.
import type { QueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';
import type { Group } from '../groups/model';
import { dsStatusKey } from '../queries';
import { resetIngestPacing } from '../conversation/ingestPacing';
import { identitySettled } from '../shell/identityStart';

export { dsStatusKey };

/** Each group with its first channel (a channel's conversation id is the channel id). */
export const firstChannels = (groups: readonly Group[]) =>
  groups.flatMap((g) => (g.channels[0] ? [{ groupId: g.id, channelId: g.channels[0].id }] : []));

/** The identity of that set, to run the commits again only when it changes. */
export const firstChannelsSignature = (groups: readonly Group[]) =>
  firstChannels(groups).map((f) => `${f.groupId}:${f.channelId}`).join(',');

interface FlushReport {
  delivered?: unknown[];
  failed?: unknown[];
  edits_delivered?: unknown[];
  edits_failed?: unknown[];
}

/** Sends what waits in the outbox; when anything moved, the message pages are read again. */
export async function flushOutbox(queryClient: QueryClient): Promise<void> {
  try {
    const report = (await invoke<FlushReport | null>('flush_outbox')) ?? {};
    const lists = [report.delivered, report.failed, report.edits_delivered, report.edits_failed];
    if (lists.some((l) => Array.isArray(l) && l.length > 0))
      await Promise.all([queryClient.refetchQueries({ queryKey: ['messages'] }), queryClient.refetchQueries({ queryKey: ['last-message'] })]);
  } catch (e) {
    console.warn('[outbox] flush_outbox failed:', e);
  }
}

/** Sign-in: "syncing" while every group catches up, then the outbox goes out. */
export async function signInCatchUp(queryClient: QueryClient, userId: string, setSyncing: (on: boolean) => void): Promise<void> {
  setSyncing(true);
  try {
    // The identity's upkeep (its welcome poll) goes first, as it did when the screen waited for it.
    await identitySettled();
    await invoke('catch_up_all_mls_groups', { userId });
  } catch (e) {
    console.warn('[mls] catch_up_all_mls_groups failed:', e);
  } finally {
    setSyncing(false);
  }
  await flushOutbox(queryClient);
}

const firstChannelCommits = (userId: string, groups: readonly Group[], failure: (groupId: string) => string) =>
  firstChannels(groups).map(({ groupId, channelId }) =>
    invoke('process_pending_commits', { conversationId: channelId, userId }).catch((e) => console.warn(failure(groupId), e)),
  );

/** Pending commits for the first channel of every group; each failure is logged alone. */
export const processFirstChannelCommits = (userId: string, groups: readonly Group[]) =>
  Promise.allSettled(firstChannelCommits(userId, groups, (g) => `[mls] process_pending_commits for group ${g}:`));

/**
 * While offline: forget the ingest pacing, read the groups, conversations and messages
 * again, then ask the delivery service's status anew.
 */
export async function offlineRefresh(queryClient: QueryClient): Promise<void> {
  resetIngestPacing();
  await Promise.allSettled(
    [['groups'], ['dm-conversations'], ['messages'], ['last-message']].map((queryKey) => queryClient.refetchQueries({ queryKey })),
  );
  await queryClient.refetchQueries({ queryKey: dsStatusKey });
}

/**
 * The sync shortcut: welcomes once, pending commits for each group's first channel, and
 * every query read again; failures are logged per command and stop nothing.
 */
export async function syncRound(queryClient: QueryClient, userId: string, groups: readonly Group[]): Promise<void> {
  await Promise.allSettled([
    invoke('poll_mls_welcomes', { userId }).catch((e) => console.warn('[mls] poll_mls_welcomes on sync:', e)),
    ...firstChannelCommits(userId, groups, (g) => `[mls] process_pending_commits on sync for ${g}:`),
    queryClient.refetchQueries(),
  ]);
}
