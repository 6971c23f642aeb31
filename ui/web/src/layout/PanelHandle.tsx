import { useRef } from 'react';

import { MIN_PANEL } from '../state/layoutStore';

/** A released drag: below 50 px (or no number) closes the panel, else the rounded, capped width. */
export function releasedWidth(requested: number, max: number): number | 'close' {
  if (!Number.isFinite(requested) || requested < MIN_PANEL) return 'close';
  return Math.min(Math.round(requested), max);
}

/**
 * The 8 px strip on a panel's inner edge. Dragging follows the pointer from the panel's
 * fixed side; releasing below 50 px closes the panel; double-click resets the width.
 */
export function PanelHandle({
  side,
  label,
  maxWidth,
  onPreview,
  onCommit,
  onClose,
  onReset,
}: {
  side: 'start' | 'end';
  label: string;
  maxWidth: () => number;
  onPreview: (px: number | null) => void;
  onCommit: (px: number) => void;
  onClose: () => void;
  onReset: () => void;
}) {
  const dragging = useRef(false);
  const start = (e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const panel = e.currentTarget.parentElement!;
    const rect = panel.getBoundingClientRect();
    const rtl = document.documentElement.dir === 'rtl';
    // The sidebar grows away from the window's start edge, the right panel from its end edge.
    const fromLeft = (side === 'end') !== rtl;
    let requested = rect.width;
    dragging.current = true;
    const move = (ev: PointerEvent) => {
      requested = fromLeft ? ev.clientX - rect.left : rect.right - ev.clientX;
      onPreview(Math.max(MIN_PANEL, Math.min(maxWidth(), requested)));
    };
    const end = () => {
      if (!dragging.current) return;
      dragging.current = false;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('blur', end);
      onPreview(null);
      const width = releasedWidth(requested, maxWidth());
      if (width === 'close') onClose();
      else onCommit(width);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('blur', end);
  };
  return (
    <div
      className={`panel-handle panel-handle-${side}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      title={label}
      onPointerDown={start}
      onDoubleClick={onReset}
    />
  );
}
