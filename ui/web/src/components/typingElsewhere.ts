// Whether the focus is where the user types or answers: in a dialog, or in a field. A page or
// menu that takes the focus when it is drawn leaves it there, or the keys typed next (an Enter,
// say) would go to it instead.
export function typingElsewhere(focused: Element | null = document.activeElement): boolean {
  if (!focused || focused === document.body || focused === document.documentElement) return false;
  return !!focused.closest('[role="dialog"], dialog, input, textarea, select, [contenteditable="true"]');
}
