// Global keyboard shortcuts: the table, matching of key combinations, labels, and the one
// listener set shared by every binding.
import i18next from 'i18next';
import { useEffect, useRef } from 'react';

export interface ShortcutDef {
  id: string;
  titleKey: string;
  category: 'Application' | 'Navigation' | 'Search' | 'Voice';
  combo: string;
  held?: boolean;
}

export const SHORTCUTS: ReadonlyArray<ShortcutDef> = [
  { id: 'app.toggleSidebar', titleKey: 'nav:shortcuts.toggleSidebar', category: 'Application', combo: 'mod+b' },
  { id: 'app.toggleRightPanel', titleKey: 'nav:shortcuts.toggleRightPanel', category: 'Application', combo: 'mod+shift+b' },
  { id: 'app.toggleTerminal', titleKey: 'nav:shortcuts.toggleTerminal', category: 'Application', combo: 'mod+`' },
  { id: 'app.toggleSearch', titleKey: 'nav:shortcuts.toggleSearch', category: 'Application', combo: 'mod+k' },
  { id: 'app.lock', titleKey: 'nav:shortcuts.lock', category: 'Application', combo: 'mod+l' },
  { id: 'app.closeWindow', titleKey: 'nav:shortcuts.closeWindow', category: 'Application', combo: 'mod+w' },
  { id: 'app.sync', titleKey: 'nav:shortcuts.sync', category: 'Application', combo: 'mod+r' },
  { id: 'nav.back', titleKey: 'nav:shortcuts.back', category: 'Navigation', combo: 'escape' },
  { id: 'search.next', titleKey: 'nav:shortcuts.searchNext', category: 'Search', combo: 'mod+j' },
  { id: 'search.prev', titleKey: 'nav:shortcuts.searchPrev', category: 'Search', combo: 'mod+k' },
  { id: 'voice.toggleMute', titleKey: 'nav:shortcuts.toggleMute', category: 'Voice', combo: 'mod+shift+m' },
  { id: 'voice.toggleDeafen', titleKey: 'nav:shortcuts.toggleDeafen', category: 'Voice', combo: 'mod+shift+d' },
  { id: 'voice.pushToTalk', titleKey: 'nav:shortcuts.pushToTalk', category: 'Voice', combo: 'mod+shift+space', held: true },
  { id: 'voice.leave', titleKey: 'nav:shortcuts.leave', category: 'Voice', combo: 'mod+shift+h' },
  { id: 'voice.toggleCamera', titleKey: 'nav:shortcuts.toggleCamera', category: 'Voice', combo: 'mod+shift+v' },
  { id: 'voice.toggleScreenShare', titleKey: 'nav:shortcuts.toggleScreenShare', category: 'Voice', combo: 'mod+shift+s' },
];

export interface Combo {
  key: string;
  mod: boolean;
  ctrl: boolean;
  meta: boolean;
  alt: boolean;
  shift: boolean;
}

