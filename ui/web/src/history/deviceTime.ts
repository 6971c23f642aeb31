// Dates of the copy pages, in the user's own language and clock; an unreadable one is not shown.
import i18next from 'i18next';

export function localDateTime(text: string | null | undefined): string | null {
  if (!text) return null;
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return null;
  return at.toLocaleString(i18next.language || undefined);
}
