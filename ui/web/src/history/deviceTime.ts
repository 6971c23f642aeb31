// Dates of the copy pages, in the user's own language and clock; an unreadable one is not shown.
import { currentLanguage } from '../i18n/i18n';

export function localDateTime(text: string | null | undefined): string | null {
  if (!text) return null;
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return null;
  return at.toLocaleString(currentLanguage() || undefined);
}
