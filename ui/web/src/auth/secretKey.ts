// The Secret Key's text form and the comparison the confirm step makes. The program hands
// out keys as "A3-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"; what the user pastes back may have
// other case, blanks, or lack the prefix, so both sides are compared in normalised form.

/** The version prefix of the keys the program hands out. */
export const SECRET_KEY_PREFIX = 'A3';
const GROUPS = 6;
const GROUP_LENGTH = 5;

/** The field's placeholder: the prefix and six groups of five "X". */
export const SECRET_KEY_PLACEHOLDER = [SECRET_KEY_PREFIX, ...Array.from({ length: GROUPS }, () => 'X'.repeat(GROUP_LENGTH))].join('-');

const LEADING_PREFIX = new RegExp(`^${SECRET_KEY_PREFIX}-?`, 'i');

/** White space removed, one leading prefix (any case, optional "-") removed, "-" removed, upper case. */
export function normalizeSecretKey(text: string): string {
  return text.replace(/\s+/g, '').replace(LEADING_PREFIX, '').replace(/-/g, '').toUpperCase();
}

/** True when a typed key is the shown one; an input that normalises to nothing never is. */
export function secretKeyMatches(typed: string, shown: string): boolean {
  const normalised = normalizeSecretKey(typed);
  return normalised !== '' && normalised === normalizeSecretKey(shown);
}
