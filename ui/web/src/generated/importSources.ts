// Generated from venlox-api/include/venlox/api/import_sources.inc by
// ui/tools/contracts_ts_gen.cpp (the build rewrites it); do not edit.

/** Every source an import reads or an imported message names, by its wire key. */
export const IMPORT_SOURCES = ['discord', 'slack', 'telegram', 'matrix'] as const;

export type ImportSourceKey = (typeof IMPORT_SOURCES)[number];

/** Each service's own name, shown as is in every language. */
export const IMPORT_SOURCE_TITLES: Readonly<Record<ImportSourceKey, string>> = {
  discord: 'Discord',
  slack: 'Slack',
  telegram: 'Telegram',
  matrix: 'Matrix',
};

/** The sources the import page offers, with how each export is picked (primary first) and the
 * extensions a picked file may have. */
export const IMPORT_PAGE_SOURCES = {
  slack: { pickWays: ['zip', 'folder'], extensions: ['zip'] },
  telegram: { pickWays: ['folder', 'file'], extensions: ['json'] },
  matrix: { pickWays: ['file', 'folder'], extensions: ['zip', 'json'] },
} as const;

/** What the page tells of each source's export: whether its messages can follow, whether its
 * channels sit in categories, whether it marks channels archived and whether its people come
 * with e-mail addresses. */
export const IMPORT_SOURCE_TRAITS: Readonly<Record<ImportSourceKey, { historyImported: boolean; hasCategories: boolean; archivedChannels: boolean; emailInvites: boolean }>> = {
  discord: { historyImported: false, hasCategories: true, archivedChannels: false, emailInvites: false },
  slack: { historyImported: true, hasCategories: false, archivedChannels: true, emailInvites: true },
  telegram: { historyImported: true, hasCategories: false, archivedChannels: false, emailInvites: false },
  matrix: { historyImported: true, hasCategories: false, archivedChannels: false, emailInvites: false },
};
