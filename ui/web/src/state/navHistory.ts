import { makeAutoObservable } from 'mobx';

export type NavAction = 'push' | 'replace' | 'back' | 'forward' | 'pop';

/** Back and forward over the router's in-memory history. */
export class NavHistory {
  index = 0;
  maxIndex = 0;
  paths: string[] = ['/'];
  go: ((delta: number) => void) | null = null;
  #pendingPop = false;

  constructor() {
    makeAutoObservable(this);
  }

  get canGoBack() {
    return this.index > 0;
  }

  get canGoForward() {
    return this.index < this.maxIndex;
  }

  /** Records one move; `entryIndex` is the history entry's own index when it has one. */
  record(action: NavAction, path: string, entryIndex?: unknown) {
    const effective = this.#pendingPop && action === 'back' ? 'pop' : action;
    this.#pendingPop = false;
    let next: number;
    if (typeof entryIndex === 'number' && Number.isInteger(entryIndex) && entryIndex >= 0) next = entryIndex;
    else if (effective === 'push') next = this.index + 1;
    else if (effective === 'back' || effective === 'pop') next = Math.max(0, this.index - 1);
    else if (effective === 'forward') next = Math.min(this.maxIndex, this.index + 1);
    else next = this.index;
    this.index = next;
    if (effective === 'push' || effective === 'pop') this.maxIndex = next;
    else this.maxIndex = Math.max(this.maxIndex, next);
    this.paths[next] = path;
    this.paths.length = this.maxIndex + 1;
  }

  goBack() {
    if (this.canGoBack) this.go?.(-1);
  }

  goForward() {
    if (this.canGoForward) this.go?.(1);
  }

  /** A back that drops the forward part. */
  pop() {
    if (!this.canGoBack) return;
    this.#pendingPop = true;
    this.go?.(-1);
  }
}

export const navHistory = new NavHistory();
