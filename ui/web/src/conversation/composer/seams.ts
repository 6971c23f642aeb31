// What the composer would hand to subsystems this build does not have yet: the one place
// each plugs in; nothing pretends to have happened.

/**
 * The App command a text addresses, when it should go to an App instead of being posted.
 * Until Apps arrive there are no commands, and text starting with "/" is posted as written.
 */
export function appCommandRequestFor(_text: string): null {
  return null;
}
