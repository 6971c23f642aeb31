// What the interface does with each realtime event: the commands it calls (ingest, welcomes,
// commits), the cached queries it invalidates, the stores it updates and the notifications
// it raises. Everything it reads (user, selection, window activity, cache) is read when the
// event arrives, through the context.
import type { QueryClient } from '@tanstack/react-query';

import { deviceWasRevoked, invoke } from '../bridge/bridge';
import { enrollmentNotice, type NotifyDetails } from '../duties/notify';
import { bumpActivity, timeMillis, type DmChannelRecord } from '../dms/model';
import { dmConversationsKey, dmRequestsKey, joinRequestsKey } from '../dms/queries';
import type { Group } from '../groups/model';
import { aliasesKey, aliasesQuery, groupInvitesKey, membersKey, mutedKey } from '../groups/queries';
import { groupsWithChannelsKey, type DmConversation } from '../queries';
import { appStore } from '../state/appStore';
import { presenceStore } from '../state/presenceStore';
import type { ConversationRef } from '../conversation/cache';
import { ingestConversation, type IngestedRow } from '../conversation/ingestPacing';
import { typingStore } from '../conversation/typingStore';
import { commitTakeIn } from './commitTakeIn';

export type RealtimeEvent = { type?: unknown; [k: string]: unknown };

