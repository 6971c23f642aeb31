// Browser-local storage that never throws: a missing or blocked store reads as unset.
export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* not remembered */
  }
}

/** A stored panel width: a number of at least 50, else null. */
export function readWidth(key: string): number | null {
  const n = Number(readLocal(key));
  return readLocal(key) !== null && Number.isFinite(n) && n >= 50 ? n : null;
}
