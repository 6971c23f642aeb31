// The open-source notices module, made by the build from what the linked program holds
// (scripts/license-notices.mjs) and embedded with the page as the script
// "license-notices.js", imported the first time a page needs it. A build of the interface
// alone carries a module without notices (null).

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

export const NOTICES_SCRIPT = 'license-notices.js';

/** The notices from a module's value: null for a build without them; anything else is refused. */
export function readNoticesModule(value: unknown): NoticesModule | null {
  if (value === null) return null;
  const module = value as Partial<NoticesModule> | undefined;
  if (!module || typeof module !== 'object' || module.schema !== 1 || !Array.isArray(module.packages) || !Array.isArray(module.texts))
    throw new Error('the open-source notices are not a notices module');
  return module as NoticesModule;
}

type ImportScript = (address: string) => Promise<{ default?: unknown }>;
const importScript: ImportScript = (address) => import(/* @vite-ignore */ address);

let loading: Promise<NoticesModule | null> | null = null;

/** The notices, or null in a build without them. Loaded once and kept; a failed load is tried again next time. */
export function loadNotices(load: ImportScript = importScript): Promise<NoticesModule | null> {
  // From the root: the page's own address may be a nested route ("/open-source/<id>").
  loading ??= load(new URL(`/${NOTICES_SCRIPT}`, document.baseURI).href)
    // A script without a default export is refused, not read as a build without notices.
    .then((script) => readNoticesModule(script.default))
    .catch((error: unknown) => {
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
