// The raw link to the program. The shell implements the other side; ui/BRIDGE.md is the
// contract. A test or a development page may install its own transport as
// window.__VENLOX_TRANSPORT__ before the main script runs (the scripted transport).
import { UNBUILT_COMMANDS } from '../generated/commands';

export type Callback = (payload: unknown) => void;

export interface Transport {
  /** Calls a command or a shell operation ("plugin:<area>|<op>"); rejects with the failure. */
  invoke(cmd: string, args: Record<string, unknown> | Uint8Array, options?: InvokeOptions): Promise<unknown>;
  /** Registers a callback the program can call; returns its id. */
  registerCallback(callback: Callback): number;
  unregisterCallback(id: number): void;
  /** True inside the desktop window (the real shell). */
  readonly native: boolean;
  /** Commands the program lists but has no body for in this build; a page does not call them. */
  readonly unbuilt?: ReadonlySet<string>;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

declare global {
  interface Window {
    __VENLOX_TRANSPORT__?: Transport;
    __VENLOX_IPC__?: { deliver(id: number, payload: unknown): void };
    __venloxAppPaste?: () => void;
  }
}

const COMMAND_ORIGIN = 'ipc://localhost/';

/** Callback table shared with the shell: it calls window.__VENLOX_IPC__.deliver(id, payload). */
function callbackTable() {
  const callbacks = new Map<number, Callback>();
  let next = 1;
  window.__VENLOX_IPC__ = {
    deliver(id, payload) {
      callbacks.get(id)?.(payload);
    },
  };
  return {
    register(cb: Callback) {
      const id = next++;
      callbacks.set(id, cb);
      return id;
    },
    unregister(id: number) {
      callbacks.delete(id);
    },
  };
}

/** Commands travel as POST requests to "ipc://localhost/<command>" (see BRIDGE.md). */
export function createIpcTransport(): Transport {
  const table = callbackTable();
  return {
    native: true,
    unbuilt: UNBUILT_COMMANDS,
    async invoke(cmd, args, options) {
      const isBytes = args instanceof Uint8Array;
      const response = await fetch(COMMAND_ORIGIN + encodeURIComponent(cmd), {
        method: 'POST',
        body: isBytes ? (args as Uint8Array<ArrayBuffer>) : JSON.stringify(args),
        headers: {
          'Content-Type': isBytes ? 'application/octet-stream' : 'application/json',
          ...(options?.headers ?? {}),
        },
      });
      const type = response.headers.get('Content-Type') ?? '';
      if (!response.ok) throw await response.text();
      if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
      const text = await response.text();
      return text === '' ? null : JSON.parse(text);
    },
    registerCallback: table.register,
    unregisterCallback: table.unregister,
  };
}

/** Outside the desktop window every call fails; the page still renders its fallbacks. */
export function createDetachedTransport(): Transport {
  let next = 1;
  return {
    native: false,
    invoke: (cmd) => Promise.reject(`${cmd}: not running inside the Venlox window`),
    registerCallback: () => next++,
    unregisterCallback: () => {},
  };
}

function insideShell(): boolean {
  return typeof window !== 'undefined' && window.location?.protocol === 'venlox-app:';
}

let current: Transport | null = null;

export function transport(): Transport {
  if (!current) {
    if (typeof window !== 'undefined' && window.__VENLOX_TRANSPORT__) current = window.__VENLOX_TRANSPORT__;
    else current = insideShell() ? createIpcTransport() : createDetachedTransport();
  }
  return current;
}

/** Whether the program this page talks to has the command built: callers skip one it lacks. */
export function isBuilt(cmd: string): boolean {
  return !transport().unbuilt?.has(cmd);
}

/** Replaces the transport (tests). */
export function setTransport(t: Transport | null): void {
  current = t;
}
