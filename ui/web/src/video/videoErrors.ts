// The sentences a failed share or camera shows: the program's message is matched, lower-cased,
// against known kinds of failure; anything else is shown as the program wrote it.
import i18next from 'i18next';

const containsAny = (text: string, words: string[]) => words.some((w) => text.includes(w));

const currentPlatform = () => (typeof document !== 'undefined' ? (document.documentElement.dataset.platform ?? 'unknown') : 'unknown');

/**
 * The share failure's text. The permission rule points at macOS's privacy settings, so it
 * applies on macOS only: elsewhere such a message (a helper asking to check screen-capture
 * permission, say) is shown as it is rather than sending the user to settings that do not exist.
 */
export function shareErrorText(message: string, platform: string = currentPlatform()): string {
  const m = message.toLowerCase();
  if (containsAny(m, ['cancel', 'dismiss', 'no source selected', 'picker'])) return i18next.t('voice:videoError.share.cancelled');
  if (containsAny(m, ['unsupported', 'no screen-sharing backend', 'does not provide a screen-sharing backend', 'no screencast']))
    return i18next.t('voice:videoError.share.noBackend');
  if (platform === 'macos' && containsAny(m, ['permission', 'denied', 'declined', 'tcc', 'not allowed', 'not authorized']))
    return i18next.t('voice:videoError.share.permission');
  if (containsAny(m, ['helper binary', 'helper not found', 'no such file']) || (m.includes('not found') && m.includes('helper')))
    return i18next.t('voice:videoError.share.helperMissing');
  if (m.includes('portal')) return i18next.t('voice:videoError.share.portal');
  return message;
}

export function cameraErrorText(message: string): string {
  const m = message.toLowerCase();
  if (containsAny(m, ['not supported', 'unsupported'])) return i18next.t('voice:videoError.camera.unsupported');
  if (containsAny(m, ['permission', 'denied', 'not authorized', 'tcc'])) return i18next.t('voice:videoError.camera.permission');
  if (containsAny(m, ['busy', 'in use', 'ebusy'])) return i18next.t('voice:videoError.camera.busy');
  if (containsAny(m, ['helper binary', 'helper not found', 'no such file'])) return i18next.t('voice:videoError.camera.helperMissing');
  if (containsAny(m, ['no camera', 'no devices', 'no video'])) return i18next.t('voice:videoError.camera.noCamera');
  return message;
}
