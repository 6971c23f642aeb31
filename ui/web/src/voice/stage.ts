// The plain rules of the voice stage: which participants get a tile, the names tiles show,
// how many columns the grid has, and what a released volume slider saves.
import { userIdOfIdentity, type Participant } from './voiceModel';

export const GRID_GAP = 12;
const CELL_MIN = 180;
const CELL_MAX = 240;

/** A grid cell's width: the container's share per tile, within 180..240 px. */
export const gridCellWidth = (width: number, tiles: number) => Math.min(CELL_MAX, Math.max(CELL_MIN, width / Math.max(1, tiles)));

/** The grid's columns for a container width and a number of tiles. */
export function gridColumns(width: number, tiles: number): number {
  if (tiles <= 0) return 1;
  const cell = gridCellWidth(width, tiles);
  const columns = Math.max(1, Math.floor((width + GRID_GAP) / (cell + GRID_GAP)));
  return Math.min(columns, tiles);
}

/**
 * The grid of the stage, with video or voice tiles: the columns and 16:9 cell width that fill a width ×
 * height stage best, larger with fewer tiles, never smaller than the plain grid's smallest
 * cell. Without a known height the plain grid's rule holds.
 */
export function fillingGrid(width: number, height: number, tiles: number): { columns: number; cell: number } {
  if (tiles <= 0) return { columns: 1, cell: CELL_MIN };
  if (height <= 0 || width <= 0) return { columns: gridColumns(width, tiles), cell: gridCellWidth(width, tiles) };
  let best = { columns: 1, cell: 0 };
  for (let columns = 1; columns <= tiles; columns++) {
    const rows = Math.ceil(tiles / columns);
    const byWidth = (width - (columns - 1) * GRID_GAP) / columns;
    const byHeight = ((height - (rows - 1) * GRID_GAP) / rows) * (16 / 9);
    const cell = Math.floor(Math.min(byWidth, byHeight));
    if (cell > best.cell) best = { columns, cell };
  }
  if (best.cell >= CELL_MIN) return best;
  // Too many tiles for the stage: the smallest cells, as many to a row as fit; the stage scrolls.
  return { columns: Math.max(1, Math.min(tiles, Math.floor((width + GRID_GAP) / (CELL_MIN + GRID_GAP)))), cell: CELL_MIN };
}

/** One participant per user: this device's, else one that shares its screen, else the first. */
export function onePerUser(list: Participant[]): Participant[] {
  const chosen = new Map<string, Participant>();
  for (const p of list) {
    const user = userIdOfIdentity(p.identity);
    const held = chosen.get(user);
    if (!held || (!held.isLocal && (p.isLocal || (held.video.kind !== 'screenshare' && p.video.kind === 'screenshare')))) chosen.set(user, p);
  }
  // In the order each user first appears.
  const order: string[] = [];
  for (const p of list) {
    const user = userIdOfIdentity(p.identity);
    if (!order.includes(user)) order.push(user);
  }
  return order.map((u) => chosen.get(u)!);
}

/** The shown names in list order: the second and later of one name get " (1)", " (2)" … */
export function tileNames(names: string[]): string[] {
  const seen = new Map<string, number>();
  return names.map((name) => {
    const n = seen.get(name) ?? 0;
    seen.set(name, n + 1);
    return n === 0 ? name : `${name} (${n})`;
  });
}

/** The saved volumes after a slider is released: a value within 0.001 of 1 removes the entry. */
export function volumesAfterRelease(saved: Record<string, number> | null, userId: string, value: number): Record<string, number> {
  const { [userId]: _previous, ...rest } = saved ?? {};
  // The small allowance keeps 0.999 and 1.001 inside despite binary fractions.
  return Math.abs(value - 1) <= 0.001 + 1e-9 ? rest : { ...rest, [userId]: value };
}

/** A meter bar's height: at least 0.08, at most 1. */
export const meterLevel = (v: number | undefined) => Math.min(1, Math.max(0.08, Number.isFinite(v) ? (v as number) : 0));

export interface MemberRow {
  userId: string;
  name: string;
  avatarKey: string | null;
  speaking: boolean;
  muted: boolean;
  sharing: boolean;
}

/** The session's participants as one row per user: speaking or sharing if any device is, muted only if all are. */
export function membersByUser(list: Participant[]): MemberRow[] {
  const rows = new Map<string, MemberRow>();
  for (const p of list) {
    const userId = userIdOfIdentity(p.identity);
    const row = rows.get(userId);
    const speaking = p.audio.kind === 'speaking';
    const muted = p.audio.kind === 'muted';
    const sharing = p.video.kind === 'screenshare';
    if (!row) rows.set(userId, { userId, name: p.name, avatarKey: p.avatarKey, speaking, muted, sharing });
    else rows.set(userId, { ...row, speaking: row.speaking || speaking, muted: row.muted && muted, sharing: row.sharing || sharing, avatarKey: row.avatarKey ?? p.avatarKey });
  }
  return [...rows.values()];
}
