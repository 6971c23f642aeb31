// Taking a new key combination for a shortcut from one key press, and the overrides that
// result: a combination equal to the default removes the override.
import { eventKeyName, SHORTCUTS, type KeyLike } from './shortcuts';

const MODIFIER_KEYS = new Set(['control', 'meta', 'alt', 'shift', 'os', 'altgraph', 'capslock']);

/** "cancel" for a bare Escape, null for a modifier on its own, else the combination. */
export function capturedCombo(e: KeyLike): string | 'cancel' | null {
  const key = eventKeyName(e.key);
  if (key === 'escape' && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) return 'cancel';
  if (MODIFIER_KEYS.has(key)) return null;
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push('mod');
  if (e.altKey) parts.push('alt');
  if (e.shiftKey) parts.push('shift');
  parts.push(key);
  return parts.join('+');
}

export const defaultCombo = (id: string) => SHORTCUTS.find((s) => s.id === id)?.combo ?? '';

export function withOverride(overrides: Record<string, string> | null, id: string, combo: string): Record<string, string> {
  const next = { ...(overrides ?? {}) };
  if (combo === defaultCombo(id)) delete next[id];
  else next[id] = combo;
  return next;
}

export function withoutOverride(overrides: Record<string, string> | null, id: string): Record<string, string> {
  const next = { ...(overrides ?? {}) };
  delete next[id];
  return next;
}
