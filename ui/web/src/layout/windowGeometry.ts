// Saving and restoring the window's size and position in logical pixels.
import { availableMonitors, getCurrentWindow, type Monitor } from '../bridge/bridge';
import { readLocal, writeLocal } from '../state/storage';

export const WINDOW_STATE_KEY = 'venlox-window-state';

export interface WindowState {
  width: number;
  height: number;
  x: number;
  y: number;
}

export function parseWindowState(text: string | null): WindowState | null {
  try {
    const v = JSON.parse(text ?? 'null') as Partial<WindowState> | null;
    if (!v || [v.width, v.height, v.x, v.y].some((n) => typeof n !== 'number' || !Number.isFinite(n))) return null;
    const s = v as WindowState;
    if (s.width < 420 || s.width > 8192 || s.height < 360 || s.height > 8192 || s.x < -200 || s.y < 0) return null;
    return s;
  } catch {
    return null;
  }
}

/** Whether the saved top-left corner lies on one of the monitors (in logical pixels). */
export function cornerOnAMonitor(saved: WindowState, monitors: Monitor[]): boolean {
  return monitors.some((m) => {
    const s = m.scaleFactor || 1;
    const left = m.position.x / s;
    const top = m.position.y / s;
    return saved.x >= left && saved.x < left + m.size.width / s && saved.y >= top && saved.y < top + m.size.height / s;
  });
}

export async function restoreWindowGeometry(): Promise<void> {
  const win = getCurrentWindow();
  try {
    const saved = parseWindowState(readLocal(WINDOW_STATE_KEY));
    if (!saved) {
      const size = await win.innerSize();
      const scale = (await win.scaleFactor()) || 1;
      await win.center({ width: size.width / scale, height: size.height / scale });
      return;
    }
    await win.setSize({ width: saved.width, height: saved.height });
    if (cornerOnAMonitor(saved, await availableMonitors())) await win.setPosition({ x: saved.x, y: saved.y });
    else await win.center({ width: saved.width, height: saved.height });
  } catch {
    /* geometry is a comfort; failures are ignored */
  }
}

let saveTimer: ReturnType<typeof setTimeout> | null = null;

/** Schedules a save 500 ms after the last resize or move. */
export function scheduleGeometrySave(): void {
  if (saveTimer) clearTimeout(saveTimer);
  saveTimer = setTimeout(async () => {
    try {
      const win = getCurrentWindow();
      const [size, position, scale] = await Promise.all([win.innerSize(), win.outerPosition(), win.scaleFactor()]);
      const s = scale || 1;
      writeLocal(
        WINDOW_STATE_KEY,
        JSON.stringify({
          width: Math.round(size.width / s),
          height: Math.round(size.height / s),
          x: Math.round(position.x / s),
          y: Math.round(position.y / s),
        }),
      );
    } catch {
      /* ignored */
    }
  }, 500);
}
