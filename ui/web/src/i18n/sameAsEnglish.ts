// Texts a translation may leave exactly as English has them: names of products and services,
// and abbreviations the languages use as they are. A language's own list holds words that are
// spelt the same in it (kept short: anything else is a text still to translate).

const EVERY_LANGUAGE = ['PIN', 'Venlox', 'Discord', 'Slack', 'Telegram', 'Matrix', 'OK', 'ID', 'URL', 'GIF', 'PNG', 'Wi-Fi', 'MLS', 'HTTP', 'QR'];

// Keyboards sold for these languages print these key names in Latin letters, the mention that
// notifies a whole channel is typed as it is, and a web address is not translated.
const LATIN_KEYS_AND_ADDRESSES = ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down', '@all', 'https://venlox.app/invite/…'];

const BY_LANGUAGE: Record<string, readonly string[]> = {
  ar: LATIN_KEYS_AND_ADDRESSES,
  fa: LATIN_KEYS_AND_ADDRESSES,
  ur: LATIN_KEYS_AND_ADDRESSES,
  ps: LATIN_KEYS_AND_ADDRESSES,
  'pa-Arab': LATIN_KEYS_AND_ADDRESSES,
};

export function sameAsEnglishFor(code: string): ReadonlySet<string> {
  return new Set([...EVERY_LANGUAGE, ...(BY_LANGUAGE[code] ?? [])]);
}
