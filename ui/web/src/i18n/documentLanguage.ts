// The language the window starts in, and what a language sets on the document (its direction
// and script fonts). Kept apart from the translation library: the page's first script sets
// them before the PIN page it draws, and the translations start from the same choice.
import { chooseStartupLanguage, directionOf, dropsLetterSpacing, languageKey, scriptFontsFor } from './languages';
import { readLocal } from '../state/storage';

function systemLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages?.length) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

/** The device's remembered language, else the system's first that we have, else English. */
export function startupLanguage(): string {
  return chooseStartupLanguage(readLocal(languageKey(null)), systemLanguages());
}

/** Writes lang, dir and the script fonts of a language onto the document. */
export function applyDocumentLanguage(code: string): void {
  const root = document.documentElement;
  root.lang = code;
  root.dir = directionOf(code);
  const fonts = scriptFontsFor(code);
  root.style.setProperty('--font-script', fonts.fontScript ?? 'system-ui');
  root.style.setProperty('--font-sans-extra', fonts.sansExtra ? `${fonts.sansExtra},` : '');
  root.style.setProperty('--body-lh', fonts.lineHeight ?? 'var(--lh)');
  root.style.setProperty('--word-break', fonts.keepAll ? 'keep-all' : 'normal');
  root.dataset.noLetterSpacing = dropsLetterSpacing(code) ? 'true' : 'false';
}
