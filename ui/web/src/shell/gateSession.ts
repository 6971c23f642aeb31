// The start's session check in plain steps: the two probes it runs side by side and the
// screen their answer calls for.
import { invoke } from '../bridge/bridge';
import { isBuilt } from '../bridge/transport';
import { coreErrorText, errorMessage } from '../errors/describeError';
import type { User } from '../state/appStore';
import { userFromResult, type SignInResult } from './gateContext';
import type { LastAccount } from './lastAccount';

export type Phase =
  | 'initializing'
  | 'update-required'
  | 'email-auth'
  | 'logout-confirm'
  | 'identity-setup'
  | 'history-offer'
  | 'appearance-choice'
  | 'save-secret-key'
  | 'pin-create'
  | 'pin-entry'
  | 'enrollment-required'
  | 'keyring-unavailable'
  | 'ready';

/** The phases whose screen is one of the later screens (gateScreens.ts). */
export const LATER_SCREEN_PHASES: ReadonlySet<Phase> = new Set<Phase>([
  'update-required',
  'email-auth',
  'appearance-choice',
  'save-secret-key',
  'enrollment-required',
  'history-offer',
]);

/** The program's failure while the keychain that holds the account's keys cannot be reached. */
export function isKeyringUnavailable(error: unknown): boolean {
  return errorMessage(error, '') === coreErrorText('keyring_unavailable');
}

/** The user a locked last account names, whose PIN page can be drawn before the checks. */
export function pinUserOf(last: LastAccount | null | undefined): User | null {
  if (!last || last.is_unlocked) return null;
  return { id: last.user_id, email: '', username: last.username, created_at: 0, updated_at: 0 };
}

export interface SessionProbe {
  session: SignInResult | null;
  registered?: boolean;
  unlock?: { pin_set: boolean; is_unlocked: boolean };
}

/** Whether an update must be installed before anything else (a managed install never asks). */
export async function probeUpdate(skipUpdate: boolean | undefined): Promise<boolean> {
  if (skipUpdate || !isBuilt('check_for_update')) return false;
  const managed = await invoke('detect_managed_install').catch(() => null);
  if (managed) return false;
  return !!(await invoke('check_for_update').catch(() => null));
}

/** The saved session, whether this device is still one of its account's, and its lock. */
export async function probeSession(): Promise<SessionProbe> {
  const session = await invoke<SignInResult | null>('get_session');
  if (!session) return { session: null };
  const registered = await invoke<boolean>('is_current_device_registered', { userId: session.id }).catch(() => true);
  if (registered === false || session.enrollment_required) return { session, registered };
  const unlock = await invoke<{ pin_set: boolean; is_unlocked: boolean }>('get_unlock_state');
  return { session, registered, unlock };
}

export type SessionOutcome =
  | { next: 'sign-in' }
  | { next: 'device-revoked' }
  | { next: 'enrollment'; user: User }
  | { next: 'pin-entry'; user: User }
  | { next: 'save-secret-key'; user: User; secretKey: string }
  | { next: 'pin-create'; user: User }
  | { next: 'ready'; user: User };

/** The screen the session probe's answer calls for. */
export function sessionOutcome(result: SessionProbe): SessionOutcome {
  if (!result.session) return { next: 'sign-in' };
  const user = userFromResult(result.session, true);
  if (result.registered === false) return { next: 'device-revoked' };
  if (result.session.enrollment_required || !result.unlock) return { next: 'enrollment', user };
  if (result.unlock.pin_set && !result.unlock.is_unlocked) return { next: 'pin-entry', user };
  // A first sign-in that stopped before its PIN: its Secret Key again, then the PIN.
  if (!result.unlock.pin_set && result.session.new_secret_key)
    return { next: 'save-secret-key', user, secretKey: result.session.new_secret_key };
  if (!result.unlock.pin_set) return { next: 'pin-create', user };
  return { next: 'ready', user };
}
