// The group import page's logic, free of the page: the sources and how each export is picked,
// which preview may update the page, the target and option choices, the plan's channel blocks
// and history summaries, and the channel queue that replays message history batch by batch.
import type { OpenDialogOptions } from '../../bridge/bridge';
import type { CreatedLink } from '../../invites/model';
import { IMPORT_PAGE_SOURCES, IMPORT_SOURCE_TRAITS, type ImportSourceKey } from '../../generated/importSources';

/** The sources this page offers (a Discord server comes in through the bridge's own page). */
export type ImportSource = keyof typeof IMPORT_PAGE_SOURCES;
/** A plan may also describe a Discord export; the page shows its categories and roles. */
export type PlanSource = ImportSourceKey;
export type PickWay = 'zip' | 'folder' | 'file';

/** How each offered source's export is picked and which file extensions a picked file may have;
 * typed here so a pick way the page cannot show fails to compile. */
const PAGE_SOURCES: Readonly<Record<ImportSource, { pickWays: readonly PickWay[]; extensions: readonly string[] }>> =
  IMPORT_PAGE_SOURCES;

export const SOURCES = Object.keys(PAGE_SOURCES) as readonly ImportSource[];

/** The ways each source's export is picked; the first is the primary one until an export is loaded. */
export const pickWaysOf = (source: ImportSource): readonly PickWay[] => PAGE_SOURCES[source].pickWays;

const fileExtensions = (source: ImportSource): string[] => [...PAGE_SOURCES[source].extensions];

/** The open dialog for one way of picking: a folder, or files with the source's extensions. */
export function pickOptions(source: ImportSource, way: PickWay, title: string, filterName: string): OpenDialogOptions {
  if (way === 'folder') return { directory: true, multiple: false, title };
  return { directory: false, multiple: false, title, filters: [{ name: filterName, extensions: fileExtensions(source) }] };
}

// ---- what the program answers --------------------------------------------------------------

export interface MediaSummary {
  files: number;
  bytes: number;
  local_missing: string[];
}
export interface HistorySummary {
  messages: number;
  first_ms: number | null;
  last_ms: number | null;
  media: MediaSummary;
}
export interface PlannedOverwrite {
  target: string;
  member: boolean;
  allow: string[];
  deny: string[];
}
export type ChannelNote = { kind: 'announcement' | 'forum' | 'stage' | 'archived' } | { kind: 'renamed'; from: string };
export interface PlannedChannel {
  source_id: string;
  name: string;
  kind: 'text' | 'voice';
  category: string | null;
  description: string | null;
  exists: boolean;
  private: boolean;
  archived: boolean;
  overwrites: PlannedOverwrite[];
  history: HistorySummary;
  threads: Array<{ source_id: string; name: string; history: HistorySummary }>;
  notes: ChannelNote[];
}
export interface PlannedCategory {
  source_id: string;
  name: string;
  exists: boolean;
}
export interface SkipReason {
  kind: 'orphan_thread' | 'direct' | 'archived' | 'unsupported';
  source_type?: string;
}
export interface EmojiNote {
  kind: 'renamed' | 'no_valid_shortcode' | 'image_remote' | 'image_missing' | 'alias_target_missing';
  collided_with?: string;
}
export interface PlannedEmoji {
  source_id: string;
  source_name: string;
  shortcode: string | null;
  exists: boolean;
  alias_of: string | null;
  note: EmojiNote | null;
}
export interface PlannedRole {
  source_id: string;
  name: string;
  maps_to: 'admin' | 'member' | 'discarded' | 'bot';
  holders: number;
}
export interface PlannedPerson {
  source_id: string;
  username: string;
  display_name: string;
  is_bot: boolean;
  admin: boolean;
  email: string | null;
}
export interface UserGroup {
  source_id: string;
  handle: string;
  name: string;
  members: string[];
}
export type PlanNote = { kind: string } & Record<string, number | string>;
export interface PlanTotals {
  categories: number;
  channels: number;
  emoji: number;
  people: number;
  overwrites: number;
  archived_skipped: number;
  people_with_email: number;
  to_create_categories: number;
  to_create_channels: number;
  to_upload_emoji: number;
}
export interface ImportPlan {
  source: PlanSource;
  group: { name: string };
  categories: PlannedCategory[];
  channels: PlannedChannel[];
  skipped_channels: Array<{ name: string; reason: SkipReason }>;
  emoji: PlannedEmoji[];
  roles: PlannedRole[];
  permissions_known: boolean;
  people: PlannedPerson[];
  user_groups: UserGroup[];
  totals: PlanTotals;
  notes: PlanNote[];
  warnings: string[];
}
export interface Preview {
  path: string;
  plan: ImportPlan;
  candidates: Array<{ group_id: string; name: string }>;
  target: { group_id: string } | null;
  include_archived: boolean;
  invite_sheet: string;
}
export interface ApplyResult {
  group_id: string;
  group_name: string;
  categories_created: number;
  channels_created: number;
  emoji_uploaded: number;
  categories_existing: number;
  channels_existing: number;
  emoji_existing: number;
  email_invites: Array<{ outcome: 'invited' | 'already_invited' | 'already_member' | 'no_account'; display_name: string }>;
  failures: Array<{ name: string; error: string }>;
  invite_link: CreatedLink | null;
  invite_link_existing: boolean;
}
export interface MissingFile {
  message_id: string;
  name: string;
  size_bytes: number | null;
  reason: 'not_in_export' | 'link_failed' | 'too_large' | 'not_allowed_host';
}
export interface HistoryBatch {
  channel_id: string;
  channel_name: string;
  posted: number;
  handled: number;
  total: number;
  done: boolean;
  failures: Array<{ kind: 'message' | 'pin'; name?: string; error: string }>;
  files_missing: MissingFile[];
  files_missing_unlisted: number;
}

