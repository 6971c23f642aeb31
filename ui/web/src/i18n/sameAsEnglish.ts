// Texts a translation may leave exactly as English has them: names of products and services,
// and abbreviations the languages use as they are. A language's own list holds words that are
// spelt the same in it (kept short: anything else is a text still to translate).

const EVERY_LANGUAGE = ['PIN', 'Venlox', 'Discord', 'Slack', 'Telegram', 'Matrix', 'OK', 'ID', 'URL', 'GIF', 'PNG', 'Wi-Fi', 'MLS', 'HTTP', 'QR'];

// Key names as the keycaps print them, for languages whose keyboards label them in Latin letters.
const KEYCAPS = ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down'];
// What a reader types or pastes exactly so (a mention, a link's form) and a unit's symbol.
const TYPED_AS_IS = ['@all', 'https://venlox.app/invite/…', '+{{db}} dB'];
const KEYS_AND_TYPED_TEXTS = [...KEYCAPS, ...TYPED_AS_IS];

const BY_LANGUAGE: Record<string, readonly string[]> = {
  ja: KEYS_AND_TYPED_TEXTS,
  zh: KEYS_AND_TYPED_TEXTS,
  ko: KEYS_AND_TYPED_TEXTS,
  ta: KEYS_AND_TYPED_TEXTS,
  te: KEYS_AND_TYPED_TEXTS,
};

export function sameAsEnglishFor(code: string): ReadonlySet<string> {
  return new Set([...EVERY_LANGUAGE, ...(BY_LANGUAGE[code] ?? [])]);
}
