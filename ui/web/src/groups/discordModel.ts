// The rules of the Discord pages: which step of the setup a status shows, the once-per-setup
// key of the browser opening, the channels by category, the history choice and the apply's
// input, the errors that end a setup, and the names on the claim rows.

export interface BridgeChannelRef {
  id: string;
  name: string;
}

export interface BridgeSession {
  state: string;
  channelId: string | null;
  commandMessageId: string | null;
  authorizeUrl: string | null;
  linkId: string | null;
  guildName: string | null;
}

export interface BridgeStatus {
  bot: { userId: string; channels: BridgeChannelRef[] } | null;
  session: BridgeSession | null;
}

export interface PreviewChannel {
  discordChannelId: string;
  name: string;
  category: string | null;
  selected: boolean;
  venloxChannelId: string | null;
  privateOnDiscord: boolean;
}

export type BackfillMode = 'all' | 'none' | 'since';

export interface BridgePreview {
  status: string;
  guild: { id: string; name: string } | null;
  channels: PreviewChannel[];
  backfill: { mode: BackfillMode; sinceMs?: number | null } | null;
}

export interface ApplyFailure {
  kind: string;
  name: string;
  error: string;
}

export interface DiscordClaim {
  claimId: string;
  userId: string;
  discordUserId: string;
  accepted: boolean;
}

export const bridgeStatusKey = (groupId: string) => ['bots', 'discord', 'status', groupId];
export const bridgePreviewKey = (groupId: string) => ['bots', 'discord', 'preview', groupId];
export const bridgeDataKey = ['bots', 'discord'];
export const discordClaimsKey = (groupId: string) => ['discordClaims', groupId];
// Apart from the bridge data, so a re-read of the bots or the bridge does not ask the relay again.
export const bridgeAvailableKey = ['discord-bridge-available'];

export type BridgeStep = 'loading' | 'noBot' | 'start' | 'waiting' | 'authorize' | 'preview' | 'configured';

/**
 * The step a status shows. `previewing` is the user's own move on: "I've added it" from the
 * authorisation, or "Change channels" on a configured bridge.
 */
export function bridgeStep(status: BridgeStatus | undefined, previewing: boolean): BridgeStep {
  if (!status) return 'loading';
  if (!status.bot) return 'noBot';
  switch (status.session?.state) {
    case 'waiting_for_bot':
      return 'waiting';
    case 'ready_to_authorize':
      return previewing ? 'preview' : 'authorize';
    case 'configured':
      return previewing ? 'preview' : 'configured';
    default:
      return 'start';
  }
}

/** What names one setup for the browser opening: the link, else the address, else the command. */
export function authorizeOpenKey(session: Pick<BridgeSession, 'linkId' | 'authorizeUrl' | 'commandMessageId'>): string | null {
  return session.linkId || session.authorizeUrl || session.commandMessageId || null;
}

/**
 * Opens each setup's address once: `open` runs for a key it has not seen, and a key is kept
 * whatever the opening answered, so a page drawn again does not open the browser again.
 */
export function onceOpener(open: (url: string) => void) {
  const opened = new Set<string>();
  return (session: BridgeSession): boolean => {
    const key = authorizeOpenKey(session);
    if (!session.authorizeUrl || !key || opened.has(key)) return false;
    opened.add(key);
    open(session.authorizeUrl);
    return true;
  };
}

/** The local midnight of a year-month-day date, or null when it is no real calendar date. */
export function localMidnightOf(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const d = new Date(year, month - 1, day);
  if (d.getFullYear() !== year || d.getMonth() !== month - 1 || d.getDate() !== day) return null;
  return d.getTime();
}

