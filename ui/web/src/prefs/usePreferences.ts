// Reading and saving the signed-in user's preferences. Reading is a query that remembers
// the raw object; saving replaces the query's data at once and goes through the spaced writer.
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';

import { invoke } from '../bridge/bridge';
import { appStore } from '../state/appStore';
import { normalizePreferences, parsePreferencesText, type Preferences } from './preferences';
import { PreferencesWriter } from './preferencesWriter';

export const preferencesWriter = new PreferencesWriter({
  write: (userId, json) => invoke('save_preferences', { userId, preferencesJson: json }),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});
// A change made just before the window closes still goes out.
if (typeof window !== 'undefined') window.addEventListener('pagehide', () => preferencesWriter.flush());

export const preferencesKey = (userId: string | undefined) => ['user', 'preferences', userId] as const;

export async function readPreferences(userId: string): Promise<Preferences> {
  const raw = await preferencesWriter.read(userId, async () => parsePreferencesText(await invoke<string | null>('get_preferences', { userId })));
  return normalizePreferences(raw);
}

/** Saves a change of the signed-in user's preferences: shown at once, written by the spaced writer. */
export function savePreferences(queryClient: QueryClient, change: Partial<Preferences>): Promise<void> {
  const id = appStore.currentUser?.id;
  if (!id) return Promise.reject(new Error('not signed in'));
  const merged = { ...preferencesWriter.remembered(id), ...change };
  queryClient.setQueryData(preferencesKey(id), normalizePreferences(merged));
  return preferencesWriter.save(id, change as Record<string, unknown>);
}

export function usePreferences() {
  const userId = appStore.currentUser?.id;
  const queryClient = useQueryClient();
  const query = useQuery({
    queryKey: preferencesKey(userId),
    enabled: !!userId,
    staleTime: 5 * 60_000,
    queryFn: () => readPreferences(userId!),
  });

  const saveAndWait = useCallback((change: Partial<Preferences>) => savePreferences(queryClient, change), [queryClient]);

  const save = useCallback(
    (change: Partial<Preferences>): void => {
      if (!appStore.currentUser) return;
      saveAndWait(change).catch(() => {});
    },
    [saveAndWait],
  );

  return { preferences: query.data, isLoading: query.isLoading, save, saveAndWait };
}
