// Small import plans and answers for the import page's tests: a history summary, a channel, a
// plan with totals worked out from its parts, a preview, an apply result and a history batch.
import type { ApplyResult, HistoryBatch, HistorySummary, ImportPlan, PlannedChannel, Preview } from './importModel';

export const DAY = 86_400_000;
export const JAN_2 = Date.UTC(2024, 0, 2, 12);

export const history = (messages: number, over: Partial<HistorySummary> & { files?: number; bytes?: number; missing?: string[] } = {}): HistorySummary => ({
  messages,
  first_ms: over.first_ms === undefined ? (messages ? JAN_2 : null) : over.first_ms,
  last_ms: over.last_ms === undefined ? (messages ? JAN_2 + 10 * DAY : null) : over.last_ms,
  media: { files: over.files ?? 0, bytes: over.bytes ?? 0, local_missing: over.missing ?? [] },
});

export const channel = (id: string, name: string, over: Partial<PlannedChannel> = {}): PlannedChannel => ({
  source_id: id,
  name,
  kind: 'text',
  category: null,
  description: null,
  exists: false,
  private: false,
  archived: false,
  overwrites: [],
  history: history(0),
  threads: [],
  notes: [],
  ...over,
});

export function plan(over: Partial<ImportPlan> = {}, totals: Partial<ImportPlan['totals']> = {}): ImportPlan {
  const channels = over.channels ?? [channel('C1', 'general', { history: history(3) })];
  const base: ImportPlan = {
    source: 'telegram',
    group: { name: 'Forum Crew' },
    categories: [],
    channels,
    skipped_channels: [],
    emoji: [],
    roles: [],
    permissions_known: false,
    people: [],
    user_groups: [],
    notes: [],
    warnings: [],
    ...over,
    totals: {
      categories: (over.categories ?? []).length,
      channels: channels.length,
      emoji: (over.emoji ?? []).length,
      people: (over.people ?? []).length,
      overwrites: 0,
      archived_skipped: 0,
      people_with_email: 0,
      to_create_categories: (over.categories ?? []).filter((c) => !c.exists).length,
      to_create_channels: channels.filter((c) => !c.exists).length,
      to_upload_emoji: (over.emoji ?? []).filter((e) => !e.exists && e.shortcode).length,
      ...totals,
    },
  };
  return base;
}

export const preview = (p: ImportPlan, over: Partial<Preview> = {}): Preview => ({
  path: '/home/u/export',
  plan: p,
  candidates: [],
  target: null,
  include_archived: false,
  invite_sheet: 'username,display_name\nann,Ann\n',
  ...over,
});

export const applied = (over: Partial<ApplyResult> = {}): ApplyResult => ({
  group_id: 'G1',
  group_name: 'Forum Crew',
  categories_created: 0,
  channels_created: 1,
  emoji_uploaded: 0,
  categories_existing: 0,
  channels_existing: 0,
  emoji_existing: 0,
  email_invites: [],
  failures: [],
  invite_link: null,
  invite_link_existing: false,
  ...over,
});

export const batch = (over: Partial<HistoryBatch> = {}): HistoryBatch => ({
  channel_id: 'ch',
  channel_name: 'general',
  posted: 0,
  handled: 0,
  total: 0,
  done: false,
  failures: [],
  files_missing: [],
  files_missing_unlisted: 0,
  ...over,
});