/** The year-month-day text of a moment in local time, for the date field's first value. */
export function localDateText(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export interface HistoryChoice {
  mode: BackfillMode;
  date: string;
}

/** The form's first history choice: the preview's, else all history. */
export function initialHistory(preview: Pick<BridgePreview, 'backfill'>): HistoryChoice {
  const b = preview.backfill;
  if (b?.mode === 'since' && typeof b.sinceMs === 'number') return { mode: 'since', date: localDateText(b.sinceMs) };
  if (b?.mode === 'none') return { mode: 'none', date: '' };
  return { mode: 'all', date: '' };
}

export interface ApplyInput {
  channels: string[];
  backfill: { mode: BackfillMode; sinceMs?: number };
}

/**
 * The apply's input, or null while it cannot be sent: no channel selected, or a "from a date"
 * choice without a real date. The ids follow the preview's order, not the order of clicks.
 */
export function applyInput(channels: readonly PreviewChannel[], selected: ReadonlySet<string>, history: HistoryChoice): ApplyInput | null {
  const ids = channels.filter((c) => selected.has(c.discordChannelId)).map((c) => c.discordChannelId);
  if (ids.length === 0) return null;
  if (history.mode !== 'since') return { channels: ids, backfill: { mode: history.mode } };
  const sinceMs = localMidnightOf(history.date);
  return sinceMs === null ? null : { channels: ids, backfill: { mode: 'since', sinceMs } };
}

export interface CategoryBlock {
  category: string | null;
  channels: PreviewChannel[];
}

/** The channels under their categories, both in the order the preview gives them. */
export function channelsByCategory(channels: readonly PreviewChannel[]): CategoryBlock[] {
  const blocks: CategoryBlock[] = [];
  for (const c of channels) {
    const category = c.category || null;
    let block = blocks.find((b) => b.category === category);
    if (!block) blocks.push((block = { category, channels: [] }));
    block.channels.push(c);
  }
  return blocks;
}

// A link that expired or is unknown, and a setup whose Discord page ended without the bot, cannot
// go on: only starting over helps.
const LINK_GONE_CODES = ['discord_link_expired', 'discord_link_not_found', 'discord_authorization_refused', 'discord_no_server'];

/**
 * Whether a failure ended the setup for good, by its code (a raw "core_error:" text) or by the
 * translated text the interface shows for it.
 */
export function isLinkGone(raw: unknown, goneTexts: readonly string[]): boolean {
  const text = typeof raw === 'string' ? raw : raw instanceof Error ? raw.message : '';
  if (LINK_GONE_CODES.some((code) => text.startsWith(`core_error:${code}:`) || text === `core_error:${code}`)) return true;
  return goneTexts.includes(text);
}

/**
 * The claim search words kept: a conversation id and a Discord user id of 1 to 20 digits. An
 * address typed with a bare number reads it as one; Discord's ids are past what a number holds
 * exactly, so a number is kept only while it is exact (a rounded id would name someone else).
 */
export function claimSearch(search: Record<string, unknown>): { channel?: string; author?: string } {
  const out: { channel?: string; author?: string } = {};
  if (typeof search.channel === 'string' && search.channel !== '') out.channel = search.channel;
  const author = typeof search.author === 'number' ? (Number.isSafeInteger(search.author) ? String(search.author) : undefined) : search.author;
  if (typeof author === 'string' && /^\d{1,20}$/.test(author)) out.author = author;
  return out;
}

export type ClaimName = { key: 'you' | 'member'; name: string } | { key: 'former' };

/** How a claim row names its claimant: the viewer, a member by name, or a former member. */
export function claimantName(userId: string, viewerId: string | undefined, nameOf: (userId: string) => string | null): ClaimName {
  const name = nameOf(userId);
  if (name === null) return { key: 'former' };
  return { key: userId === viewerId ? 'you' : 'member', name };
}

/** The accepted claim another member holds on a Discord account, if any. */
export function heldByAnother(claims: readonly DiscordClaim[], discordUserId: string | undefined, viewerId: string | undefined): DiscordClaim | null {
  if (!discordUserId) return null;
  return claims.find((c) => c.discordUserId === discordUserId && c.accepted && c.userId !== viewerId) ?? null;
}
