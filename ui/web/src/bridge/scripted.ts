// A transport that answers commands from a script: a table of command name to a value, a
// failure text, a function of the arguments, a sequence of answers (the last one repeats), or
// messages streamed to a channel argument before answering. Used by tests and browser checks.
import type { Callback, Transport } from './transport';

export type Answer =
  | unknown
  | { fail: string }
  | { sequence: Answer[] }
  | { stream: { arg: string; messages: unknown[] }; then: Answer }
  | ((args: Record<string, unknown>) => unknown);
export type Script = Record<string, Answer>;

export interface ScriptedTransport extends Transport {
  calls: Array<{ cmd: string; args: unknown }>;
  emit(event: string, payload?: unknown): void;
}

/** `unbuilt`: the commands the scripted program is to lack, as a build without their bodies does. */
export function createScriptedTransport(script: Script, unbuilt?: ReadonlySet<string>): ScriptedTransport {
  const callbacks = new Map<number, Callback>();
  const listeners = new Map<string, number[]>();
  let next = 1;
  const calls: ScriptedTransport['calls'] = [];
  const counts = new Map<string, number>();
  return {
    native: false,
    unbuilt,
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
      const asked = (counts.get(cmd) ?? 0) + 1;
      counts.set(cmd, asked);
      const settle = (answer: Answer): unknown => {
        if (typeof answer === 'function') return (answer as (a: unknown) => unknown)(args);
        if (!answer || typeof answer !== 'object') return answer;
        if ('fail' in answer) throw (answer as { fail: string }).fail;
        if ('sequence' in answer) {
          const list = (answer as { sequence: Answer[] }).sequence;
          return settle(list[Math.min(asked, list.length) - 1]);
        }
        if ('stream' in answer) {
          const { stream, then } = answer as { stream: { arg: string; messages: unknown[] }; then: Answer };
          const channel = (args as Record<string, { id?: number }>)[stream.arg];
          const deliver = channel?.id !== undefined ? callbacks.get(channel.id) : undefined;
          stream.messages.forEach((message, index) => deliver?.({ index, message }));
          deliver?.({ index: stream.messages.length, end: true });
          return settle(then);
        }
        return answer;
      };
      return settle(script[cmd]);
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
