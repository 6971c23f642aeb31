import { makeAutoObservable } from 'mobx';

import { LOCAL_CAMERA_PREVIEW_KEY, LOCAL_PREVIEW_KEY, type CameraRemote, type CameraState, type ShareAudio, type ShareState } from '../video/videoModel';
import { presenceStore } from './presenceStore';

export interface User {
  id: string;
  email: string;
  username: string;
  created_at: number;
  updated_at: number;
}

export interface Group {
  id: string;
  name: string;
  slug?: string | null;
  role?: string | null;
}

export interface ChannelInfo {
  id: string;
  group_id?: string;
  name: string;
  slug?: string | null;
  kind?: string;
  category_id?: string | null;
}

export interface StatusBarAlert {
  senderUsername: string;
  roomId: string;
  readable: boolean;
  /** An invite's alert names a group, not a conversation; its click opens the invites page. */
  kind?: 'dm' | 'invite';
}

/** Where a click on the status-bar alert leads. */
export const alertTarget = (alert: StatusBarAlert) => (alert.kind === 'invite' ? '/invites' : `/dms/${alert.roomId}`);

/** The alert is done with once the page it leads to (or any page of its room) is open. */
export const alertSeenAt = (alert: StatusBarAlert, pathname: string) =>
  alert.kind === 'invite' ? pathname === '/invites' : pathname.includes(alert.roomId);

export type JoinedVoiceState = { kind: 'joined'; channelId: string; share: ShareState; camera: CameraState; [k: string]: unknown };

export type VoiceState = { kind: 'idle' } | { kind: 'joining' | 'leaving'; channelId: string; [k: string]: unknown } | JoinedVoiceState;

export interface ClientPolicyStatus {
  blocked: boolean;
  source?: string;
  version?: string;
  minimum?: string;
  message?: string | null;
}

/** Interface state shared by every page. Program data lives in the query cache. */
export class AppStore {
  currentUser: User | null = null;
  username: string | null = null;
  userAvatarUrl: string | null = null;
  selectedGroupId: string | null = null;
  selectedChannelId: string | null = null;
  newChannelCategoryId: string | null = null;
  selectedConversationId: string | null = null;
  groups: Group[] = [];
  channels: Record<string, ChannelInfo[]> = {};
  messageQueue: Array<{ id: string; [k: string]: unknown }> = [];
  replyToMessageId: string | null = null;
  showThreadId: string | null = null;
  isLoading = false;
  error: string | null = null;
  unreadCounts: Record<string, number> = {};
  unreadHydrated = false;
  /** The direct-message requests waiting for an answer: each counts as unread until answered. */
  dmRequestIds: string[] = [];
  voiceState: VoiceState = { kind: 'idle' };
  statusBarAlert: StatusBarAlert | null = null;
  voiceError: string | null = null;
  voiceParticipants: unknown[] = [];
  /** The cameras of the others in the voice session, by voice identity. */
  cameraRemotes: Record<string, CameraRemote> = {};
  viewingScreenShareTrackKey: string | null = null;
  /** A share sound event that came while the share was still starting. */
  bufferedShareAudio: ShareAudio | null = null;
  pendingEnrollmentApproval: { requestId: string; newDeviceId: string } | null = null;
  updateRequired = false;
  clientBlocked: ClientPolicyStatus | null = null;
  availableUpdateVersion: string | null = null;
  pendingDeleteChannelId: string | null = null;
  incomingCall: { callId: string; roomName: string; callerId: string; callerUsername: string } | null = null;
  outgoingCall: { callId: string; calleeId: string; [k: string]: unknown } | null = null;

  constructor() {
    makeAutoObservable(this);
  }

  get totalUnread() {
    return Object.values(this.unreadCounts).reduce((a, b) => a + b, 0) + this.requestsWithoutCount;
  }

  unreadFor(ids: string[]) {
    return ids.reduce((sum, id) => sum + (this.unreadCounts[id] ?? 0), 0);
  }

  /** Unread messages of these conversations, with every waiting request counted at least once. */
  unreadForDms(ids: string[]) {
    return this.unreadFor([...ids, ...this.dmRequestIds.filter((id) => !ids.includes(id))]) + this.requestsWithoutCount;
  }

  /** Requests no unread count covers yet (one just arrived): one each. */
  get requestsWithoutCount() {
    return this.dmRequestIds.filter((id) => !(this.unreadCounts[id] > 0)).length;
  }

