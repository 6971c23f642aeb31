// The gate's transitions that the account screens drive (sign-in, secret key, enrollment,
// PIN, history offer). The screens call them through this context.
import { createContext, useContext } from 'react';

import type { KnownAccount } from '../auth/knownAccounts';
import type { HistorySourceDevice } from '../history/requests';
import type { User } from '../state/appStore';

export interface SignInResult {
  id: string;
  email: string;
  username: string;
  new_secret_key?: string | null;
  enrollment_required?: boolean;
  linked?: boolean;
}

export interface GateState {
  knownAccounts: KnownAccount[];
  notice: string | null;
  newSecretKey: string | null;
  enrolling: { user: User; linked: boolean } | null;
  pinUser: User | null;
  historyOffer: { user: User; sources: HistorySourceDevice[] } | null;
}

export interface GateActions {
  signedIn(result: SignInResult): Promise<void>;
  secretKeyConfirmed(): void;
  enrollmentReset(newSecretKey: string): void;
  enrolled(wantsHistory: boolean): void;
  pinCreated(): Promise<void>;
  unlocked(): Promise<void>;
  forgotPin(): void;
  historyOfferContinued(): Promise<void>;
  switchAccount(reason: 'pin' | 'enrollment'): Promise<void>;
  signOut(deleteData: boolean): Promise<void>;
  cancelSignOut(): void;
  appearanceChosen(): void;
}

export const GateContext = createContext<{ state: GateState; actions: GateActions } | null>(null);

export function useGate() {
  const gate = useContext(GateContext);
  if (!gate) throw new Error('useGate outside the gate');
  return gate;
}

/** A session or sign-in result as the interface's user. */
export function userFromResult(r: SignInResult, fromSession: boolean, now = Date.now()): User {
  const stamp = fromSession ? 0 : now;
  return { id: r.id, email: r.email, username: r.username, created_at: stamp, updated_at: stamp };
}

/** The first-run look chooser is shown only to a new account whose preferences have no skin. */
export function needsAppearanceChoice(newAccount: boolean, preferencesText: string | null): boolean {
  if (!newAccount) return false;
  if (!preferencesText) return true;
  try {
    const parsed = JSON.parse(preferencesText);
    return !(parsed && typeof parsed === 'object' && typeof parsed.skin === 'string');
  } catch {
    return true;
  }
}

/** A history source can send unless it says it cannot. */
export const usableSources = <T extends { supports_transfer?: boolean | null }>(sources: T[]) => sources.filter((s) => s.supports_transfer !== false);
