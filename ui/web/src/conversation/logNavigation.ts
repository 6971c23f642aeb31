// Keyboard navigation of the message log: from the composer into the messages, between
// messages, and through one message's actions. The position is one shared object that the
// open log registers while it is mounted, so the composer and the log agree on it.
import { makeAutoObservable } from 'mobx';

export type NavPosition =
  | { kind: 'composer' }
  | { kind: 'message'; id: string }
  | { kind: 'action'; id: string; action: number };

export type NavKey = 'up' | 'down' | 'left' | 'right' | 'leave';

export interface NavLog {
  /** The navigable messages, oldest first. */
  ids: readonly string[];
  /** How many actions the message offers right now (its action bar's buttons). */
  actionCount: (id: string) => number;
  rtl: boolean;
}

export const AT_COMPOSER: NavPosition = { kind: 'composer' };

/** Where one key press leads from `at`. A message that left the log returns to the composer. */
export function nextPosition(at: NavPosition, key: NavKey, log: NavLog): NavPosition {
  if (key === 'leave') return AT_COMPOSER;
  const newest = log.ids.length - 1;
  if (at.kind === 'composer') return key === 'up' && newest >= 0 ? { kind: 'message', id: log.ids[newest] } : at;
  const index = log.ids.indexOf(at.id);
  if (index < 0) return AT_COMPOSER;
  if (key === 'up') return { kind: 'message', id: log.ids[Math.max(0, index - 1)] };
  if (key === 'down') return index === newest ? AT_COMPOSER : { kind: 'message', id: log.ids[index + 1] };
  // Left and right follow the reading direction: forward is right in left-to-right layouts.
  const forward = (key === 'right') !== log.rtl;
  const count = log.actionCount(at.id);
  if (at.kind === 'message') return forward && count > 0 ? { kind: 'action', id: at.id, action: 0 } : at;
  if (forward) return { kind: 'action', id: at.id, action: Math.min(at.action + 1, Math.max(0, count - 1)) };
  return at.action === 0 ? { kind: 'message', id: at.id } : { kind: 'action', id: at.id, action: at.action - 1 };
}

/** The keys the log handles while a message is selected, by `KeyboardEvent.key`. */
export function navKeyOf(key: string): NavKey | null {
  switch (key) {
    case 'ArrowUp':
      return 'up';
    case 'ArrowDown':
      return 'down';
    case 'ArrowLeft':
      return 'left';
    case 'ArrowRight':
      return 'right';
    case 'Escape':
    case 'Tab':
      return 'leave';
    default:
      return null;
  }
}

export interface NavTarget {
  log: () => NavLog;
  /** Brings the position on screen and gives it the keyboard focus. */
  show: (at: NavPosition) => void;
}

class LogNavigation {
  position: NavPosition = AT_COMPOSER;
  private target: NavTarget | null = null;

  constructor() {
    makeAutoObservable<LogNavigation, 'target'>(this, { target: false });
  }

  get selectedId(): string | null {
    return this.position.kind === 'composer' ? null : this.position.id;
  }

  /** The open log takes the navigation over; the returned function gives it back. */
  register(target: NavTarget): () => void {
    this.target = target;
    this.position = AT_COMPOSER;
    return () => {
      if (this.target !== target) return;
      this.target = null;
      this.position = AT_COMPOSER;
    };
  }

  /** One key press; false when there is no open log to move in. */
  press(key: NavKey): boolean {
    const target = this.target;
    if (!target) return false;
    this.position = nextPosition(this.position, key, target.log());
    target.show(this.position);
    return true;
  }

  /** Focus went elsewhere, or the conversation changed: nothing stays selected. */
  cancel(): void {
    this.position = AT_COMPOSER;
  }
}

export const logNavigation = new LogNavigation();
