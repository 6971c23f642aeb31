// What the composer and the actions would hand to subsystems this build does not have yet.
// Each is the one place its subsystem plugs in; until then the user is told it is not
// available, and nothing pretends to have happened.
export type Seam = 'attachments';

/** The seams this build has not connected yet (all of them, for now). */
const MISSING: ReadonlySet<Seam> = new Set<Seam>(['attachments']);

export const isAvailable = (seam: Seam) => !MISSING.has(seam);

/**
 * The App command a text addresses, when it should go to an App instead of being posted.
 * Until Apps arrive there are no commands, and text starting with "/" is posted as written.
 */
export function appCommandRequestFor(_text: string): null {
  return null;
}
