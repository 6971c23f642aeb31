// Texts a translation may leave exactly as English has them: names of products and services,
// and abbreviations the languages use as they are. A language's own list holds words that are
// spelt the same in it (kept short: anything else is a text still to translate).
import { IMPORT_SOURCE_TITLES } from '../generated/importSources';

// What a reader types or pastes exactly so (a mention, a link's form) and a unit's symbol.
const TYPED_AS_IS = ['@all', 'https://venlox.app/invite/…', '+{{db}} dB'];
// The services an import reads keep their own names, whichever sources there are.
const SERVICES = Object.values(IMPORT_SOURCE_TITLES);
const EVERY_LANGUAGE = ['PIN', 'Venlox', ...SERVICES, 'OK', 'ID', 'URL', 'GIF', 'PNG', 'Wi-Fi', 'MLS', 'HTTP', 'QR', ...TYPED_AS_IS];

// Key names as the keycaps print them, for languages whose keyboards label them in Latin letters.
const KEYCAPS = ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down'];

const BY_LANGUAGE: Record<string, readonly string[]> = {
  es: ['Avatar', 'Esc', 'Bot', 'Bots', 'bot', 'App', 'Chat', 'Terminal', 'Alias', 'Arcade', 'Internet', 'Spam', 'general', 'no', '{{fps}} fps', '{{count}} min', '{{count}} emoji', 'Roles'],
  pt: [...KEYCAPS, 'Avatar', 'online', 'offline', 'Bot', 'Bots', 'bot', 'App', 'Chat', 'Terminal', 'Internet', 'Spam', '{{fps}} fps', '{{count}} min', '{{count}} emoji'],
  fr: ['Avatar', 'Bot', 'Bots', 'bot', 'Terminal', 'Application', 'Navigation', 'Notifications', 'Message', 'Suggestions', 'Description', 'Conditions', 'Images', 'conversation', 'Code', 'Test', 'Standard', 'Participants', 'Version', 'Version {{version}}', 'Spam', '{{count}} min', '{{count}} message', '{{count}} messages', '{{count}} conversation', '{{count}} conversations', '{{count}} participant', '{{count}} participants', '{{count}} minute', '{{count}} minutes'],
  ru: KEYCAPS,
  uk: KEYCAPS,
  ja: KEYCAPS,
  zh: KEYCAPS,
  ko: KEYCAPS,
  ta: KEYCAPS,
  te: KEYCAPS,
  hi: KEYCAPS,
  bn: KEYCAPS,
  mr: KEYCAPS,
  'pa-Guru': KEYCAPS,
  sw: [...KEYCAPS, 'Emoji'],
  ha: [...KEYCAPS, 'Emoji', 'Bot', 'bot'],
  yo: KEYCAPS,
  zu: KEYCAPS,
  am: KEYCAPS,
  ar: KEYCAPS,
  fa: KEYCAPS,
  ur: KEYCAPS,
  ps: KEYCAPS,
  'pa-Arab': KEYCAPS,
};

export function sameAsEnglishFor(code: string): ReadonlySet<string> {
  return new Set([...EVERY_LANGUAGE, ...(BY_LANGUAGE[code] ?? [])]);
}
