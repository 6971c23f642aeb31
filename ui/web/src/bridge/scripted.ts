// A transport that answers commands from a script: a table of command name to a value, a
// failure text, or a function of the arguments. Used by tests and by the browser checks.
import type { Callback, Transport } from './transport';

export type Answer = unknown | { fail: string } | ((args: Record<string, unknown>) => unknown);
export type Script = Record<string, Answer>;

export interface ScriptedTransport extends Transport {
  calls: Array<{ cmd: string; args: unknown }>;
  emit(event: string, payload?: unknown): void;
}

export function createScriptedTransport(script: Script): ScriptedTransport {
  const callbacks = new Map<number, Callback>();
  const listeners = new Map<string, number[]>();
  let next = 1;
  const calls: ScriptedTransport['calls'] = [];
  return {
    native: false,
    calls,
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const { event, handler } = args as { event: string; handler: number };
        listeners.set(event, [...(listeners.get(event) ?? []), handler]);
        return next++;
      }
      if (cmd === 'plugin:event|unlisten') return null;
      if (!(cmd in script)) throw `${cmd}: not scripted`;
      const answer = script[cmd];
      if (typeof answer === 'function') return (answer as (a: unknown) => unknown)(args);
      if (answer && typeof answer === 'object' && 'fail' in (answer as object)) throw (answer as { fail: string }).fail;
      return answer;
    },
    registerCallback(cb) {
      const id = next++;
      callbacks.set(id, cb);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    emit(event, payload) {
      for (const id of listeners.get(event) ?? []) callbacks.get(id)?.({ event, payload });
    },
  };
}
