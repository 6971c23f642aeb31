// The one module through which the interface reaches the program: commands, global
// events, the device-revoked and upgrade-required reactions, and the shell's operations.
import { describeError } from '../errors/describeError';
import type { CommandCall } from '../generated/commands';
import { Channel } from './channel';
import { isBuilt, transport, type InvokeOptions } from './transport';

export { Channel };

type Handler = () => Promise<void> | void;

interface HandlerSlot {
  handler: Handler | null;
  running: boolean;
  label: string;
}

const deviceRevoked: HandlerSlot = { handler: null, running: false, label: '[device_revoked] handler failed' };
const upgradeRequired: HandlerSlot = { handler: null, running: false, label: '[upgrade_required] handler failed' };

function trigger(slot: HandlerSlot): void {
  const handler = slot.handler;
  if (!handler || slot.running) return;
  slot.running = true;
  queueMicrotask(async () => {
    try {
      await handler();
    } catch (e) {
      console.error(slot.label, e);
    } finally {
      slot.running = false;
    }
  });
}

function register(slot: HandlerSlot, handler: Handler): () => void {
  slot.handler = handler;
  return () => {
    if (slot.handler === handler) slot.handler = null;
  };
}

export const onDeviceRevoked = (handler: Handler) => register(deviceRevoked, handler);
export const onUpgradeRequired = (handler: Handler) => register(upgradeRequired, handler);
export const deviceWasRevoked = () => trigger(deviceRevoked);

const matchesMarker = (text: string, marker: string) => text === marker || text.endsWith(`: ${marker}`);

function rawFailureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/**
 * Calls a command; a failure rejects with its localised text. The name and the arguments
 * are checked against the program's command list: an unknown command, a key the command
 * does not declare, a missing required key or a value of the wrong type fails the build.
 */
export const invoke = <T = unknown>(...call: CommandCall): Promise<T> => {
  const [cmd, args, options]: UncheckedCall = call;
  return send<T>(cmd, args, options);
};

type UncheckedCall = [cmd: string, args?: Record<string, unknown> | Uint8Array, options?: InvokeOptions];

/** A command or a shell operation by name, unchecked; the shell's operations go through here. */
async function send<T>(...[cmd, args = {}, options]: UncheckedCall): Promise<T> {
  try {
    return (await transport().invoke(cmd, args, options)) as T;
  } catch (failure) {
    const raw = rawFailureText(failure);
    if (matchesMarker(raw, 'device_revoked')) trigger(deviceRevoked);
    if (matchesMarker(raw, 'upgrade_required')) trigger(upgradeRequired);
    if (typeof failure === 'string') throw describeError(failure);
    if (failure instanceof Error) {
      const described = describeError(failure.message);
      throw described === failure.message ? failure : new Error(described);
    }
    throw failure;
  }
}

export type EventTarget = string | { kind: 'Any' } | { kind: 'AnyLabel'; label: string };

/** Subscribes to a global event; resolves to the unsubscribe function. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  target: EventTarget = { kind: 'Any' },
): Promise<() => void> {
  const t = transport();
  const id = t.registerCallback((e) => handler((e as { payload: T }).payload));
  const resolvedTarget = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
  try {
    const eventId = await t.invoke('plugin:event|listen', { event, target: resolvedTarget, handler: id });
    return () => {
      t.unregisterCallback(id);
      t.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  } catch (e) {
    t.unregisterCallback(id);
    throw e;
  }
}

/** Like listen, but returns the unsubscribe at once; unsubscribing early cancels the subscription when it lands. */
export function listenSafe<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let unlisten: (() => void) | null = null;
  let cancelled = false;
  listen<T>(event, handler).then(
    (off) => {
      if (cancelled) off();
      else unlisten = off;
    },
    (e) => console.warn(`[bridge] listen ${event} failed`, e),
  );
  return () => {
    cancelled = true;
    unlisten?.();
  };
}

/** The window's file drag-and-drop: "enter", "over", "leave", and "drop" with the dropped paths. */
export const onWindowDragDrop = (handler: (e: { type: string; paths?: string[] }) => void) =>
  listenSafe<{ type: string; paths?: string[] }>('window:drag-drop', (e) => e && handler(e));

// --- the shell's operations the interface uses ------------------------------------------

const plugin = <T = unknown>(op: string, args: Record<string, unknown> = {}) => send<T>(`plugin:${op}`, args);

export const getVersion = () => plugin<string>('app|version');
export const relaunch = () => plugin<void>('process|restart');
export const exit = (status = 0) => plugin<void>('process|exit', { code: status });
export const shellOpen = (url: string) => plugin<void>('opener|open', { path: url });
export const hideWindow = () => invoke<void>('hide_window');

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

export async function dialogOpen(options: OpenDialogOptions): Promise<string | string[] | null> {
  const picked = await invoke<string | string[] | null>('pick_open_paths', { options });
  if (picked === null || picked === undefined) return null;
  const list = Array.isArray(picked) ? picked : [picked];
  if (list.length === 0) return null;
  return options.multiple ? list : list[0];
}

