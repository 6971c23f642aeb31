// Update progress and failure texts shared by the update screen and the client-blocked screen.
import { check } from '../bridge/bridge';

export const DOWNLOAD_PAGE_URL = 'https://venlox.app/download';

export type UpdateEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** Tracks the announced length and the bytes received; the percentage is a whole number. */
export function progressTracker() {
  let total: number | null = null;
  let received = 0;
  return {
    take(e: UpdateEvent): void {
      if (e.event === 'Started') total = e.data?.contentLength ?? null;
      else if (e.event === 'Progress') received += e.data?.chunkLength ?? 0;
    },
    percent(): number | null {
      if (!total || total <= 0) return null;
      return Math.min(100, Math.floor((received / total) * 100));
    },
  };
}

/** An update that cannot be written in place ends before any download. */
export const READ_ONLY_LOCATIONS = ['disk_image', 'translocated', 'translocated_healed'] as const;

export const isReadOnlyFailure = (text: string) => /read-only file system|os error 30/i.test(text);

/** Downloads and installs the update that `check` finds; false when there is none. */
export async function installAvailableUpdate(onEvent: (e: UpdateEvent) => void): Promise<boolean> {
  const update = await check();
  if (!update) return false;
  await update.downloadAndInstall((e) => onEvent(e as UpdateEvent));
  return true;
}
