// Date, time, age and list formatting in the current language. Formatters are made once
// per language and kind; the cache empties on a language change and on window focus, so
// that "today" moves on after midnight.

const cache = new Map<string, Intl.DateTimeFormat | Intl.ListFormat>();

export function clearFormatterCache(): void {
  cache.clear();
}

function dateFormat(lang: string, kind: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${lang}|${kind}`;
  let f = cache.get(key) as Intl.DateTimeFormat | undefined;
  if (!f) {
    f = new Intl.DateTimeFormat(lang, options);
    cache.set(key, f);
  }
  return f;
}

export const formatTime = (lang: string, d: Date) => dateFormat(lang, 'time', { hour: 'numeric', minute: '2-digit' }).format(d);
export const formatClock = (lang: string, d: Date) => dateFormat(lang, 'clock', { hour: '2-digit', minute: '2-digit' }).format(d);
export const formatDayTime = (lang: string, d: Date) =>
  dateFormat(lang, 'day-time', { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }).format(d);
export const formatDayYearTime = (lang: string, d: Date) =>
  dateFormat(lang, 'day-year-time', { year: 'numeric', month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }).format(d);
export const formatMediumDate = (lang: string, d: Date) => dateFormat(lang, 'medium-date', { dateStyle: 'medium' }).format(d);
export const formatMediumDateTime = (lang: string, d: Date) =>
  dateFormat(lang, 'medium-date-time', { dateStyle: 'medium', timeStyle: 'short' }).format(d);
export const formatFull = (lang: string, d: Date) =>
  dateFormat(lang, 'full', { dateStyle: 'full', timeStyle: 'short' }).format(d);

function startOfDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** "Today", "Yesterday", a weekday for 2–6 days back, else month and day (and year when it differs). */
export function formatDayLabel(
  lang: string,
  d: Date,
  now: Date,
  words: { today: string; yesterday: string },
): string {
  const days = Math.round((startOfDay(now) - startOfDay(d)) / 86_400_000);
  if (days === 0) return words.today;
  if (days === 1) return words.yesterday;
  if (days >= 2 && days <= 6)
    return dateFormat(lang, 'day-week', { weekday: 'short', month: 'short', day: 'numeric' }).format(d);
  if (d.getFullYear() === now.getFullYear())
    return dateFormat(lang, 'day-year', { month: 'short', day: 'numeric' }).format(d);
  return dateFormat(lang, 'day-other', { month: 'short', day: 'numeric', year: 'numeric' }).format(d);
}

export type AgeUnit = 's' | 'm' | 'h' | 'd' | 'w' | 'mo' | 'y';

/** The age of a time as a count and unit; a time below 10^12 counts as seconds. Null when invalid. */
export function relativeAge(time: number | Date, nowMs: number): { count: number; unit: AgeUnit } | null {
  let ms = time instanceof Date ? time.getTime() : time;
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  if (ms < 1e12) ms *= 1000;
  const seconds = Math.max(0, Math.floor((nowMs - ms) / 1000));
  if (seconds < 60) return { count: seconds, unit: 's' };
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return { count: minutes, unit: 'm' };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { count: hours, unit: 'h' };
  const days = Math.floor(hours / 24);
  if (days < 7) return { count: days, unit: 'd' };
  const weeks = Math.floor(days / 7);
  if (weeks < 5) return { count: weeks, unit: 'w' };
  const months = Math.floor(days / 30);
  if (months < 12) return { count: months, unit: 'mo' };
  return { count: Math.floor(days / 365), unit: 'y' };
}

/** English form of the age ("25h" is "1d"), or empty text for an invalid time. */
export function formatRelativeAge(time: number | Date, nowMs: number, unitText: (unit: AgeUnit, count: number) => string): string {
  const age = relativeAge(time, nowMs);
  return age ? unitText(age.unit, age.count) : '';
}

export function formatList(lang: string, items: string[], type: 'conjunction' | 'disjunction' | 'unit' = 'conjunction'): string {
  const key = `${lang}|list-${type}`;
  let f = cache.get(key) as Intl.ListFormat | undefined;
  if (!f) {
    f = new Intl.ListFormat(lang, { type, style: type === 'unit' ? 'short' : 'long' });
    cache.set(key, f);
  }
  return f.format(items);
}