export function parseCombo(text: string): Combo {
  const combo: Combo = { key: '', mod: false, ctrl: false, meta: false, alt: false, shift: false };
  for (const raw of text.toLowerCase().split('+')) {
    const part = raw.trim();
    if (part === 'mod') combo.mod = true;
    else if (part === 'ctrl' || part === 'control') combo.ctrl = true;
    else if (part === 'meta' || part === 'cmd' || part === 'command') combo.meta = true;
    else if (part === 'alt' || part === 'option') combo.alt = true;
    else if (part === 'shift') combo.shift = true;
    else combo.key = part;
  }
  return combo;
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export const eventKeyName = (key: string) => (key === ' ' ? 'space' : key.toLowerCase());

export function comboMatches(combo: Combo, e: KeyLike): boolean {
  if (eventKeyName(e.key) !== combo.key) return false;
  if (combo.mod && !(e.ctrlKey || e.metaKey)) return false;
  if (combo.ctrl && !e.ctrlKey) return false;
  if (combo.meta && !e.metaKey) return false;
  if (!combo.mod && !combo.ctrl && !combo.meta && (e.ctrlKey || e.metaKey)) return false;
  return e.shiftKey === combo.shift && e.altKey === combo.alt;
}

let overrides: Record<string, string> = {};
const overrideListeners = new Set<() => void>();

export function setShortcutOverrides(next: Record<string, string> | null) {
  overrides = { ...(next ?? {}) };
  overrideListeners.forEach((l) => l());
}

export function onOverridesChange(listener: () => void) {
  overrideListeners.add(listener);
  return () => overrideListeners.delete(listener);
}

export function comboFor(id: string): string {
  return overrides[id] ?? SHORTCUTS.find((s) => s.id === id)?.combo ?? '';
}

const NAMED_KEYS: Record<string, string> = {
  escape: 'common:keys.esc',
  esc: 'common:keys.esc',
  space: 'common:keys.space',
  enter: 'common:keys.enter',
  tab: 'common:keys.tab',
  backspace: 'common:keys.backspace',
  delete: 'common:keys.delete',
  home: 'common:keys.home',
  end: 'common:keys.end',
  pageup: 'common:keys.pageUp',
  pagedown: 'common:keys.pageDown',
};
const ARROWS: Record<string, string> = { arrowup: '↑', arrowdown: '↓', arrowleft: '←', arrowright: '→' };

export function comboLabel(text: string, mac = document.documentElement.dataset.platform === 'macos'): string {
  const c = parseCombo(text);
  const parts: string[] = [];
  if (mac) {
    if (c.mod || c.meta || c.ctrl) parts.push(c.ctrl && !c.mod ? '⌃' : '⌘');
    if (c.alt) parts.push('⌥');
    if (c.shift) parts.push('⇧');
  } else {
    if (c.mod || c.ctrl || c.meta) parts.push('Ctrl');
    if (c.alt) parts.push('Alt');
    if (c.shift) parts.push('Shift');
  }
  let key: string;
  if (NAMED_KEYS[c.key]) key = i18next.t(NAMED_KEYS[c.key]);
  else if (ARROWS[c.key]) key = ARROWS[c.key];
  else if (c.key.length === 1) key = c.key.toUpperCase();
  else key = c.key.charAt(0).toUpperCase() + c.key.slice(1);
  parts.push(key);
  return parts.join(mac ? ' ' : '+');
}

export const shortcutLabel = (id: string) => comboLabel(comboFor(id));

// --- bindings -------------------------------------------------------------------------

interface Binding {
  id: string;
  handler: (e: KeyboardEvent) => void;
  onRelease?: () => void;
  enabled: boolean;
  priority: number;
  preventDefault: boolean;
  order: number;
}

// Each id's bindings, the newest last. The newest enabled one is the id's binding: a later
// binding replaces an earlier one while it is enabled, and the earlier one answers again once
// it is disabled or gone (a page that claims Escape while a bar is open must not leave the
// layout's "go back" dead after it unmounts).
const bindings = new Map<string, Binding[]>();
const held = new Map<string, { binding: Binding; combo: Combo }>();
let order = 0;
let installed = false;

function pickWinner(e: KeyLike): Binding | null {
  let winner: Binding | null = null;
  for (const stack of bindings.values()) {
    const b = stack.findLast((candidate) => candidate.enabled);
    if (!b || !comboMatches(parseCombo(comboFor(b.id)), e)) continue;
    if (!winner || b.priority > winner.priority || (b.priority === winner.priority && b.order < winner.order)) winner = b;
  }
  return winner;
}

function releaseAll() {
  for (const [id, h] of held) {
    held.delete(id);
    h.binding.onRelease?.();
  }
}

function onKeyDown(e: KeyboardEvent) {
  const winner = pickWinner(e);
  if (!winner) return;
  if (winner.preventDefault) e.preventDefault();
  if (winner.onRelease) {
    if (held.has(winner.id) || e.repeat) return;
    held.set(winner.id, { binding: winner, combo: parseCombo(comboFor(winner.id)) });
  }
  winner.handler(e);
}

function onKeyUp(e: KeyboardEvent) {
  const key = eventKeyName(e.key);
  for (const [id, h] of held) {
    const c = h.combo;
    const modifierUp =
      ((c.mod || c.ctrl) && key === 'control') || ((c.mod || c.meta) && key === 'meta') || (c.shift && key === 'shift') || (c.alt && key === 'alt');
    if (key === c.key || modifierUp) {
      held.delete(id);
      h.binding.onRelease?.();
    }
  }
}

function onVisibility() {
  if (document.visibilityState !== 'visible') releaseAll();
}

function install() {
  if (installed) return;
  installed = true;
  window.addEventListener('keydown', onKeyDown);
  window.addEventListener('keyup', onKeyUp);
  window.addEventListener('blur', releaseAll);
  window.addEventListener('pagehide', releaseAll);
  document.addEventListener('visibilitychange', onVisibility);
}

function uninstall() {
  if (!installed || bindings.size > 0) return;
  installed = false;
  window.removeEventListener('keydown', onKeyDown);
  window.removeEventListener('keyup', onKeyUp);
  window.removeEventListener('blur', releaseAll);
  window.removeEventListener('pagehide', releaseAll);
  document.removeEventListener('visibilitychange', onVisibility);
}

export interface ShortcutOptions {
  enabled?: boolean;
  priority?: number;
  preventDefault?: boolean;
  onRelease?: () => void;
}

/** Binds a handler to a shortcut id while the component lives. */
export function bindShortcut(id: string, handler: (e: KeyboardEvent) => void, options: ShortcutOptions = {}): () => void {
  if (bindings.has(id))
    console.warn(`[keyboard] "${id}" is already registered; overwriting. Each global command should have a single owner.`);
  const binding: Binding = {
    id,
    handler,
    onRelease: options.onRelease,
    enabled: options.enabled ?? true,
    priority: options.priority ?? 0,
    preventDefault: options.preventDefault ?? true,
    order: order++,
  };
  bindings.set(id, [...(bindings.get(id) ?? []), binding]);
  install();
  return () => {
    const rest = (bindings.get(id) ?? []).filter((b) => b !== binding);
    if (rest.length) bindings.set(id, rest);
    else bindings.delete(id);
    if (held.get(id)?.binding === binding) held.delete(id);
    uninstall();
  };
}

export function useShortcut(id: string, handler: (e: KeyboardEvent) => void, options: ShortcutOptions = {}) {
  const ref = useRef(handler);
  ref.current = handler;
  const releaseRef = useRef(options.onRelease);
  releaseRef.current = options.onRelease;
  const { enabled = true, priority = 0, preventDefault = true } = options;
  const heldShortcut = options.onRelease !== undefined;
  useEffect(
    () =>
      bindShortcut(id, (e) => ref.current(e), {
        enabled,
        priority,
        preventDefault,
        onRelease: heldShortcut ? () => releaseRef.current?.() : undefined,
      }),
    [id, enabled, priority, preventDefault, heldShortcut],
  );
}

/**
 * Escape for something open on top of the page (a viewer, a preview, a confirmation bar): taken
 * before the window's shortcuts and marked handled, so closing it does not also go back a page.
 */
export function useEscapeFirst(onEscape: () => void, enabled = true) {
  const ref = useRef(onEscape);
  ref.current = onEscape;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      ref.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [enabled]);
}
