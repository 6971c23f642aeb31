// What the right panel shows, from the open state, the root search parameters and the path.
import type { RootSearch } from '../router/routes';
import { callIdOfVoiceState } from '../voice/calls';

export type PanelKind = 'thread' | 'pins' | 'safety' | 'dm' | 'members' | 'none';

export interface PanelContext {
  open: boolean;
  search: RootSearch;
  pathname: string;
  /** Peers of the direct conversation in the path, when there is one. */
  conversationPeers: string[] | null;
  /** True when the path is a call whose counterpart has a two-person conversation with the user. */
  callWithDm: boolean;
}

const DM_PAGES = new Set(['new', 'requests', 'blocked']);

/** The conversation the path shows (a text channel or a direct conversation), or null. */
export function conversationInPath(pathname: string): { kind: 'channel' | 'dm'; id: string } | null {
  const channel = /^\/groups\/[^/]+\/channels\/([^/]+)$/.exec(pathname);
  if (channel && channel[1] !== 'new') return { kind: 'channel', id: decodeURIComponent(channel[1]) };
  const dm = /^\/dms\/([^/]+)$/.exec(pathname);
  if (dm && !DM_PAGES.has(dm[1])) return { kind: 'dm', id: decodeURIComponent(dm[1]) };
  return null;
}

const GROUP_PAGES = new Set(['new', 'search', 'import']);

/** The group whose pages the path shows (its own page, members, settings, voice), or null. */
export function groupInPath(pathname: string): string | null {
  const group = /^\/groups\/([^/]+)(?:\/|$)/.exec(pathname);
  if (!group || GROUP_PAGES.has(group[1])) return null;
  return decodeURIComponent(group[1]);
}

/** The call the path shows, or null. */
export function callInPath(pathname: string): string | null {
  const call = /^\/call\/([^/]+)$/.exec(pathname);
  return call ? decodeURIComponent(call[1]) : null;
}

/**
 * The other side of the call the path shows: the voice session's counterpart while the session
 * is in that call's room, else the callee of that outgoing call (still ringing); null otherwise.
 */
export function callCounterpart(
  pathname: string,
  voice: { kind: string; channelId?: unknown; counterpartyUserId?: unknown },
  outgoing: { callId: string; calleeId: string } | null,
): string | null {
  const callId = callInPath(pathname);
  if (!callId) return null;
  if (callIdOfVoiceState(voice) === callId && typeof voice.counterpartyUserId === 'string') return voice.counterpartyUserId;
  return outgoing?.callId === callId ? outgoing.calleeId : null;
}

/** The user's two-person direct conversation with that person, if there is one. */
export function twoPersonConversationWith<T extends { members: Array<{ user_id: string }> }>(
  conversations: readonly T[],
  userId: string | null,
  peerId: string | null,
): T | undefined {
  if (!userId || !peerId || userId === peerId) return undefined;
  return conversations.find((c) => {
    const ids = c.members.map((m) => m.user_id);
    return ids.length === 2 && ids.includes(userId) && ids.includes(peerId);
  });
}

export function rightPanelKind(c: PanelContext): PanelKind {
  if (!c.open) return 'none';
  const conversation = conversationInPath(c.pathname);
  if (c.search.thread && conversation) return 'thread';
  if (c.search.pins === '1' && conversation) return 'pins';
  if (c.search.safety && conversation?.kind === 'dm' && c.conversationPeers?.includes(c.search.safety)) return 'safety';
  if (c.callWithDm && callInPath(c.pathname)) return 'dm';
  return 'members';
}

/** The open state before anything was remembered: the preference, else open in the modern skin. */
export const defaultRightPanelOpen = (preference: boolean | null, skin: 'modern' | 'terminal') => preference ?? skin === 'modern';

type SearchChange = Partial<Record<keyof RootSearch, string | undefined>>;

/** The panel's operations as changes of the open state and of the search parameters. */
export const panelOperations = {
  openThread: (threadId: string): [boolean, SearchChange] => [true, { thread: threadId }],
  togglePins: (showingPins: boolean): [boolean | null, SearchChange] =>
    showingPins ? [null, { pins: undefined }] : [true, { pins: '1', thread: undefined, safety: undefined }],
  showSafety: (peerId: string): [boolean, SearchChange] => [true, { safety: peerId, thread: undefined, pins: undefined }],
  setPanel: (kind: PanelKind): [boolean, SearchChange] => [kind !== 'none', { thread: undefined, pins: undefined, safety: undefined }],
};
