// Where this device's keys are kept, as the program reports it: the desktop keyring or the key
// file, and a move to the key file after the keyring refused a write that the user has not been
// told of yet. The Security page names the store; the layout tells of the move once.
import { useQuery, useQueryClient } from '@tanstack/react-query';

import { invoke } from '../bridge/bridge';

export interface KeyStore {
  store: 'keyring' | 'file';
  /** The keyring's refusal while the move to the key file is still to be told, else null. */
  fallback: { refusal: string } | null;
}

export const keyStoreKey = ['keystore-backend'] as const;

/** The answer of `get_keystore_backend`, or null when it is not one. */
export function keyStoreFrom(answer: unknown): KeyStore | null {
  if (!answer || typeof answer !== 'object') return null;
  const { store, fallback } = answer as { store?: unknown; fallback?: unknown };
  if (store !== 'keyring' && store !== 'file') return null;
  const refusal = fallback && typeof fallback === 'object' ? (fallback as { refusal?: unknown }).refusal : undefined;
  return { store, fallback: typeof refusal === 'string' ? { refusal } : null };
}

export function useKeyStore() {
  return useQuery({
    queryKey: keyStoreKey,
    queryFn: async () => {
      const answer = await invoke<unknown>('get_keystore_backend');
      const read = keyStoreFrom(answer);
      if (!read) throw new Error(`unexpected answer: ${JSON.stringify(answer)}`);
      return read;
    },
    staleTime: Infinity,
    retry: false,
  });
}

/** Ends the notice of the move: at once on the page, and in the program so no later start shows it. */
export function useDismissKeyStoreFallback(): () => void {
  const client = useQueryClient();
  return () => {
    client.setQueryData<KeyStore>(keyStoreKey, (known) => (known ? { ...known, fallback: null } : known));
    invoke('dismiss_keystore_fallback').catch((e: unknown) => console.warn('[keystore] dismiss_keystore_fallback failed:', e));
  };
}
