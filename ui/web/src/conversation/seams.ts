// The places where subsystems that are not in this build yet would plug into the conversation
// view. Each answers plainly that it is not available, or shows nothing where that is allowed;
// the issue that brings the subsystem replaces its function here.
import type { MessageOrigin } from './message';

export const notAvailable = (what: string) => new Error(`${what}: not available in this build yet`);

/** The member who claimed a forwarded author; without claims, nobody has. */
export function claimedBy(_origin: MessageOrigin, _groupId: string | null): string | null {
  return null;
}
