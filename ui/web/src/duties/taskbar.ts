// The taskbar icon and badge and the tray's unread state, kept in step with the unread total.
// Updates are chained so that they land in the order they were asked for.
export type Platform = 'linux' | 'windows' | 'macos' | 'unknown';

export const NOTIFICATION_ICON = '/taskbar-icon-notification.png';
export const DEFAULT_ICON = '/taskbar-icon-default.png';

export interface TaskbarOutlets {
  setBadgeCount(count: number | null): Promise<unknown>;
  /** Shows an icon by its served path; the image is loaded by `loadIcon`. */
  setIcon(path: string, image: unknown): Promise<unknown>;
  loadIcon(path: string): Promise<unknown>;
  setTrayUnread(count: number, tooltip: string): Promise<unknown>;
}

export class Taskbar {
  #chain: Promise<unknown> = Promise.resolve();
  readonly #icons = new Map<string, Promise<unknown>>();

  constructor(
    private readonly platform: Platform,
    private readonly outlets: TaskbarOutlets,
  ) {}

  /** A loaded icon, cached by path; a failed load is forgotten so the next update tries again. */
  #icon(path: string): Promise<unknown> {
    let loading = this.#icons.get(path);
    if (!loading) {
      loading = this.outlets.loadIcon(path);
      this.#icons.set(path, loading);
      loading.catch(() => this.#icons.delete(path));
    }
    return loading;
  }

  /** Queues the update for a total; resolves when it (and all before it) is done. */
  update(total: number, tooltip: string | null): Promise<unknown> {
    const step = async () => {
      if (this.platform === 'linux' || this.platform === 'macos') {
        await this.outlets.setBadgeCount(total > 0 ? total : null).catch((e) => console.warn('[badge] setBadgeCount failed:', e));
      }
      if (this.platform === 'linux' || this.platform === 'windows') {
        const path = total > 0 ? NOTIFICATION_ICON : DEFAULT_ICON;
        await this.#icon(path)
          .then((image) => this.outlets.setIcon(path, image))
          .catch((e) => console.warn('[badge] setIcon failed:', e));
      }
      if (this.platform !== 'macos' && tooltip !== null) {
        await this.outlets.setTrayUnread(total, tooltip).catch((e) => console.warn('[tray] tray_set_unread failed:', e));
      }
    };
    this.#chain = this.#chain.then(step, step);
    return this.#chain;
  }
}