  setDmRequestIds(ids: string[]) {
    if (ids.length === this.dmRequestIds.length && ids.every((id, i) => id === this.dmRequestIds[i])) return;
    this.dmRequestIds = ids;
  }

  get chatGroupId() {
    return this.selectedChannelId ? this.selectedGroupId : null;
  }

  setCurrentUser(user: User | null) {
    this.currentUser = user;
    presenceStore.setSelf(user?.id ?? null);
  }

  setUsername(name: string | null) {
    this.username = name;
    if (this.currentUser && name) this.currentUser.username = name;
  }

  setUserAvatarUrl(url: string | null) {
    this.userAvatarUrl = url;
  }

  selectGroup(id: string | null) {
    this.selectedGroupId = id;
    this.selectedChannelId = null;
  }

  selectChannel(id: string | null) {
    this.selectedChannelId = id;
    if (id) this.selectedConversationId = null;
  }

  selectConversation(id: string | null) {
    this.selectedConversationId = id;
    if (id) this.selectedChannelId = null;
  }

  setViewingScreenShareTrackKey(key: string | null) {
    this.viewingScreenShareTrackKey = key;
  }

  setPendingDeleteChannelId(id: string | null) {
    this.pendingDeleteChannelId = id;
  }

  setNewChannelCategoryId(id: string | null) {
    this.newChannelCategoryId = id;
  }

  setGroups(groups: Group[]) {
    this.groups = groups;
  }

  /** The groups of the listing with their channels, as the listing query last gave them. */
  setGroupsWithChannels(list: Array<Group & { channels: ChannelInfo[] }>) {
    this.groups = list.map(({ id, name, slug }) => ({ id, name, slug }));
    this.channels = Object.fromEntries(list.map((g) => [g.id, g.channels]));
  }

  addChannel(groupId: string, channel: ChannelInfo) {
    this.channels[groupId] = [...(this.channels[groupId] ?? []), channel];
  }

  updateMessageQueueItem(id: string, changes: Record<string, unknown>) {
    this.messageQueue = this.messageQueue.map((m) => (m.id === id ? { ...m, ...changes } : m));
  }

  hydrateUnread(list: Array<{ conversation_id: string; count: number }>) {
    const next: Record<string, number> = {};
    for (const { conversation_id, count } of list) next[conversation_id] = count;
    this.unreadCounts = next;
    this.unreadHydrated = true;
  }

  markRead(conversationId: string) {
    const { [conversationId]: _dropped, ...rest } = this.unreadCounts;
    this.unreadCounts = rest;
  }

  setStatusBarAlert(alert: StatusBarAlert | null) {
    this.statusBarAlert = alert;
  }

  clearAlertIfRead(conversationIds: string[]) {
    const alert = this.statusBarAlert;
    if (alert?.readable && conversationIds.includes(alert.roomId) && (this.unreadCounts[alert.roomId] ?? 0) === 0)
      this.statusBarAlert = null;
  }

  setPendingEnrollmentApproval(v: AppStore['pendingEnrollmentApproval']) {
    this.pendingEnrollmentApproval = v;
  }

  setUpdateRequired(v: boolean) {
    this.updateRequired = v;
  }

  setClientBlocked(v: ClientPolicyStatus | null) {
    this.clientBlocked = v;
  }

  setAvailableUpdateVersion(v: string | null) {
    this.availableUpdateVersion = v;
  }

  setIncomingCall(v: AppStore['incomingCall']) {
    this.incomingCall = v;
  }

  setOutgoingCall(v: AppStore['outgoingCall']) {
    this.outgoingCall = v;
  }

  setVoiceError(v: string | null) {
    this.voiceError = v;
  }

  // The voice state follows the voice session controller; a transition that does not fit
  // the current kind is logged and ignored.
  private voiceIgnored(what: string) {
    console.warn(`[voiceState] ${what} ignored:`, this.voiceState.kind);
  }

  voiceStartJoining(channelId: string, counterpartyUserId: string | null, gate: unknown) {
    if (this.voiceState.kind !== 'idle') return this.voiceIgnored('voiceStartJoining');
    this.voiceState = { kind: 'joining', channelId, counterpartyUserId, gate };
    this.voiceError = null;
  }

