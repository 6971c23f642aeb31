// Press activation: a row or button acts at the pointer-down of the primary mouse button
// without modifiers, so it responds before the button is released; the click that follows
// is swallowed. Keyboard activation and other pointers still act on click, and a press on
// a nested control is left to that control.

const NESTED = 'button, a, input, select, textarea, [role="switch"], [role="button"]';

export interface PressLike {
  button: number;
  pointerType?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
  currentTarget: EventTarget | null;
}

/** True when the pointer-down should activate the element at once. */
export function actsOnPress(e: PressLike): boolean {
  if (e.button !== 0 || (e.pointerType !== undefined && e.pointerType !== 'mouse')) return false;
  if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return false;
  const target = e.target as Element | null;
  const nested = target?.closest?.(NESTED);
  return !nested || nested === e.currentTarget;
}

// Elements whose press already acted; the click that follows on them is swallowed. Kept
// outside the handlers so that a re-render between press and click does not lose it.
const pressed = new WeakSet<EventTarget>();

export function pressHandlers<E extends Element = Element>(action: (e: React.MouseEvent<E>) => void) {
  return {
    onPointerDown(e: React.PointerEvent<E>) {
      if (!actsOnPress(e)) return;
      pressed.add(e.currentTarget);
      action(e);
    },
    onClick(e: React.MouseEvent<E>) {
      if (pressed.delete(e.currentTarget)) return;
      const target = e.target as Element | null;
      const nested = target?.closest?.(NESTED);
      if (nested && nested !== e.currentTarget) return;
      action(e);
    },
  };
}