// ---- previews ------------------------------------------------------------------------------

/**
 * Numbers the preview requests so that only the newest may update the page: a request made
 * before another, or before the source changed, answers into nothing.
 */
export function previewSequence() {
  let latest = 0;
  return {
    next: () => ++latest,
    isLatest: (n: number) => n === latest,
    /** Whatever is still running answers into nothing. */
    discard: () => {
      latest += 1;
    },
  };
}

/** The target shown first: the preview's own, else a new group. */
export const initialTarget = (preview: Preview): string => preview.target?.group_id ?? 'new';

export const isExistingTarget = (target: string) => target !== 'new';

/** The archived channels the switch is about: those left out plus those brought in. */
export const archivedCount = (plan: ImportPlan) => plan.totals.archived_skipped + plan.channels.filter((c) => c.archived).length;

/** Whether the page offers to keep or leave out the export's archived channels: only for a
 * source that marks them, and only when there are some. */
export const offersArchived = (source: ImportSource, plan: ImportPlan) => IMPORT_SOURCE_TRAITS[source].archivedChannels && archivedCount(plan) > 0;

/** Whether the page offers e-mail invitations: only for a source whose people come with
 * addresses, and only when someone has one. */
export const offersEmailInvites = (source: ImportSource, plan: ImportPlan) => IMPORT_SOURCE_TRAITS[source].emailInvites && plan.totals.people_with_email > 0;

/** E-mail invitations are asked for only where they are offered, with the switch on. */
export const invitesByEmail = (source: ImportSource, switchOn: boolean, plan: ImportPlan) => switchOn && offersEmailInvites(source, plan);

export function applyOptions(source: ImportSource, preview: Preview, inviteSwitch: boolean) {
  return { include_archived: preview.include_archived, invite_by_email: invitesByEmail(source, inviteSwitch, preview.plan) };
}

