// Saved messages as the "/saved" page shows them. The marks live only on this device; an
// item whose message this device no longer holds stays listed as unavailable.
import { invoke } from '../bridge/bridge';

export interface SavedItem {
  message_id: string;
  conversation_id: string;
  saved_at: string;
  available: boolean;
  content: string | null;
  sender_id: string | null;
  sent_at: string | null;
}

/** Every saved list in the cache is stale after any change of a mark. */
export const BOOKMARKS_KEY = ['bookmarks'] as const;
export const SAVED_KEY = ['bookmarks', 'saved'] as const;
export const SAVED_STALE_MS = 30_000;

export async function listSaved(): Promise<SavedItem[]> {
  return (await invoke<SavedItem[] | null>('list_saved_messages', {})) ?? [];
}

/** Saves an unsaved message or removes its mark; the answer is whether it is saved now. */
export const toggleSaved = (messageId: string) => invoke<boolean>('toggle_saved_message', { messageId });
export const unsave = (messageId: string) => invoke<boolean>('unsave_message', { messageId });

/** The text of a stored content: plain text, or the "_txt" of its JSON form. */
export function savedText(content: string | null): string {
  if (!content) return '';
  if (content.startsWith('{')) {
    try {
      const parsed = JSON.parse(content) as { _txt?: unknown };
      if (parsed && typeof parsed === 'object') return typeof parsed._txt === 'string' ? parsed._txt : '';
    } catch {
      // not the JSON form: the text itself
    }
  }
  return content;
}

export type AgeUnit = 's' | 'm' | 'h' | 'd' | 'w' | 'mo' | 'y';

/** Milliseconds since the epoch of a saved time: the database's UTC "YYYY-MM-DD HH:MM:SS",
 * an ISO text, or a number (below 10^12 seconds, else milliseconds). NaN when unreadable. */
export function savedTime(value: string | number): number {
  if (typeof value === 'number') return value < 1e12 ? value * 1000 : value;
  const text = value.trim();
  if (/^\d+(\.\d+)?$/.test(text)) return savedTime(Number(text));
  const sqlite = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(text) ? `${text.replace(' ', 'T')}Z` : text;
  return text ? Date.parse(sqlite) : NaN;
}

/** The relative age of a saved time, or null when it cannot be read. */
export function relativeAge(value: string | number, now: number): { count: number; unit: AgeUnit } | null {
  const at = savedTime(value);
  if (!Number.isFinite(at)) return null;
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (seconds < 60) return { count: seconds, unit: 's' };
  if (minutes < 60) return { count: minutes, unit: 'm' };
  if (hours < 24) return { count: hours, unit: 'h' };
  if (days < 7) return { count: days, unit: 'd' };
  if (days < 35) return { count: Math.floor(days / 7), unit: 'w' };
  if (days < 360) return { count: Math.floor(days / 30), unit: 'mo' };
  return { count: Math.max(1, Math.floor(days / 365)), unit: 'y' };
}
