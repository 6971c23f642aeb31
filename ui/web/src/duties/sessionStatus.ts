// What the status bar shows of the background duties: a sync running, the delivery service
// unreachable, and a retry under way.
import { makeAutoObservable } from 'mobx';

class SessionStatus {
  syncRuns = 0;
  offline = false;
  retrying = false;

  constructor() {
    makeAutoObservable(this);
  }

  get syncing() {
    return this.syncRuns > 0;
  }

  /** Counts overlapping syncs (sign-in catch-up and the shortcut) so one ending does not hide the other. */
  setSyncing(on: boolean) {
    this.syncRuns = Math.max(0, this.syncRuns + (on ? 1 : -1));
  }

  setOffline(v: boolean) {
    this.offline = v;
  }

  setRetrying(v: boolean) {
    this.retrying = v;
  }

  reset() {
    this.syncRuns = 0;
    this.offline = false;
    this.retrying = false;
  }
}

export const sessionStatus = new SessionStatus();
