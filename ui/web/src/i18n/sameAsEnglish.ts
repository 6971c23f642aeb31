// Texts a translation may leave exactly as English has them: names of products and services,
// and abbreviations the languages use as they are. A language's own list holds words that are
// spelt the same in it (kept short: anything else is a text still to translate).

const EVERY_LANGUAGE = ['PIN', 'Venlox', 'Discord', 'Slack', 'Telegram', 'Matrix', 'OK', 'ID', 'URL', 'GIF', 'PNG', 'Wi-Fi', 'MLS', 'HTTP', 'QR'];

// Keys printed on the keyboard in Latin letters, which these languages name as the keycap reads;
// the mention everyone types, the unit of loudness and the shape of an invite address stay too.
const KEYCAPS = ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down'];
const KEPT_AS_TYPED = ['@all', '+{{db}} dB', 'https://venlox.app/invite/…'];

const BY_LANGUAGE: Record<string, readonly string[]> = {
  sw: [...KEYCAPS, ...KEPT_AS_TYPED, 'Emoji'],
  ha: [...KEYCAPS, ...KEPT_AS_TYPED, 'Emoji', 'Bot', 'bot'],
  yo: [...KEYCAPS, ...KEPT_AS_TYPED],
  zu: [...KEYCAPS, ...KEPT_AS_TYPED],
  am: [...KEYCAPS, ...KEPT_AS_TYPED],
};

export function sameAsEnglishFor(code: string): ReadonlySet<string> {
  return new Set([...EVERY_LANGUAGE, ...(BY_LANGUAGE[code] ?? [])]);
}
