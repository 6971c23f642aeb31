/**
 * Runs `work` once what was just set is on the screen: two frames on, and in a task of its
 * own, so that reading a fetched chunk holds up neither the frame that draws the screen nor
 * the one that shows it.
 */
export function afterPaint(work: () => void): void {
  const later = () => setTimeout(work, 0);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => requestAnimationFrame(later));
  else later();
}
