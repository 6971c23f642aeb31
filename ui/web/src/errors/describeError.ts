// Turns the program's failure texts into the user's language. Every failure a page shows
// passes through here, so no raw "core_error:" or status line reaches the screen.
import i18next from 'i18next';

import { CORE_ERROR_CODES, type CoreErrorCode } from '../generated/coreErrors';
import type englishErrors from '../i18n/catalogs/en/errors.json';

export { CORE_ERROR_CODES };

// The codes shown through a text shared with a server answer or another failure; every
// other code has its own text at "errors:core.<code in lower camel case>".
const CORE_KEY_EXCEPTIONS = {
  otp_invalid: 'errors:server.invalidCode',
  otp_too_many_attempts: 'errors:server.tooManyAttempts',
  email_current_code_mismatch: 'errors:server.invalidCurrentCode',
  email_taken: 'errors:server.emailTaken',
  link_offer_limit: 'errors:server.linkBusy',
  history_too_many: 'errors:server.historyTransferLimit',
  not_signed_in: 'errors:core.noActiveUser',
} as const satisfies Partial<Record<CoreErrorCode, string>>;
export type CoreKeyExceptions = typeof CORE_KEY_EXCEPTIONS;

type CamelCase<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<CamelCase<Tail>>}` : S;
// Texts of "errors:core" that belong to failures other than a code.
type UncodedCoreText = 'noActiveUser' | 'serverRateLimited' | 'serverUnverified' | 'serverUnavailable' | 'unlockFirst';

/**
 * Holds an English catalog's "errors:core" texts to a code list: every code without an
 * exception has its text, and every text belongs to a code or to an uncoded failure. A
 * code added to or removed from the program's list without its text fails the build.
 */
export type CoreCatalogFaults<Codes extends string, Exceptions, CoreTexts> = {
  missing: Exclude<CamelCase<Exclude<Codes, keyof Exceptions>>, keyof CoreTexts>;
  stale: Exclude<keyof CoreTexts, CamelCase<Exclude<Codes, keyof Exceptions>> | UncodedCoreText>;
};
export type NoCatalogFaults<F extends { missing: never; stale: never }> = F;
export type EnglishCoreCatalogChecked = NoCatalogFaults<
  CoreCatalogFaults<CoreErrorCode, CoreKeyExceptions, (typeof englishErrors)['core']>
>;

const camel = (code: string) => code.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

const isCoreErrorCode = (code: string): code is CoreErrorCode => (CORE_ERROR_CODES as readonly string[]).includes(code);

/** The catalog key of a coded error, or null for a code the interface does not know. */
export function coreErrorKey(code: string): string | null {
  if (!isCoreErrorCode(code)) return null;
  return (CORE_KEY_EXCEPTIONS as Partial<Record<CoreErrorCode, string>>)[code] ?? `errors:core.${camel(code)}`;
}

/**
 * The interface's text of a coded error, as a failed command rejects with it: a page tells one
 * failure from the others by this text, since the code itself does not reach it.
 */
export function coreErrorText(code: CoreErrorCode): string {
  return t(coreErrorKey(code)!);
}

export const SERVER_CODE_KEYS: Record<string, string> = {
  invalid_code: 'errors:server.invalidCode',
  invalid_current_code: 'errors:server.invalidCurrentCode',
  too_many_attempts: 'errors:server.tooManyAttempts',
  email_taken: 'errors:server.emailTaken',
  link_limit: 'errors:server.linkLimit',
  link_busy: 'errors:server.linkBusy',
  link_invalid: 'errors:server.linkInvalid',
  pairing_invalid: 'errors:server.pairingInvalid',
  pairing_busy: 'errors:server.pairingBusy',
  emoji_quota: 'errors:server.emojiQuota',
  emoji_shortcode_taken: 'errors:server.emojiShortcodeTaken',
  history_transfer_limit: 'errors:server.historyTransferLimit',
  invite_invalid: 'errors:server.inviteInvalid',
  rate_limited: 'errors:core.serverRateLimited',
  too_many_claims: 'errors:core.serverRateLimited',
  unauthorized: 'errors:core.serverUnverified',
  forbidden: 'errors:core.serverUnverified',
  unavailable: 'errors:core.serverUnavailable',
  internal: 'errors:core.serverUnavailable',
};

const t = (key: string, options?: Record<string, unknown>) => i18next.t(key, options) as string;

const CORE_ERROR = /^core_error:([a-z_]+): ([\s\S]*)$/;
const PIN_INCORRECT = /^pin incorrect; (\d+) attempts remaining$/;
// "ds_post /v1/... 429 Too Many Requests: {...}" at the start or after ": ".
const DS_FAILURE = /(?:^|: )(?:ds|ds_[a-z_]+) \/v1\/\S* (\d{3})[^:]*:\s*([\s\S]*)$/;

function describeDeliveryServiceFailure(status: number, body: string): string {
  let code: string | undefined;
  let error: string | undefined;
  try {
    const parsed = JSON.parse(body) as { code?: unknown; error?: unknown };
    if (typeof parsed.code === 'string') code = parsed.code;
    if (typeof parsed.error === 'string') error = parsed.error;
  } catch {
    /* a body that is not JSON has neither */
  }
  if (code && SERVER_CODE_KEYS[code]) return t(SERVER_CODE_KEYS[code]);
  if (status === 401 || status === 403) return t('errors:core.serverUnverified');
  if (status === 429) return t('errors:core.serverRateLimited');
  if (status >= 500) return t('errors:core.serverUnavailable');
  if (code) return t('errors:server.refused');
  const trimmed = error?.trim();
  if (trimmed && trimmed.includes(' ')) {
    const capital = trimmed[0].toUpperCase() + trimmed.slice(1);
    return /[.!?]$/.test(capital) ? capital : `${capital}.`;
  }
  return t('errors:server.refused');
}

// Failures of the connection itself, named by the network library in its own words. Each
// kind has one text of ours; the first kind whose words appear wins, so a stalled transfer
// (which the library also calls a timeout) is told from a server never reached.
const TRANSPORT_KINDS: ReadonlyArray<{ key: string; words: RegExp }> = [
  { key: 'errors:transport.noRelay', words: /proxy handshake error|SOCKS5? connection|overlay: no admissible relay|overlay: relay \S+ dial timed out|overlay: no relay endpoint/i },
  { key: 'errors:transport.stalled', words: /Operation too slow|bytes\/sec transferred|Transferred a partial file|transfer closed with \d+ bytes remaining/i },
  { key: 'errors:transport.cutOff', words: /Empty reply from server|Server returned nothing|Connection reset by peer|Recv failure|Failure when receiving data from the peer/i },
  {
    key: 'errors:transport.unreachable',
    words: /Timeout was reached|Connection timed out|Couldn't connect to server|Could not resolve host|Couldn't resolve host|Connection refused|Network is unreachable|No route to host/i,
  },
];

/** The key of our text for a failure of the connection, or null when the failure is another kind. */
export function transportFailureKey(text: string): string | null {
  return TRANSPORT_KINDS.find((kind) => kind.words.test(text))?.key ?? null;
}

export function describeError(text: string): string {
  // A failed voice join keeps its text: the voice session maps it (describeVoiceJoinError),
  // and the delivery-service refusal inside it would read as a device problem.
  if (text.startsWith('voice_join:')) return text;
  const core = CORE_ERROR.exec(text);
  if (core) {
    const key = coreErrorKey(core[1]);
    return key ? t(key) : core[2];
  }
  const pin = PIN_INCORRECT.exec(text);
  if (pin) {
    const count = Number(pin[1]);
    return count === 0 ? t('errors:pin.lockedOut') : t('errors:pin.incorrect', { count });
  }
  if (text.startsWith('pin locked out')) return t('errors:pin.lockedOut');
  if (text.startsWith('PIN not set for user')) return t('errors:pin.notSet');
  if (text.startsWith('no active user')) return t('errors:core.noActiveUser');
  if (text === 'unlock Venlox first') return t('errors:core.unlockFirst');
  const ds = DS_FAILURE.exec(text);
  if (ds) return describeDeliveryServiceFailure(Number(ds[1]), ds[2]);
  const transport = transportFailureKey(text);
  if (transport) {
    // The library's own words stay in the log, where they help whoever reads it.
    console.warn('[transport]', text);
    return t(transport);
  }
  return text;
}

/** The text for a page's error line. */
export function errorMessage(error: unknown, fallback?: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error.trim() !== '') return error;
  return fallback ?? String(error);
}

// --- voice joins --------------------------------------------------------------------------

const VOICE_KIND_KEYS: Record<string, string | null> = {
  cancelled: null,
  ds_unreachable: 'voice:joinError.unreachable',
  livekit_unreachable: 'voice:joinError.unreachable',
  not_configured: 'voice:joinError.notConfigured',
  not_member: 'voice:joinError.notMember',
  no_mls_group: 'voice:joinError.noMlsGroup',
  token_rejected: 'voice:joinError.tokenRejected',
  publish_failed: 'voice:joinError.publishFailed',
  deadline: 'voice:joinError.deadline',
  already_joined: 'voice:joinError.busy',
  join_in_progress: 'voice:joinError.busy',
};

/** The text of a failed voice join; empty when the join was cancelled. */
export function describeVoiceJoinError(text: string): string {
  if (text.startsWith('voice_join:')) {
    const rest = text.slice('voice_join:'.length);
    const split = rest.indexOf(': ');
    const kind = split === -1 ? rest : rest.slice(0, split);
    if (/^[a-z_]+$/.test(kind)) {
      if (kind in VOICE_KIND_KEYS) {
        const key = VOICE_KIND_KEYS[kind];
        return key ? t(key) : '';
      }
      return t('voice:joinError.generic');
    }
  }
  const lower = text.toLowerCase();
  const unreachable = ['validate request timed out', 'signal failure', 'timed out', 'error sending request', 'connection refused', 'dns'];
  if (unreachable.some((s) => lower.includes(s))) return t('voice:joinError.unreachable');
  if (lower.includes('not configured')) return t('voice:joinError.notConfigured');
  return text;
}
