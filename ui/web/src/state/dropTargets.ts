// Pages that can take dropped files raise a target while they can; the layout shows the
// full-window overlay only for full targets.
import { makeAutoObservable } from 'mobx';

export type DropTargetKind = 'full' | 'inline';

export class DropTargets {
  full = 0;
  inline = 0;

  constructor() {
    makeAutoObservable(this);
  }

  get active() {
    return this.full > 0 || this.inline > 0;
  }

  get overlay() {
    return this.full > 0;
  }

  /** Raises a target; the returned function lowers it again (once). */
  raise(kind: DropTargetKind): () => void {
    this.#change(kind, 1);
    let lowered = false;
    return () => {
      if (lowered) return;
      lowered = true;
      this.#change(kind, -1);
    };
  }

  #change(kind: DropTargetKind, delta: number) {
    if (kind === 'full') this.full = Math.max(0, this.full + delta);
    else this.inline = Math.max(0, this.inline + delta);
  }
}

export const dropTargets = new DropTargets();

export interface WindowDragEvent {
  type: 'enter' | 'over' | 'drop' | 'leave' | string;
  paths?: string[];
}

export interface DropReaction {
  overlay: boolean;
  dragging: boolean;
  paths: string[] | null;
}

/** What the layout does with one of the window's drag-and-drop events, or null to ignore it. */
export function reactToDrag(e: WindowDragEvent, targets: { active: boolean; overlay: boolean }): DropReaction | null {
  if (!targets.active) return null;
  if (e.type === 'enter' || e.type === 'over') return { overlay: targets.overlay, dragging: true, paths: null };
  if (e.type === 'drop') return { overlay: false, dragging: false, paths: e.paths && e.paths.length > 0 ? [...e.paths] : null };
  return { overlay: false, dragging: false, paths: null };
}
