// Texts a translation may leave exactly as English has them: names of products and services,
// and abbreviations the languages use as they are. A language's own list holds words that are
// spelt the same in it (kept short: anything else is a text still to translate).

const EVERY_LANGUAGE = ['PIN', 'Venlox', 'Discord', 'Slack', 'Telegram', 'Matrix', 'OK', 'ID', 'URL', 'GIF', 'PNG', 'Wi-Fi', 'MLS', 'HTTP', 'QR'];

// Key caps are printed in Latin letters on the keyboards these languages are typed on, so the
// names of the keys stay as they are; so do the mention every member understands and the
// address a link is pasted as.
const LATIN_KEY_CAPS = ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down'];
const TYPED_AS_IS = ['@all', 'https://venlox.app/invite/…'];
const INDIC_LATIN = [...LATIN_KEY_CAPS, ...TYPED_AS_IS];

const BY_LANGUAGE: Record<string, readonly string[]> = {
  hi: INDIC_LATIN,
  bn: INDIC_LATIN,
  mr: INDIC_LATIN,
  'pa-Guru': INDIC_LATIN,
};

export function sameAsEnglishFor(code: string): ReadonlySet<string> {
  return new Set([...EVERY_LANGUAGE, ...(BY_LANGUAGE[code] ?? [])]);
}
