// How a log check's answer reads on the screen: its reason through the "errors" catalog
// (an absent or unknown one falls back to the answer's own sentence).
import i18next from 'i18next';

export type AuditReason = { kind: string; version?: number; published?: number; local?: number; release?: string };
export type AuditAnswer = { status?: string; reason?: AuditReason; detail?: string };
export type BuildAnswer = AuditAnswer & { version?: string; commit?: string | null };

const REASON_KINDS = new Set([
  'log_key_untrusted',
  'log_key_set_unattributed',
  'history_invalid',
  'release_log_invalid',
  'self_different_key',
  'self_newer_key',
  'peer_key_absent',
  'build_not_attested',
  'log_key_unpinned',
  'log_unreachable',
  'build_unreadable',
  'build_no_fingerprint',
  'build_embedded',
]);

export function reasonText(answer: AuditAnswer | null | undefined): string {
  const reason = answer?.reason;
  if (reason && REASON_KINDS.has(reason.kind)) {
    return i18next.t(`errors:audit.${reason.kind}`, {
      version: reason.version,
      published: reason.published,
      local: reason.local,
      release: reason.release,
    });
  }
  return answer?.detail ?? '';
}
