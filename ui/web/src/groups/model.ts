// The interface's view of a group and its channels, and the pure rules of the group and
// channel pages: slugs, form checks, the channel blocks and every change the sidebar makes
// to a group before the program answers.

import { SOURCE_NAMES } from '../conversation/rowModel';

export type ChannelType = 'text' | 'voice';
export type GroupRole = 'admin' | 'member';

export interface Channel {
  id: string;
  group_id: string;
  name: string;
  description: string;
  channel_type: ChannelType;
  category_id: string | null;
}

export interface Category {
  id: string;
  group_id: string;
  name: string;
}

export interface Group {
  id: string;
  name: string;
  description: string;
  slug: string;
  created_by: string;
  created_at: number;
  channels: Channel[];
  categories: Category[];
  current_user_role: GroupRole;
}

export const PENDING_CATEGORY_PREFIX = 'pending-category-';

export const isPendingCategory = (id: string) => id.startsWith(PENDING_CATEGORY_PREFIX);

/**
 * The slug of a name: lower case; anything but a-z, 0-9, white space and "-" dropped; runs of
 * white space become "-"; repeated "-" collapse; no "-" at either end.
 */
export function slugify(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9\s-]/g, '')
    .replace(/\s+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const list = (v: unknown): Record<string, unknown>[] => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

function toMillis(v: unknown): number {
  if (typeof v === 'number') return v;
  const ms = Date.parse(text(v));
  return Number.isNaN(ms) ? 0 : ms;
}

/** One entry of `list_user_groups_with_channels` as the pages use it. */
export function toGroup(raw: Record<string, unknown>): Group {
  const id = text(raw.id);
  const name = text(raw.name);
  return {
    id,
    name,
    description: text(raw.description),
    slug: slugify(name),
    created_by: text(raw.owner_id),
    created_at: toMillis(raw.created_at),
    channels: list(raw.channels).map((c) => ({
      id: text(c.id),
      group_id: text(c.group_id) || id,
      name: text(c.name),
      description: text(c.description),
      channel_type: c.channel_type === 'voice' ? 'voice' : 'text',
      category_id: typeof c.category_id === 'string' ? c.category_id : null,
    })),
    categories: list(raw.categories).map((c) => ({ id: text(c.id), group_id: text(c.group_id) || id, name: text(c.name) })),
    current_user_role: raw.current_user_role === 'admin' ? 'admin' : 'member',
  };
}

export const isGroupAdmin = (g: Pick<Group, 'current_user_role'> | undefined | null) => g?.current_user_role === 'admin';

// --- forms -------------------------------------------------------------------------------

/** The slug a form submits: the one the user typed, trimmed, else the one derived from the name. */
export function finalSlug(name: string, typed: string, edited: boolean): string {
  const own = edited ? typed.trim() : '';
  return own !== '' ? own : slugify(name);
}

export interface CreateGroupInput {
  name: string;
  slug: string;
  slugEdited: boolean;
  userId: string | null | undefined;
}

/** The first complaint about a create-group form (a catalog key), or null when it may be sent. */
export function createGroupProblem(f: CreateGroupInput): string | null {
  if (f.name.trim() === '') return 'form.nameRequired';
  if (finalSlug(f.name, f.slug, f.slugEdited) === '') return 'createGroup.slugEmpty';
  if (!f.userId) return 'form.userNotFound';
  return null;
}

export interface NewChannelInput {
  name: string;
  slug: string;
  slugEdited: boolean;
  userId: string | null | undefined;
  group: Pick<Group, 'channels'> | null | undefined;
  /** Slugs the interface remembers for channels it created (the listing carries none). */
  knownSlugs?: Record<string, string | null | undefined>;
}

export type Problem = { key: string; values?: Record<string, string> };

/** The first complaint about a new-channel form, or null when it may be sent. */
export function newChannelProblem(f: NewChannelInput): Problem | null {
  if (f.name.trim() === '') return { key: 'form.nameRequired' };
  const slug = finalSlug(f.name, f.slug, f.slugEdited);
  if (slug === '') return { key: 'newChannel.slugRequired' };
  const taken = (f.group?.channels ?? []).some((c) => (f.knownSlugs?.[c.id] || slugify(c.name)).toLowerCase() === slug.toLowerCase());
  if (taken) return { key: 'newChannel.duplicate', values: { slug } };
  if (!f.userId) return { key: 'form.userNotFound' };
  if (!f.group) return { key: 'newChannel.noGroup' };
  return null;
}

export interface NameAndDescription {
  name: string;
  description: string;
}

/** What a rename sends: only the values that changed (the other null), or null when nothing did. */
export function renameChanges(current: NameAndDescription, edited: NameAndDescription): { name: string | null; description: string | null } | null {
  const name = edited.name.trim();
  const description = edited.description.trim();
  const nameChanged = name !== current.name.trim();
  const descriptionChanged = description !== current.description.trim();
  if (!nameChanged && !descriptionChanged) return null;
  return { name: nameChanged ? name : null, description: descriptionChanged ? description : null };
}

// --- channel blocks ----------------------------------------------------------------------

export interface Block {
  /** null for the channels without a (known) category. */
  categoryId: string | null;
  category: Category | null;
  channels: Channel[];
}

/** The block a channel is shown in: its category when the group has it, else the block without one. */
export function blockOf(g: Pick<Group, 'categories'>, c: Channel): string | null {
  return c.category_id !== null && g.categories.some((k) => k.id === c.category_id) ? c.category_id : null;
}

/** The channels without a category first, then one block per category; channels keep the list order. */
export function channelBlocks(g: Pick<Group, 'channels' | 'categories'>): Block[] {
  const blocks: Block[] = [{ categoryId: null, category: null, channels: [] }];
  const byId = new Map<string | null, Block>([[null, blocks[0]]]);
  for (const k of g.categories) {
    const b: Block = { categoryId: k.id, category: k, channels: [] };
    blocks.push(b);
    byId.set(k.id, b);
  }
  for (const c of g.channels) byId.get(blockOf(g, c))!.channels.push(c);
  return blocks;
}

// --- changes shown before the program answers ----------------------------------------------

const clamp = (n: number, max: number) => Math.max(0, Math.min(n, max));

export function addPendingCategory(g: Group, name: string, now: number): { group: Group; pendingId: string } {
  const pendingId = `${PENDING_CATEGORY_PREFIX}${now}`;
  return { group: { ...g, categories: [...g.categories, { id: pendingId, group_id: g.id, name }] }, pendingId };
}

/** The created category replaces every pending one and goes at the end. */
export function confirmCategory(g: Group, created: Category): Group {
  return { ...g, categories: [...g.categories.filter((k) => !isPendingCategory(k.id) && k.id !== created.id), created] };
}

export function renameCategory(g: Group, categoryId: string, name: string): Group {
  return { ...g, categories: g.categories.map((k) => (k.id === categoryId ? { ...k, name } : k)) };
}

/** The category goes; its channels, in order, go to the end of the block without category. */
export function deleteCategory(g: Group, categoryId: string): Group {
  const moved = g.channels.filter((c) => c.category_id === categoryId).map((c) => ({ ...c, category_id: null }));
  return {
    ...g,
    categories: g.categories.filter((k) => k.id !== categoryId),
    channels: [...g.channels.filter((c) => c.category_id !== categoryId), ...moved],
  };
}

export function moveCategory(g: Group, categoryId: string, position: number): Group {
  const moving = g.categories.find((k) => k.id === categoryId);
  if (!moving) return g;
  const rest = g.categories.filter((k) => k.id !== categoryId);
  rest.splice(clamp(position, rest.length), 0, moving);
  return { ...g, categories: rest };
}

/** Takes the channel out of its block and puts it into the target block at the position (clamped). */
export function moveChannel(g: Group, channelId: string, categoryId: string | null, position: number): Group {
  const moving = g.channels.find((c) => c.id === channelId);
  if (!moving) return g;
  const rest = g.channels.filter((c) => c.id !== channelId);
  const without = { ...g, channels: rest };
  const target = rest.filter((c) => blockOf(without, c) === categoryId);
  const at = clamp(position, target.length);
  const placed = { ...moving, category_id: categoryId };
  let index: number;
  if (at < target.length) index = rest.indexOf(target[at]);
  else if (target.length > 0) index = rest.indexOf(target[target.length - 1]) + 1;
  else index = rest.length;
  rest.splice(index, 0, placed);
  return { ...g, channels: rest };
}

// --- arrangement -----------------------------------------------------------------------------

export type Dragged = { kind: 'channel'; id: string } | { kind: 'category'; id: string };
export type RowRef = { kind: 'channel'; id: string } | { kind: 'category'; id: string };
export type Half = 'upper' | 'lower';

/** A place between items: the list (a block's channels, or the categories) and the index in it, counted with the dragged item still there. */
export type Slot = { list: 'channels'; categoryId: string | null; index: number } | { list: 'categories'; index: number };

export function dropSlot(g: Group, dragged: Dragged, over: RowRef, half: Half): Slot | null {
  const blocks = channelBlocks(g);
  if (dragged.kind === 'channel') {
    if (over.kind === 'channel') {
      const block = blocks.find((b) => b.channels.some((c) => c.id === over.id));
      if (!block) return null;
      const i = block.channels.findIndex((c) => c.id === over.id);
      return { list: 'channels', categoryId: block.categoryId, index: half === 'upper' ? i : i + 1 };
    }
    const bi = blocks.findIndex((b) => b.categoryId === over.id);
    if (bi < 0) return null;
    if (half === 'lower') return { list: 'channels', categoryId: over.id, index: 0 };
    const above = blocks[bi - 1];
    return { list: 'channels', categoryId: above.categoryId, index: above.channels.length };
  }
  if (over.kind === 'category') {
    const i = g.categories.findIndex((k) => k.id === over.id);
    if (i < 0) return null;
    return { list: 'categories', index: half === 'upper' ? i : i + 1 };
  }
  const channel = g.channels.find((c) => c.id === over.id);
  if (!channel) return null;
  const owner = blockOf(g, channel);
  return { list: 'categories', index: owner === null ? 0 : g.categories.findIndex((k) => k.id === owner) + 1 };
}

export type Move =
  | { kind: 'channel'; channelId: string; categoryId: string | null; position: number }
  | { kind: 'category'; categoryId: string; position: number };

/**
 * The command a drop sends: the position is counted without the dragged item, so a slot after
 * its old place is one less; a drop onto its own place sends nothing.
 */
export function dropMove(g: Group, dragged: Dragged, slot: Slot): Move | null {
  if (dragged.kind === 'channel') {
    if (slot.list !== 'channels') return null;
    const channel = g.channels.find((c) => c.id === dragged.id);
    if (!channel) return null;
    const block = channelBlocks(g).find((b) => b.categoryId === slot.categoryId);
    if (!block) return null;
    const old = blockOf(g, channel) === slot.categoryId ? block.channels.findIndex((c) => c.id === dragged.id) : -1;
    if (old >= 0 && (slot.index === old || slot.index === old + 1)) return null;
    const position = old >= 0 && slot.index > old ? slot.index - 1 : slot.index;
    return { kind: 'channel', channelId: dragged.id, categoryId: slot.categoryId, position };
  }
  if (slot.list !== 'categories' || isPendingCategory(dragged.id)) return null;
  const old = g.categories.findIndex((k) => k.id === dragged.id);
  if (old < 0 || slot.index === old || slot.index === old + 1) return null;
  return { kind: 'category', categoryId: dragged.id, position: slot.index > old ? slot.index - 1 : slot.index };
}

/**
 * Alt+Up / Alt+Down: a channel moves by one in its block, and past the block's edge to the end
 * of the previous block or the start of the next; a category moves by one among the categories.
 */
export function keyboardMove(g: Group, item: Dragged, direction: 'up' | 'down'): Move | null {
  if (item.kind === 'category') {
    if (isPendingCategory(item.id)) return null;
    const i = g.categories.findIndex((k) => k.id === item.id);
    const to = direction === 'up' ? i - 1 : i + 1;
    if (i < 0 || to < 0 || to >= g.categories.length) return null;
    return { kind: 'category', categoryId: item.id, position: to };
  }
  const blocks = channelBlocks(g);
  const bi = blocks.findIndex((b) => b.channels.some((c) => c.id === item.id));
  if (bi < 0) return null;
  const block = blocks[bi];
  const i = block.channels.findIndex((c) => c.id === item.id);
  if (direction === 'up') {
    if (i > 0) return { kind: 'channel', channelId: item.id, categoryId: block.categoryId, position: i - 1 };
    const prev = blocks[bi - 1];
    return prev ? { kind: 'channel', channelId: item.id, categoryId: prev.categoryId, position: prev.channels.length } : null;
  }
  if (i < block.channels.length - 1) return { kind: 'channel', channelId: item.id, categoryId: block.categoryId, position: i + 1 };
  const next = blocks[bi + 1];
  return next ? { kind: 'channel', channelId: item.id, categoryId: next.categoryId, position: 0 } : null;
}

/** The group as it looks once a move is applied. */
export function applyMove(g: Group, m: Move): Group {
  return m.kind === 'channel' ? moveChannel(g, m.channelId, m.categoryId, m.position) : moveCategory(g, m.categoryId, m.position);
}

// --- members -----------------------------------------------------------------------------

export interface Member {
  user_id: string;
  username: string | null;
  display_name: string | null;
  avatar_url: string | null;
  role: string;
  joined_at: string;
  is_bot: boolean;
}

export interface Alias {
  display_name: string | null;
  avatar_url: string | null;
}

export type MemberControl = 'manageBot' | 'adminSwitch' | 'resetAlias' | 'kick';

export interface MemberRow {
  name: string;
  /** The username shown after an at sign, or null. */
  handle: string | null;
  isSelf: boolean;
  isBot: boolean;
  /** The role as trailing text, or null when the row has controls instead. */
  roleText: string | null;
  controls: MemberControl[];
  opensProfile: boolean;
  avatar: string | null;
}

export const hasAlias = (a: Alias | undefined) => !!a && (!!a.display_name || !!a.avatar_url);

/** Name through the alias first, then display name, username and id. */
export function memberName(m: Pick<Member, 'user_id' | 'username' | 'display_name'>, alias?: Alias): string {
  return alias?.display_name || m.display_name || m.username || m.user_id;
}

export function memberRow(m: Member, alias: Alias | undefined, viewerId: string | null | undefined, viewerIsAdmin: boolean): MemberRow {
  const isSelf = m.user_id === viewerId;
  const namedOtherwise = !!(alias?.display_name || m.display_name);
  const showsRole = isSelf || !viewerIsAdmin;
  let controls: MemberControl[] = [];
  if (!showsRole) controls = m.is_bot ? ['manageBot'] : ['adminSwitch', ...(hasAlias(alias) ? (['resetAlias'] as const) : []), 'kick'];
  return {
    name: memberName(m, alias),
    handle: namedOtherwise && m.username ? m.username : null,
    isSelf,
    isBot: m.is_bot,
    roleText: showsRole ? m.role : null,
    controls,
    opensProfile: !isSelf,
    avatar: alias?.avatar_url || m.avatar_url,
  };
}

export function toMember(raw: Record<string, unknown>): Member {
  const opt = (v: unknown) => (typeof v === 'string' ? v : null);
  return {
    user_id: text(raw.user_id),
    username: opt(raw.username),
    display_name: opt(raw.display_name),
    avatar_url: opt(raw.avatar_url),
    role: text(raw.role),
    joined_at: text(raw.joined_at),
    is_bot: raw.is_bot === true,
  };
}

/** The aliases of `list_group_aliases` by user id. */
export function aliasesByUser(raw: unknown): Record<string, Alias> {
  const out: Record<string, Alias> = {};
  for (const a of list(raw)) {
    const id = text(a.user_id);
    if (id) out[id] = { display_name: typeof a.display_name === 'string' ? a.display_name : null, avatar_url: typeof a.avatar_url === 'string' ? a.avatar_url : null };
  }
  return out;
}

// --- last-message lines ------------------------------------------------------------------------

/** Who may send a message that names another author: the group's admins and its bots. */
export function originCarriersOf(members: readonly Member[] | undefined): ReadonlySet<string> {
  return new Set((members ?? []).filter((m) => m.role === 'admin' || m.role === 'owner' || m.is_bot).map((m) => m.user_id));
}

/** The name of the service an origin names ("Discord"), or null for anything else. */
export function sourceName(source: unknown): string | null {
  return typeof source === 'string' && Object.hasOwn(SOURCE_NAMES, source) ? SOURCE_NAMES[source as keyof typeof SOURCE_NAMES] : null;
}

/** The original author a forwarded or imported row names, when it names one. */
export function originAuthorName(row: { origin?: { author_name?: unknown } | null }): string | null {
  const name = row.origin?.author_name;
  return typeof name === 'string' && name.trim() !== '' ? name : null;
}

export interface LastMessageRow {
  conversation_id: string;
  sender_id?: string | null;
  sender_username?: string | null;
  sender_display_name?: string | null;
  content?: string | null;
  undecryptable?: boolean | null;
  deleted_at?: unknown;
  /** A forwarded or imported message's original author; the sender is then the bridge or the importer. */
  origin?: { author_name?: unknown; source?: unknown } | null;
}

export type LastLine = { key: string; values?: Record<string, string> } | null;

/**
 * The line under a channel: the sender (through the group's alias) or a forwarded message's
 * original author with the service it came from, and the text, the undecryptable notice, or
 * "No messages yet" when the channel has no row. An original author is named only when the
 * row's sender may bring one in (`carriers`: the group's admins and bots); anyone else's row
 * is the sender's own. Content that is a structured record (JSON) is left to the message view,
 * and the line stays empty.
 */
export function lastMessageLine(row: LastMessageRow | undefined, aliases: Record<string, Alias>, carriers: ReadonlySet<string>): LastLine {
  if (!row) return { key: 'group.noMessages' };
  if (row.undecryptable) return { key: 'group.undecryptable' };
  const text = (row.content ?? '').trim();
  if (text === '' || text.startsWith('{') || text.startsWith('[')) return null;
  const plain = text.replace(/\s+/g, ' ');
  const trusted = !!row.sender_id && carriers.has(row.sender_id);
  const source = trusted ? sourceName(row.origin?.source) : null;
  const author = source ? originAuthorName(row) : null;
  if (author && source) return { key: 'group.lastMessageFrom', values: { name: author, source, text: plain } };
  const name =
    (row.sender_id && aliases[row.sender_id]?.display_name) ||
    row.sender_display_name ||
    row.sender_username ||
    row.sender_id ||
    '';
  return name ? { key: 'group.lastMessage', values: { name, text: plain } } : { key: 'group.lastMessageText', values: { text: plain } };
}