export const dialogSave = (options: { defaultPath?: string; filters?: DialogFilter[] }) =>
  invoke<string | null>('pick_save_path', { options });

export const readFile = (path: string) => plugin<Uint8Array>('fs|read_file', { path });
export async function stat(path: string) {
  const s = await plugin<{ size: number; isFile: boolean; isDirectory: boolean; mtime?: number | null }>('fs|stat', {
    path,
  });
  return { size: s.size, isFile: s.isFile, isDirectory: s.isDirectory, modifiedAtMs: s.mtime ?? 0 };
}

const escapeMarkup = (text: string) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
export const sendNotification = ({ title, body }: { title: string; body?: string }) =>
  plugin<void>('notification|notify', { options: { title: escapeMarkup(title), body: body ? escapeMarkup(body) : undefined } });
export const isPermissionGranted = () => plugin<boolean>('notification|is_permission_granted');
export async function requestPermission(): Promise<'granted' | 'denied' | 'default'> {
  const answer = await plugin<string>('notification|request_permission');
  return answer === 'granted' || answer === 'denied' ? answer : 'default';
}

export const readClipboardText = () => invoke<string>('read_clipboard_text');
export async function readClipboardImage(): Promise<Uint8Array | null> {
  const bytes = await invoke<Uint8Array | number[]>('read_clipboard_image');
  const array = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes ?? []);
  return array.length === 0 ? null : array;
}
export const readClipboardFiles = () => invoke<string[]>('read_clipboard_files');
export const writeClipboardText = (text: string) => invoke<boolean>('write_clipboard_text', { text });
export const stageAttachment = (body: Uint8Array) => invoke<{ id: string }>('stage_attachment', body);
export const discardStagedAttachment = (stagedId: string) => invoke<void>('discard_staged_attachment', { stagedId });
export const setTrayUnread = (count: number, tooltip: string) => invoke<void>('tray_set_unread', { count, tooltip });
export const setTrayLabels = (labels: Record<string, string>) => invoke<void>('tray_set_labels', { labels });
export const setTrayCloseToTray = (enabled: boolean) => invoke<void>('tray_set_close_to_tray', { enabled });
export const setTrayEnabled = (enabled: boolean) => invoke<void>('tray_set_enabled', { enabled });
export const appHandlesPaste = () => invoke<boolean>('app_handles_paste');

export interface UpdateHandle {
  version: string;
  downloadAndInstall(onProgress: (event: unknown) => void): Promise<void>;
}

export async function check(): Promise<UpdateHandle | null> {
  // A build without the updater has nothing to ask: no update is found.
  if (!isBuilt('check_for_update')) return null;
  const found = await invoke<{ version: string } | null>('check_for_update');
  if (!found) return null;
  return {
    version: found.version,
    downloadAndInstall: (onProgress) => invoke<void>('install_verified_update', { onEvent: new Channel(onProgress) }),
  };
}

// --- the window facade ------------------------------------------------------------------

export interface LogicalSize {
  width: number;
  height: number;
}
export interface LogicalPosition {
  x: number;
  y: number;
}
export interface Monitor {
  position: LogicalPosition;
  size: LogicalSize;
  scaleFactor: number;
}

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthWest'
  | 'NorthEast'
  | 'SouthWest'
  | 'SouthEast';

/** Operations on the window "main"; every call goes through the shell's window area. */
export function getCurrentWindow() {
  const w = <T = void>(op: string, args: Record<string, unknown> = {}) => plugin<T>(`window|${op}`, { label: 'main', ...args });
  return {
    minimize: () => w('minimize'),
    toggleMaximize: () => w('toggle_maximize'),
    close: () => w('close'),
    startDragging: () => w('start_dragging'),
    startResizeDragging: (direction: ResizeDirection) => w('start_resize_dragging', { value: direction }),
    setSize: (size: LogicalSize) => w('set_size', { value: { Logical: size } }),
    setPosition: (position: LogicalPosition) => w('set_position', { value: { Logical: position } }),
    innerSize: () => w<LogicalSize>('inner_size'),
    outerPosition: () => w<LogicalPosition>('outer_position'),
    scaleFactor: () => w<number>('scale_factor'),
    setBadgeCount: (count: number | null) => w('set_badge_count', { value: count }),
    /** The window's icon: a served PNG by its path, with its bytes in base64 for the shell to decode. */
    setIcon: (path: string, png: string) => w('set_icon', { value: { path, png } }),
    // Centring is not a granted window operation: the page computes the position itself.
    async center(size: LogicalSize) {
      const monitor = await plugin<Monitor | null>('window|current_monitor', { label: 'main' });
      if (!monitor) return;
      const scale = monitor.scaleFactor || 1;
      await w('set_position', {
        value: {
          Logical: {
            x: Math.round(monitor.position.x / scale + (monitor.size.width / scale - size.width) / 2),
            y: Math.round(monitor.position.y / scale + (monitor.size.height / scale - size.height) / 2),
          },
        },
      });
    },
  };
}

export const availableMonitors = () => plugin<Monitor[]>('window|available_monitors', { label: 'main' });
