// Turns the program's failure texts into the user's language. Every failure a page shows
// passes through here, so no raw "core_error:" or status line reaches the screen.
import i18next from 'i18next';

export const CORE_ERROR_CODES = [
  'otp_invalid', 'otp_too_many_attempts', 'email_required', 'email_current_code_mismatch',
  'email_change_not_requested', 'email_taken', 'link_code_not_venlox', 'link_code_incomplete',
  'link_code_damaged', 'link_code_is_offer', 'link_code_is_link', 'link_offer_expired', 'link_code_expired',
  'link_offer_limit', 'link_too_many_attempts', 'history_self_copy', 'history_device_unverified',
  'history_already_copying', 'history_device_gone', 'history_refused', 'history_not_waiting',
  'history_pin_required', 'history_expired', 'history_too_many', 'history_not_found', 'not_group_member',
  'target_not_group_member', 'group_admin_only', 'sender_only_delete', 'message_unavailable', 'dm_with_self',
  'channel_gone', 'group_gone', 'nothing_to_change', 'message_not_sent_yet', 'pin_unavailable',
  'vault_entry_empty', 'vault_entry_gone', 'bot_gone', 'bot_host_gone', 'bot_inactive', 'image_empty',
  'image_too_large', 'image_unreadable', 'not_signed_in', 'discord_bridge_no_bot', 'discord_relay_unreachable',
  'discord_link_expired', 'discord_link_not_found', 'discord_claim_cancelled', 'discord_claim_failed',
  'discord_claim_taken', 'server_address_invalid', 'server_unreachable', 'server_not_venlox',
  'server_switch_signed_in', 'server_certificate_fingerprint_invalid', 'server_certificate_untrusted',
  'server_identity_changed', 'join_link_invalid', 'join_link_server_mismatch',
] as const;

const CORE_KEY_EXCEPTIONS: Record<string, string> = {
  otp_invalid: 'errors:server.invalidCode',
  otp_too_many_attempts: 'errors:server.tooManyAttempts',
  email_current_code_mismatch: 'errors:server.invalidCurrentCode',
  email_taken: 'errors:server.emailTaken',
  link_offer_limit: 'errors:server.linkBusy',
  history_too_many: 'errors:server.historyTransferLimit',
  not_signed_in: 'errors:core.noActiveUser',
};

const camel = (code: string) => code.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

/** The catalog key of a coded error, or null for a code the interface does not know. */
export function coreErrorKey(code: string): string | null {
  if (!(CORE_ERROR_CODES as readonly string[]).includes(code)) return null;
  return CORE_KEY_EXCEPTIONS[code] ?? `errors:core.${camel(code)}`;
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

export function describeError(text: string): string {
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
