// The per-device switch of the in-app terminal as one query, so that the Security page and the
// quick switcher show the same state: anything but true (a failure included) counts as off, and
// a change shows at once everywhere and is put back when the program refuses it.
import { useQuery, useQueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';

export const terminalSwitchKey = ['terminal-enabled'] as const;

/** Whether the terminal is on, or null until the program has said. */
export function useTerminalEnabled(): boolean | null {
  const answer = useQuery({
    queryKey: terminalSwitchKey,
    queryFn: () => invoke<unknown>('get_terminal_enabled').then((on) => on === true, () => false),
    staleTime: Infinity,
  });
  return answer.data ?? null;
}

export function useSetTerminalEnabled(): (on: boolean) => void {
  const client = useQueryClient();
  return (on) => {
    client.setQueryData(terminalSwitchKey, on);
    invoke('set_terminal_enabled', { enabled: on }).catch((e: unknown) => {
      console.warn('[security] set_terminal_enabled failed:', e);
      client.setQueryData(terminalSwitchKey, !on);
    });
  };
}
