// The vault page's records and rules: entries as the service and the send queue list them,
// the search filter, the media of stored entries, the content an edit writes back and the
// text a failed save shows.
import type { Attachment } from '../conversation/message';
import { parseContent } from '../conversation/records';

export interface VaultEntry {
  id: string;
  content: string;
  pinned: boolean;
  created_at: string;
  updated_at: string;
  /** Present only while the entry waits in the send queue. */
  send_state?: 'pending' | 'failed' | 'rejected';
}

export interface VaultItem {
  entry: VaultEntry;
  text: string;
  attachments: Attachment[];
  time: number;
}

const VAULT_PLACE = { conversationId: 'vault', inVault: true } as const;

export function toVaultItem(entry: VaultEntry): VaultItem {
  const { text, attachments } = parseContent(entry.content, VAULT_PLACE);
  return { entry, text: text ?? '', attachments, time: Date.parse(entry.created_at) };
}

export const isStored = (e: VaultEntry) => e.send_state === undefined;
export const isEdited = (e: VaultEntry) => isStored(e) && e.updated_at !== e.created_at;

/** Entries whose text or any file name holds the trimmed query, ignoring case; all without one. */
export function filterVault(items: readonly VaultItem[], query: string): VaultItem[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items.filter(
    (i) => i.text.toLowerCase().includes(q) || i.attachments.some((a) => (a.filename ?? '').toLowerCase().includes(q)),
  );
}

const isVisual = (a: Attachment) => /^(image|video)\//.test(a.content_type ?? '');

/** The files of stored entries, newest entry first, each once: pictures and videos, then the rest. */
export function vaultMedia(items: readonly VaultItem[]): { visual: Attachment[]; files: Attachment[] } {
  const seen = new Set<string>();
  const visual: Attachment[] = [];
  const files: Attachment[] = [];
  for (const item of [...items].reverse()) {
    if (!isStored(item.entry)) continue;
    for (const a of item.attachments) {
      if (seen.has(a.id) || a.id.startsWith('uploading-')) continue;
      seen.add(a.id);
      (isVisual(a) ? visual : files).push(a);
    }
  }
  return { visual, files };
}

/**
 * The content an edit saves: an entry with files keeps its "_att" list exactly as stored and
 * takes the trimmed text as "_txt" (none when empty); one without files is the trimmed text.
 * Null when nothing would be left.
 */
export function editedContent(original: string, text: string): string | null {
  const trimmed = text.trim();
  if (original.startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(original);
      if (parsed && typeof parsed === 'object' && Array.isArray((parsed as { _att?: unknown })._att)) {
        const att = (parsed as { _att: unknown[] })._att;
        if (att.length > 0) return JSON.stringify(trimmed ? { _att: att, _txt: trimmed } : { _att: att });
      }
    } catch {
      // Plain text that starts with a brace.
    }
  }
  return trimmed ? trimmed : null;
}

export type SaveFailure = 'network' | 'tooLarge' | 'other';

/** Which of the three failure lines a failed save shows. */
export function saveFailureKind(error: unknown): SaveFailure {
  const text = String(error instanceof Error ? error.message : error);
  if (/error sending request|connection|timed out|dns error|network error/i.test(text) || /\b5\d\d [A-Z][a-z]/.test(text))
    return 'network';
  if (/the limit is \d+ bytes|content_length out of range|blob size out of range/.test(text)) return 'tooLarge';
  return 'other';
}

/** Whether a day divider goes before item i: the first item, and wherever the calendar day changes. */
export function startsDay(items: readonly VaultItem[], i: number): boolean {
  if (i === 0) return true;
  const a = new Date(items[i - 1].time);
  const b = new Date(items[i].time);
  return a.getFullYear() !== b.getFullYear() || a.getMonth() !== b.getMonth() || a.getDate() !== b.getDate();
}