/** An existing group that already holds everything the export would add, with no invitations asked for. */
export function nothingToDo(preview: Preview, inviteByEmail: boolean): boolean {
  const t = preview.plan.totals;
  return preview.target !== null && !inviteByEmail && t.to_create_categories === 0 && t.to_create_channels === 0 && t.to_upload_emoji === 0;
}

// ---- the plan ------------------------------------------------------------------------------

/** A channel's history with its threads': counts and sizes added, the earliest first and latest last time. */
export function channelHistory(channel: PlannedChannel): HistorySummary {
  const all = [channel.history, ...channel.threads.map((t) => t.history)];
  return mergeHistories(all);
}

function mergeHistories(all: HistorySummary[]): HistorySummary {
  const firsts = all.map((h) => h.first_ms).filter((v): v is number => v !== null && v !== undefined);
  const lasts = all.map((h) => h.last_ms).filter((v): v is number => v !== null && v !== undefined);
  return {
    messages: all.reduce((n, h) => n + h.messages, 0),
    first_ms: firsts.length ? Math.min(...firsts) : null,
    last_ms: lasts.length ? Math.max(...lasts) : null,
    media: {
      files: all.reduce((n, h) => n + h.media.files, 0),
      bytes: all.reduce((n, h) => n + h.media.bytes, 0),
      local_missing: all.flatMap((h) => h.media.local_missing ?? []),
    },
  };
}

export interface ChannelBlock {
  /** Null for the channels in no category. */
  category: PlannedCategory | null;
  channels: PlannedChannel[];
}

/** The channels block by block: those in no category first, then each category in the plan's order. */
export function channelBlocks(plan: ImportPlan): ChannelBlock[] {
  const loose = plan.channels.filter((c) => !c.category || !plan.categories.some((k) => k.name === c.category));
  const blocks: ChannelBlock[] = loose.length > 0 ? [{ category: null, channels: loose }] : [];
  for (const category of plan.categories) blocks.push({ category, channels: plan.channels.filter((c) => c.category === category.name) });
  return blocks;
}

/** The summary's form: categories are counted only where the source has them. */
export const hasCategories = (source: PlanSource) => IMPORT_SOURCE_TRAITS[source].hasCategories;

/** Whether a plan's messages can follow it into the group. */
export const historyImported = (source: PlanSource) => IMPORT_SOURCE_TRAITS[source].historyImported;

/** The text channels whose history can be replayed, with their histories. */
export function historyChannels(plan: ImportPlan): Array<{ channel: PlannedChannel; history: HistorySummary }> {
  return plan.channels
    .filter((c) => c.kind === 'text')
    .map((channel) => ({ channel, history: channelHistory(channel) }))
    .filter((c) => c.history.messages > 0);
}

export interface HistoryOverview {
  history: HistorySummary;
  channels: number;
  privateChannels: number;
  missingFiles: number;
}

export function historyOverview(plan: ImportPlan): HistoryOverview {
  const listed = historyChannels(plan);
  const history = mergeHistories(listed.map((c) => c.history));
  return {
    history,
    channels: listed.length,
    privateChannels: listed.filter((c) => c.channel.private).length,
    missingFiles: history.media.local_missing.length,
  };
}

export type InviteCounts = { invited: number; already_invited: number; already_member: number; no_account: string[] };

export function inviteCounts(result: ApplyResult): InviteCounts {
  const out: InviteCounts = { invited: 0, already_invited: 0, already_member: 0, no_account: [] };
  for (const invite of result.email_invites) {
    if (invite.outcome === 'no_account') out.no_account.push(invite.display_name);
    else if (invite.outcome in out) out[invite.outcome] += 1;
  }
  return out;
}

export const existingItems = (r: ApplyResult) => r.categories_existing + r.channels_existing + r.emoji_existing;

/** The standard emoji as `import_channel_history` takes them: shortcode to character. */
export function standardEmojiMap(list: ReadonlyArray<{ shortcode: string; emoji: string }>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const e of list) if (e.shortcode && !(e.shortcode in out)) out[e.shortcode] = e.emoji;
  return out;
}

