// The answer of a sign-in command, as the gate receives it.
import type { SignInResult } from '../shell/gateContext';

export interface SessionUserAnswer {
  id: string;
  email: string;
  username: string;
  new_secret_key?: string | null;
  enrollment_required?: boolean | null;
}

export function signInResultFrom(answer: SessionUserAnswer, linked: boolean): SignInResult {
  return {
    id: answer.id,
    email: answer.email,
    username: answer.username,
    new_secret_key: answer.new_secret_key ?? null,
    enrollment_required: answer.enrollment_required === true,
    linked,
  };
}
