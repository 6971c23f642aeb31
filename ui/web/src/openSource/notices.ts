// The open-source notices module, generated when the app is built (scripts/license-notices.mjs)
// and loaded the first time a page needs it. A development build has none.

export interface NoticePackage {
  name: string;
  version: string;
  ecosystem: string;
  license: string;
  texts: number[];
}
export interface NoticesModule {
  schema: 1;
  product: string;
  packages: NoticePackage[];
  texts: string[];
}

const generated = import.meta.glob<NoticesModule>('../generated/license-notices.json', { import: 'default' });

let loading: Promise<NoticesModule | null> | null = null;

/** The notices, or null in a build without them. Loaded once and kept. */
export function loadNotices(): Promise<NoticesModule | null> {
  const load = Object.values(generated)[0];
  loading ??= load ? load() : Promise.resolve(null);
  return loading;
}

export const packageId = (p: Pick<NoticePackage, 'ecosystem' | 'name' | 'version'>) => `${p.ecosystem}:${p.name}@${p.version}`;

/** The packages whose name or licence contains the trimmed text, ignoring case. */
export function filterPackages(packages: NoticePackage[], text: string): NoticePackage[] {
  const wanted = text.trim().toLowerCase();
  if (wanted === '') return packages;
  return packages.filter((p) => p.name.toLowerCase().includes(wanted) || p.license.toLowerCase().includes(wanted));
}
