// Whether the user is at this device: focus, visibility and input, idle after 120 s without
// input. Reports to the program whether the user is active (at most once a minute while
// nothing changes) and the presence others see.
import { makeAutoObservable } from 'mobx';

export const IDLE_AFTER_MS = 120_000;
export const INPUT_RECORD_MS = 1_000;
export const PUSH_ACTIVITY_REPEAT_MS = 60_000;

export interface Clock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class ActivityStore {
  focused = true;
  visible = true;
  idle = false;
  lastInputAt = 0;
  #idleTimer: unknown = null;

  constructor(private readonly clock: Clock = realClock) {
    makeAutoObservable<ActivityStore, 'clock'>(this, { clock: false });
    this.lastInputAt = clock.now();
  }

  get isActive() {
    return this.focused && this.visible && !this.idle;
  }

  get presenceActive() {
    return this.visible && !this.idle;
  }

  recordInput() {
    const at = this.clock.now();
    if (this.idle || at - this.lastInputAt >= INPUT_RECORD_MS) this.lastInputAt = at;
    this.idle = false;
    this.armIdle();
  }

  armIdle() {
    this.clock.clearTimer(this.#idleTimer);
    this.#idleTimer = this.clock.setTimer(() => this.setIdle(true), IDLE_AFTER_MS);
  }

  stop() {
    this.clock.clearTimer(this.#idleTimer);
    this.#idleTimer = null;
  }

  setIdle(v: boolean) {
    this.idle = v;
  }

  setFocused(v: boolean) {
    this.focused = v;
  }

  setVisible(v: boolean) {
    this.visible = v;
  }
}

export const activityStore = new ActivityStore();

/**
 * Decides when to tell the program whether the user is active: the first time, whenever the
 * flag changes, and while active again once a minute has passed since the last report.
 */
export function pushActivityReporter(send: (active: boolean) => unknown, now: () => number) {
  let last: { active: boolean; at: number } | null = null;
  return (active: boolean) => {
    const at = now();
    if (last && last.active === active && !(active && at - last.at >= PUSH_ACTIVITY_REPEAT_MS)) return;
    last = { active, at };
    send(active);
  };
}
