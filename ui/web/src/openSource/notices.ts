// The open-source notices module, generated right after the program links
// (scripts/license-notices.mjs) and kept beside it; the program hands it over the first
// time a page needs it. A build without the file (a development build) has none.
import { invoke } from '../bridge/bridge';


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

let loading: Promise<NoticesModule | null> | null = null;

/** The notices, or null in a build without them. Loaded once and kept; a failed read is tried again next time. */
export function loadNotices(): Promise<NoticesModule | null> {
  loading ??= invoke<NoticesModule | null>('get_open_source_notices').catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}

export const packageId = (p: Pick<NoticePackage, 'ecosystem' | 'name' | 'version'>) => `${p.ecosystem}:${p.name}@${p.version}`;

/** The packages whose name or licence contains the trimmed text, ignoring case. */
export function filterPackages(packages: NoticePackage[], text: string): NoticePackage[] {
  const wanted = text.trim().toLowerCase();
  if (wanted === '') return packages;
  return packages.filter((p) => p.name.toLowerCase().includes(wanted) || p.license.toLowerCase().includes(wanted));
}
