// The cursor of a keyboard list: a row and a column (0 = the row itself, 1 and up = its
// controls). Rows wrap around; the column resets whenever the row moves.

export interface ListCursor {
  row: number;
  column: number;
}

export type ListKey = 'ArrowUp' | 'ArrowDown' | 'ArrowLeft' | 'ArrowRight';

/** Where the cursor goes on an arrow key; left and right are mirrored in right-to-left layout. */
export function moveCursor(cursor: ListCursor, key: ListKey, rowCount: number, controlCount: number, rtl: boolean): ListCursor {
  if (rowCount <= 0) return { row: 0, column: 0 };
  if (key === 'ArrowDown') return { row: (cursor.row + 1) % rowCount, column: 0 };
  if (key === 'ArrowUp') return { row: (cursor.row - 1 + rowCount) % rowCount, column: 0 };
  const forward = (key === 'ArrowRight') !== rtl;
  const column = forward ? Math.min(controlCount, cursor.column + 1) : Math.max(0, cursor.column - 1);
  return { row: cursor.row, column };
}