  voiceJoined(fields: { micMuted: boolean; gate: unknown }) {
    if (this.voiceState.kind !== 'joining') return this.voiceIgnored('voiceJoined');
    const { channelId, counterpartyUserId } = this.voiceState;
    this.voiceState = {
      kind: 'joined',
      channelId,
      counterpartyUserId,
      micMuted: fields.micMuted,
      gate: fields.gate,
      micAvailable: true,
      speakerAvailable: true,
      reconnecting: null,
      share: { kind: 'idle' },
      camera: { kind: 'idle' },
    };
  }

  voiceUpdateJoined(changes: Record<string, unknown>) {
    if (this.voiceState.kind !== 'joined') return this.voiceIgnored('voiceUpdateJoined');
    this.voiceState = { ...this.voiceState, ...changes, kind: 'joined', channelId: this.voiceState.channelId };
  }

  voiceSetShare(share: ShareState) {
    if (this.voiceState.kind !== 'joined') return this.voiceIgnored('voiceSetShare');
    this.voiceState = { ...this.voiceState, share };
    // The own share's preview cannot stay full size once the share is no longer sending.
    if (share.kind !== 'active') this.stopViewing(LOCAL_PREVIEW_KEY);
  }

  voiceSetCamera(camera: CameraState) {
    if (this.voiceState.kind !== 'joined') return this.voiceIgnored('voiceSetCamera');
    this.voiceState = { ...this.voiceState, camera };
    if (camera.kind !== 'active') this.stopViewing(LOCAL_CAMERA_PREVIEW_KEY);
  }

  /** Closes the full-size viewer if it shows the stream under `trackKey`, which has gone. */
  private stopViewing(trackKey: string) {
    if (this.viewingScreenShareTrackKey === trackKey) this.viewingScreenShareTrackKey = null;
  }

  setBufferedShareAudio(audio: ShareAudio | null) {
    this.bufferedShareAudio = audio;
  }

  setCameraRemote(identity: string, remote: CameraRemote) {
    const before = this.cameraRemotes[identity];
    if (before && before.trackKey !== remote.trackKey) this.stopViewing(before.trackKey);
    this.cameraRemotes = { ...this.cameraRemotes, [identity]: remote };
  }

  /** Drops the camera shown under this track key, whoever sent it. */
  removeCameraRemoteByKey(trackKey: string) {
    const kept = Object.entries(this.cameraRemotes).filter(([, r]) => r.trackKey !== trackKey);
    if (kept.length !== Object.keys(this.cameraRemotes).length) this.cameraRemotes = Object.fromEntries(kept);
    this.stopViewing(trackKey);
  }

  voiceLeaving() {
    if (this.voiceState.kind !== 'joining' && this.voiceState.kind !== 'joined') return this.voiceIgnored('voiceLeaving');
    this.voiceState = { kind: 'leaving', channelId: this.voiceState.channelId };
  }

  voiceIdle() {
    if (this.voiceState.kind === 'idle') return this.voiceIgnored('voiceIdle');
    this.voiceState = { kind: 'idle' };
    // The others' cameras, a held share sound and the stream viewed full size belong to the session that ended.
    this.cameraRemotes = {};
    this.bufferedShareAudio = null;
    this.viewingScreenShareTrackKey = null;
  }

  setVoiceParticipants(list: unknown[]) {
    this.voiceParticipants = list;
  }

  logout() {
    this.setCurrentUser(null);
    this.username = null;
    this.userAvatarUrl = null;
    this.selectedGroupId = null;
    this.selectedChannelId = null;
    this.selectedConversationId = null;
    this.groups = [];
    this.channels = {};
    this.messageQueue = [];
    this.replyToMessageId = null;
    this.showThreadId = null;
    this.isLoading = false;
    this.error = null;
    this.unreadCounts = {};
    this.unreadHydrated = false;
    this.dmRequestIds = [];
    this.voiceState = { kind: 'idle' };
    this.statusBarAlert = null;
    this.voiceError = null;
    this.voiceParticipants = [];
    this.cameraRemotes = {};
    this.bufferedShareAudio = null;
    this.viewingScreenShareTrackKey = null;
    this.pendingEnrollmentApproval = null;
    this.pendingDeleteChannelId = null;
    this.incomingCall = null;
    this.outgoingCall = null;
  }
}

export const appStore = new AppStore();
