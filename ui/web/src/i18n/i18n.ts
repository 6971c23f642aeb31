// The translation setup: English is part of the main script, every other language is one
// asset ("locale-<code>") loaded on demand; missing or empty texts fall back to English.
import i18next, { type Resource } from 'i18next';
import { initReactI18next } from 'react-i18next';

import { english } from './catalogs/en';
import { clearFormatterCache } from './format';
import { applyDocumentLanguage, startupLanguage } from './documentLanguage';
import { FALLBACK_LANGUAGE, LANGUAGE_CODES, NAMESPACES, languageKey, resolveLanguage } from './languages';

export const LOAD_TIMEOUT_MS = 3000;

type Catalogs = Record<string, Record<string, unknown>>;
const catalogModules = import.meta.glob<{ default: Catalogs }>('./catalogs/locale-*.ts');

function moduleFor(code: string) {
  return catalogModules[`./catalogs/locale-${code}.ts`];
}

export function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

/** Adds a language's namespaces, ignoring names that are not ours; existing texts win. */
export function addCatalogs(code: string, catalogs: Catalogs, source: string): void {
  for (const [ns, texts] of Object.entries(catalogs)) {
    if (!(NAMESPACES as readonly string[]).includes(ns)) {
      console.warn('[i18n] ignoring unknown namespace', `"${ns}"`, source);
      continue;
    }
    i18next.addResourceBundle(code, ns, texts, true, false);
  }
}

function hasCatalogs(code: string): boolean {
  return NAMESPACES.some((ns) => i18next.hasResourceBundle(code, ns));
}

const loading = new Map<string, Promise<boolean>>();

/** Loads a language's catalogs once; reports whether it now has any. */
export function loadLanguage(code: string): Promise<boolean> {
  if (hasCatalogs(code)) return Promise.resolve(true);
  const running = loading.get(code);
  if (running) return running;
  const load = moduleFor(code);
  const task = (async () => {
    try {
      if (!load) throw new Error('no catalog asset');
      const mod = await withTimeout(load(), LOAD_TIMEOUT_MS);
      addCatalogs(code, mod.default, `locale-${code}`);
      return hasCatalogs(code);
    } catch (e) {
      console.warn(`[i18n] could not load "${code}"; showing English`, e);
      return false;
    } finally {
      loading.delete(code);
    }
  })();
  loading.set(code, task);
  return task;
}

export async function switchLanguage(code: string): Promise<void> {
  try {
    const loaded = code === FALLBACK_LANGUAGE || (await loadLanguage(code));
    await i18next.changeLanguage(loaded ? code : FALLBACK_LANGUAGE);
  } catch (e) {
    console.warn(`[i18n] could not switch to "${code}"`, e);
  }
}

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* not remembered */
  }
}

export function rememberedLanguage(userId: string | null): string | null {
  return resolveLanguage(storageGet(languageKey(userId)));
}

/** Resolves, remembers (for the user, and for the device too) and switches. */
export async function setLanguage(tag: string, userId: string | null): Promise<void> {
  const code = resolveLanguage(tag) ?? FALLBACK_LANGUAGE;
  if (userId) storageSet(languageKey(userId), code);
  storageSet(languageKey(null), code);
  await switchLanguage(code);
}

export function currentLanguage(): string {
  return i18next.resolvedLanguage ?? i18next.language ?? FALLBACK_LANGUAGE;
}

/** Starts the translation library; resolves once the start-up language is current. */
export async function initI18n(): Promise<void> {
  i18next.on('languageChanged', (code) => {
    applyDocumentLanguage(code);
    clearFormatterCache();
  });
  // Formatters are made again after the window regains focus, so that "today" moves on.
  if (typeof window !== 'undefined') window.addEventListener('focus', clearFormatterCache);
  await i18next.use(initReactI18next).init({
    resources: { en: english } as Resource,
    lng: FALLBACK_LANGUAGE,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: [...LANGUAGE_CODES],
    nonExplicitSupportedLngs: false,
    load: 'currentOnly',
    ns: [...NAMESPACES],
    defaultNS: 'common',
    returnEmptyString: false,
    interpolation: { escapeValue: false },
    react: { useSuspense: false },
    // The library's advertisement in the console would sit in every user's diagnostic log.
    showSupportNotice: false,
  });
  // The document is already in the start-up language (the page's first script set it for the
  // PIN page it may have drawn); it turns back to English only if that language cannot load.
  const startup = startupLanguage();
  applyDocumentLanguage(startup);
  await switchLanguage(startup);
}

export { i18next };