// ---- the channel queue ---------------------------------------------------------------------

export type ChannelRun =
  | { state: 'waiting'; handled: number; total: number }
  | { state: 'running'; handled: number; total: number }
  | { state: 'done'; handled: number; total: number }
  | { state: 'stopped'; handled: number; total: number; error: string };

export interface ReplayState {
  channels: Record<string, ChannelRun>;
  /** Messages posted on this page, over every run. */
  posted: number;
  pinFailures: number;
  /** Each channel's latest report of files it could not import. */
  missing: Record<string, { channel: string; files: MissingFile[]; unlisted: number }>;
}

export const emptyReplay = (): ReplayState => ({ channels: {}, posted: 0, pinFailures: 0, missing: {} });

export const replayFinished = (state: ReplayState, channelIds: string[]) => channelIds.every((id) => state.channels[id]?.state === 'done');

export interface ReplayDriver {
  /** One batch of a channel; rejects with the failure's text. */
  batch: (sourceId: string) => Promise<HistoryBatch>;
  /** Checked before every call. */
  stopRequested: () => boolean;
  update: (state: ReplayState) => void;
  describe: (failure: unknown) => string;
}

/**
 * Replays the channels one after another, from the first not yet done: each channel batch by
 * batch until one reports done. A failed call or a batch with a failed message stops only its
 * channel, and the queue moves on; a stop request ends the run before the next call.
 * Answers the state the run ended in.
 */
export async function replayChannels(channels: Array<{ sourceId: string; name: string; total: number }>, start: ReplayState, driver: ReplayDriver): Promise<ReplayState> {
  let state = start;
  const set = (next: ReplayState) => {
    state = next;
    driver.update(state);
  };
  const setChannel = (id: string, run: ChannelRun) => set({ ...state, channels: { ...state.channels, [id]: run } });
  for (const channel of channels) {
    const before = state.channels[channel.sourceId];
    if (before?.state === 'done') continue;
    let handled = before?.handled ?? 0;
    let total = before?.total ?? channel.total;
    for (;;) {
      if (driver.stopRequested()) {
        setChannel(channel.sourceId, { state: 'waiting', handled, total });
        return state;
      }
      setChannel(channel.sourceId, { state: 'running', handled, total });
      let batch: HistoryBatch;
      try {
        batch = await driver.batch(channel.sourceId);
      } catch (e) {
        setChannel(channel.sourceId, { state: 'stopped', handled, total, error: driver.describe(e) });
        break;
      }
      handled = batch.handled;
      total = batch.total;
      const pinFailures = batch.failures.filter((f) => f.kind === 'pin').length;
      const failed = batch.failures.find((f) => f.kind === 'message');
      const run: ChannelRun = failed ? { state: 'stopped', handled, total, error: failed.error } : batch.done ? { state: 'done', handled, total } : { state: 'running', handled, total };
      set({
        channels: { ...state.channels, [channel.sourceId]: run },
        posted: state.posted + batch.posted,
        pinFailures: state.pinFailures + pinFailures,
        missing: { ...state.missing, [channel.sourceId]: { channel: batch.channel_name || channel.name, files: batch.files_missing, unlisted: batch.files_missing_unlisted } },
      });
      if (failed || batch.done) break;
    }
  }
  return state;
}

/** The share handled, to the nearest whole percent. */
export const percentHandled = (handled: number, total: number) => (total > 0 ? Math.round((handled / total) * 100) : 100);

/** Every missing file over the channels, with the channel's name, and the count beyond them. */
export function missingFiles(state: ReplayState): { files: Array<MissingFile & { channel: string }>; unlisted: number } {
  const reports = Object.values(state.missing);
  return {
    files: reports.flatMap((r) => r.files.map((f) => ({ ...f, channel: r.channel }))),
    unlisted: reports.reduce((n, r) => n + r.unlisted, 0),
  };
}
