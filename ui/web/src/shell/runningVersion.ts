import { useQuery } from '@tanstack/react-query';

import { getVersion } from '../bridge/bridge';

export const runningVersionKey = ['app-version'] as const;

/**
 * The version of the program that runs this page. After an update restarts the program, the
 * page may still be the one built with the older version, so its own constant is only the
 * answer while the program has not said or cannot say.
 */
export function useRunningVersion(): string {
  const asked = useQuery({ queryKey: runningVersionKey, queryFn: () => getVersion(), retry: false, staleTime: Infinity });
  return typeof asked.data === 'string' && asked.data !== '' ? asked.data : __VENLOX_VERSION__;
}