export interface RealtimeContext {
  queryClient: QueryClient;
  userId(): string | null;
  /** Focused, visible and not idle. */
  windowActive(): boolean;
  selectedChannelId(): string | null;
  selectedConversationId(): string | null;
  voiceChannelId(): string | null;
  /** Channel id to "<group> / #<channel>", direct conversation id to the other person. */
  label(conversationId: string): string | undefined;
  notify(kind: string, details: NotifyDetails): void;
  flushOutbox(): Promise<unknown>;
  offlineRefresh(): Promise<unknown>;
  isOffline(): boolean;
  syncReadCursors(): Promise<unknown>;
  syncVerifications(): Promise<unknown>;
  advanceHistoryTransfer(transferId: string, word: string): void;
  warmUpVoice(roomName: string): void;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

const invalidate = (ctx: RealtimeContext, ...keys: unknown[][]) => {
  for (const queryKey of keys) rereadAfterChange(ctx.queryClient, queryKey);
};

/**
 * Marks the queries under `queryKey` out of date and reads the shown ones again. A query's first
 * read still under way when the change is told keeps its promise through an invalidation, and
 * it may have been answered before the change was made (an event can overtake the answer of a
 * call made before it): such a read is asked again once it has landed.
 */
export function rereadAfterChange(queryClient: QueryClient, queryKey: unknown[]): void {
  const cache = queryClient.getQueryCache();
  const firstReads = new Set(cache.findAll({ queryKey }).filter((q) => q.state.fetchStatus !== 'idle' && q.state.data === undefined));
  void queryClient.invalidateQueries({ queryKey });
  if (firstReads.size === 0) return;
  const unsubscribe = cache.subscribe((event) => {
    if (!firstReads.has(event.query)) return;
    if (event.type !== 'removed' && event.query.state.fetchStatus !== 'idle') return;
    firstReads.delete(event.query);
    if (event.type !== 'removed') void queryClient.invalidateQueries({ queryKey: event.query.queryKey, exact: true });
    if (firstReads.size === 0) unsubscribe();
  });
}

const logged = (label: string) => (e: unknown) => console.warn(label, e);

/** The group that holds a channel, among the cached groups with their channels. */
function groupOfChannel(ctx: RealtimeContext, userId: string, channelId: string): Group | undefined {
  const groups = ctx.queryClient.getQueryData<Group[]>(groupsWithChannelsKey(userId)) ?? [];
  return groups.find((g) => g.channels.some((c) => c.id === channelId));
}

/** A sender's alias in the group of a channel, else the name given; any failure gives the name. */
async function senderName(ctx: RealtimeContext, userId: string, channelId: string | null, senderId: string | null, given: string) {
  if (!channelId || !senderId) return given;
  try {
    const group = groupOfChannel(ctx, userId, channelId);
    if (!group) return given;
    const aliases = await ctx.queryClient.fetchQuery(aliasesQuery(group.id, userId));
    const alias = aliases[senderId];
    return text(alias?.display_name) ?? given;
  } catch {
    return given;
  }
}

const onScreen = (ctx: RealtimeContext, conversationId: string) =>
  ctx.windowActive() && (ctx.selectedChannelId() === conversationId || ctx.selectedConversationId() === conversationId);

async function ingestAndAnnounce(ctx: RealtimeContext, userId: string, target: ConversationRef, announce: boolean) {
  const rows = await ingestConversation(ctx.queryClient, target, userId, 'now');
  if (!announce) return rows;
  const isDm = target.kind === 'dm';
  for (const row of rows) {
    const conversation = text(row.conversation_id);
    if (!conversation || row.sender_id === userId || onScreen(ctx, conversation)) continue;
    const given = text(row.sender_username) ?? 'Someone';
    const name = isDm ? given : await senderName(ctx, userId, conversation, text(row.sender_id), given);
    ctx.notify(isDm ? 'direct_message' : 'channel_message', {
      roomId: conversation,
      senderUsername: name,
      title: ctx.label(conversation) ?? 'New message',
      body: `${name}: New message`,
    });
  }
  return rows;
}

/**
 * Moves a direct conversation in the cached list to its last message's time: the newest of the
 * rows just ingested, else (nothing new came in) the stored last message.
 */
async function reorderDm(ctx: RealtimeContext, userId: string, dmId: string, ingested: IngestedRow[]) {
  try {
    let at = Math.max(0, ...ingested.filter((r) => r.conversation_id === dmId).map((r) => timeMillis(r.sent_at)));
    if (at === 0) {
      const last = await invoke<Array<{ conversation_id?: string; sent_at?: string | number }>>('read_last_messages', { conversationIds: [dmId] });
      const sentAt = Array.isArray(last) ? last.find((m) => m.conversation_id === dmId)?.sent_at : undefined;
      if (sentAt === undefined) return;
      at = timeMillis(sentAt);
    }
    ctx.queryClient.setQueryData<DmChannelRecord[]>(dmConversationsKey(userId), (list) => (Array.isArray(list) ? bumpActivity(list, dmId, at) : list));
  } catch (e) {
    console.warn('[dm] read_last_messages for the DM order failed:', e);
  }
}

function inviteBody(inviter: string | null, group: string | null) {
  if (!inviter) return 'You have been invited to a group';
  return group ? `${inviter} invited you to ${group}` : `${inviter} invited you`;
}

/** What every event's handler reads: the context, the viewer, the event and the conversation it names. */
interface EventScope {
  ctx: RealtimeContext;
  userId: string;
  e: RealtimeEvent;
  channelId: string | null;
  conversationId: string | null;
  target: ConversationRef | null;
}

async function onNewMessage({ ctx, userId, target }: EventScope): Promise<void> {
  if (!target) return;
  const rows = await ingestAndAnnounce(ctx, userId, target, true);
  if (target.kind === 'dm') await reorderDm(ctx, userId, target.conversationId, rows);
}

async function onEditedOrDeletedMessage({ ctx, userId, target }: EventScope): Promise<void> {
  if (target) await ingestAndAnnounce(ctx, userId, target, false);
}

function onDmCreated({ ctx, userId, e, conversationId }: EventScope): void {
  invalidate(ctx, dmConversationsKey(userId), dmRequestsKey(userId));
  void invoke('poll_mls_welcomes', { userId }).catch(logged('[realtime] dm_created: poll_mls_welcomes failed:'));
  if (conversationId)
    void invoke('process_pending_commits', { conversationId, userId }).catch(logged('[realtime] dm_created: process_pending_commits failed:'));
  if (text(e.sender_id) === userId) return;
  const name = text(e.sender_username) ?? 'Someone';
  ctx.notify('dm_request', { roomId: conversationId, senderUsername: name, title: 'New conversation', body: `${name} started a conversation with you` });
}

async function onMembershipChanged({ ctx, userId, e, conversationId }: EventScope): Promise<void> {
  invalidate(ctx, groupsWithChannelsKey(userId), ['groups', 'user', userId]);
  if (conversationId) invalidate(ctx, membersKey(conversationId), ['groups', conversationId, 'channels']);
  else
    void ctx.queryClient.invalidateQueries({
      predicate: (q) => q.queryKey[0] === 'groups' && q.queryKey.length >= 3 && q.queryKey[2] === 'members',
    });
  invalidate(ctx, ['group-invites']);
  await invoke('poll_mls_welcomes', { userId }).catch(logged('[realtime] membership_changed: poll_mls_welcomes failed:'));
  if (conversationId)
    await invoke('process_pending_commits', { conversationId, userId }).catch(logged('[realtime] membership_changed: process_pending_commits failed:'));
  if (e.kind === 'invite') {
    const inviter = text(e.inviter_username);
    ctx.notify('group_invite', {
      roomId: conversationId,
      senderUsername: inviter,
      title: 'New group invite',
      body: inviteBody(inviter, text(e.group_name)),
    });
  }
}

function onMemberRoleChanged({ ctx, userId, e }: EventScope): void {
  const group = text(e.group_id);
  invalidate(ctx, groupsWithChannelsKey(userId));
  if (group) invalidate(ctx, membersKey(group));
}

function onJoinRequestsChanged({ ctx, e }: EventScope): void {
  const group = text(e.group_id);
  if (group) invalidate(ctx, joinRequestsKey(group));
}

async function onRosterChanged({ ctx, userId, conversationId }: EventScope): Promise<void> {
  // The service's notice of an accepted commit (any: an add, a removal, a self-update): a
  // member still at the old epoch can neither read nor hear the others until it takes it in.
  if (!conversationId) return;
  invalidate(ctx, membersKey(conversationId), groupInvitesKey(conversationId));
  await commitTakeIn.request(conversationId, userId);
}

function onVoiceRosterChanged({ ctx, channelId }: EventScope): void {
  invalidate(ctx, ['voice-room-counts'], ['voice-participants', channelId]);
}

function onVoiceJoinedOrLeft({ ctx, userId, e, channelId }: EventScope): void {
  invalidate(ctx, ['voice-room-counts'], ['voice-participants', channelId]);
  const other = text(e.user_id);
  if (other && other !== userId && channelId && channelId === ctx.voiceChannelId())
    ctx.notify(e.type === 'voice_joined' ? 'voice_other_join' : 'voice_other_leave', { roomId: channelId });
}

async function onRealtimeReconnected({ ctx, userId, e }: EventScope): Promise<void> {
  const room = text(e.room_id);
  invalidate(ctx, ['voice-room-counts'], ['voice-participants']);
  if (room) presenceStore.resetRoom(room);
  void ctx.flushOutbox();
  if (ctx.isOffline()) void ctx.offlineRefresh();
  void ctx.syncReadCursors();
  void ctx.syncVerifications();
  await invoke('poll_mls_welcomes', { userId }).catch(logged('[realtime] realtime_reconnected: poll_mls_welcomes failed:'));
  // The inbox room carries notices only: there is no group state or message page behind it.
  if (!room || room.startsWith('inbox-')) return;
  await invoke('process_pending_commits', { conversationId: room, userId }).catch(logged('[realtime] realtime_reconnected: process_pending_commits failed:'));
  invalidate(ctx, ['messages'], ['last-message'], ['receipts', room]);
}

function onReadCursorsChanged({ ctx }: EventScope): void {
  void ctx.syncReadCursors();
}

function onVerificationsChanged({ ctx }: EventScope): void {
  void ctx.syncVerifications();
}

async function onProfileChanged({ ctx, e }: EventScope): Promise<void> {
  const who = text(e.user_id);
  if (who) await invoke('get_user_profile', { userId: who }).catch(logged('[profile] get_user_profile failed:'));
  invalidate(ctx, ['user'], ['messages'], ['last-message'], ['dm-conversations'], ['dmRequests'], ['groups'], ['pins'], ['search']);
}

function onBotsChanged({ ctx }: EventScope): void {
  invalidate(ctx, ['bots'], ['botApps']);
}

function onGroupAliasesChanged({ ctx, e }: EventScope): void {
  const group = text(e.group_id);
  invalidate(ctx, group ? aliasesKey(group) : ['groups', 'aliases']);
}

function onChannelMutesChanged({ ctx, userId }: EventScope): void {
  invalidate(ctx, mutedKey(userId));
}

function onHistoryTransfer({ ctx, e }: EventScope): void {
  const transferId = text(e.transfer_id);
  const what = text(e.event);
  if (what && ['requested', 'declined', 'cancelled', 'completed'].includes(what))
    invalidate(ctx, ['history-transfers', 'pending'], ['history-transfers', 'list']);
  if (transferId && what && what !== 'requested') ctx.advanceHistoryTransfer(transferId, what);
}

function onEnrollmentRequested({ ctx, e }: EventScope): void {
  const requestId = text(e.request_id);
  const newDeviceId = text(e.new_device_id);
  // A request made through a link has its own page on the approving device.
  if (text(e.link_id) || !requestId || !newDeviceId) return;
  ctx.notify('enrollment', enrollmentNotice({ requestId, newDeviceId }));
}

function onCallInvite({ ctx, e }: EventScope): void {
  const callId = text(e.call_id);
  const roomName = text(e.room_name);
  if (!callId || !roomName) return;
  const caller = text(e.caller_username) ?? 'Someone';
  appStore.setIncomingCall({ callId, roomName, callerId: text(e.caller_id) ?? '', callerUsername: caller });
  ctx.warmUpVoice(roomName);
  ctx.notify('incoming_call', { roomId: callId, title: 'Incoming call', body: `@${caller} is calling` });
}

function onCallCanceled({ e }: EventScope): void {
  const callId = text(e.call_id);
  if (!callId) return;
  if (appStore.incomingCall?.callId === callId) appStore.setIncomingCall(null);
  if (appStore.outgoingCall?.callId === callId) appStore.setOutgoingCall(null);
}

function onPresenceChanged({ e }: EventScope): void {
  const who = text(e.user_id);
  const room = text(e.room_id);
  if (who && room) presenceStore.setPresent(who, room, e.present === true, e.active !== false);
}

function onKeyChanged({ ctx, e }: EventScope): void {
  invalidate(ctx, ['safety', 'key-change-notices'], ['safety', 'peer-verifications'], ['safety', 'number', text(e.peer_user_id)]);
}

function onTyping({ userId, e, channelId, conversationId }: EventScope): void {
  const who = text(e.user_id);
  if (!who || who === userId) return;
  const roomKey = channelId ? `channel:${channelId}` : conversationId ? `dm:${conversationId}` : null;
  if (!roomKey) return;
  typingStore.typing(roomKey, who, text(e.username) ?? who, e.is_typing === true, userId);
}

async function onDeviceRevoked({ userId }: EventScope): Promise<void> {
  try {
    const registered = await invoke<boolean>('is_current_device_registered', { userId });
    if (registered === false) {
      console.warn('[realtime] this device was revoked — signing out');
      deviceWasRevoked();
    }
  } catch {
    /* asked again on the next notice or request */
  }
}

async function onMention({ ctx, userId, e, channelId }: EventScope): Promise<void> {
  const sender = text(e.sender_id);
  if (!channelId || sender === userId) return;
  if (ctx.windowActive() && ctx.selectedChannelId() === channelId) return;
  const kind = e.type === 'all_mention' ? 'all_mention' : 'user_mention';
  const name = await senderName(ctx, userId, channelId, sender, text(e.sender_username) ?? 'Someone');
  ctx.notify(kind, {
    roomId: channelId,
    senderUsername: name,
    title: ctx.label(channelId) ?? 'New mention',
    body: kind === 'all_mention' ? `${name} mentioned @all` : `${name} mentioned you`,
  });
}

/** The handler of each kind of event; a kind not named here changes nothing. */
const EVENT_HANDLERS: Record<string, (scope: EventScope) => Promise<void> | void> = {
  new_message: onNewMessage,
  edited_message: onEditedOrDeletedMessage,
  deleted_message: onEditedOrDeletedMessage,
  dm_created: onDmCreated,
  membership_changed: onMembershipChanged,
  member_role_changed: onMemberRoleChanged,
  join_requests_changed: onJoinRequestsChanged,
  roster_changed: onRosterChanged,
  voice_roster_changed: onVoiceRosterChanged,
  voice_joined: onVoiceJoinedOrLeft,
  voice_left: onVoiceJoinedOrLeft,
  realtime_reconnected: onRealtimeReconnected,
  read_cursors_changed: onReadCursorsChanged,
  verifications_changed: onVerificationsChanged,
  profile_changed: onProfileChanged,
  bots_changed: onBotsChanged,
  group_aliases_changed: onGroupAliasesChanged,
  channel_mutes_changed: onChannelMutesChanged,
  history_transfer: onHistoryTransfer,
  enrollment_requested: onEnrollmentRequested,
  call_invite: onCallInvite,
  call_canceled: onCallCanceled,
  presence_changed: onPresenceChanged,
  key_changed: onKeyChanged,
  typing: onTyping,
  device_revoked: onDeviceRevoked,
  all_mention: onMention,
  user_mention: onMention,
};

/** Reacts to one event; every failure is logged and none escapes. */
export async function handleRealtimeEvent(ctx: RealtimeContext, event: RealtimeEvent): Promise<void> {
  const userId = ctx.userId();
  if (!userId || !event || typeof event !== 'object') return;
  const e = event;
  const channelId = text(e.channel_id);
  const conversationId = text(e.conversation_id);
  const target: ConversationRef | null = channelId ? { kind: 'channel', channelId } : conversationId ? { kind: 'dm', conversationId } : null;
  const handler = typeof e.type === 'string' && Object.hasOwn(EVENT_HANDLERS, e.type) ? EVENT_HANDLERS[e.type] : undefined;
  await handler?.({ ctx, userId, e, channelId, conversationId, target });
}

/** Channel id to "<group> / #<channel>", direct conversation id to the other person's identifier. */
export function conversationLabels(groups: Group[], dms: DmConversation[], userId: string | null): Map<string, string> {
  const labels = new Map<string, string>();
  for (const g of groups) for (const c of g.channels) labels.set(c.id, `${g.name} / #${c.name}`);
  for (const dm of dms) {
    const other = dm.members.find((m) => m.user_id !== userId);
    if (other) labels.set(dm.id, other.username || other.user_id);
  }
  return labels;
}
