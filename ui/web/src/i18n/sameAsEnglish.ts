// Texts a translation may leave exactly as English has them: names of products and services,
// and abbreviations the languages use as they are. A language's own list holds words that are
// spelt the same in it (kept short: anything else is a text still to translate).

const EVERY_LANGUAGE = ['PIN', 'Venlox', 'Discord', 'Slack', 'Telegram', 'Matrix', 'OK', 'ID', 'URL', 'GIF', 'PNG', 'Wi-Fi', 'MLS', 'HTTP', 'QR'];

const BY_LANGUAGE: Record<string, readonly string[]> = {
  es: ['Avatar', 'Esc', 'Bot', 'Bots', 'bot', 'App', 'Chat', 'Terminal', 'Alias', 'Arcade', 'Internet', 'Spam', 'general', '@all', '+{{db}} dB', 'https://venlox.app/invite/…', '{{fps}} fps', '{{count}} min', 'Roles'],
  pt: ['Avatar', 'online', 'offline', 'Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down', 'Bot', 'Bots', 'bot', 'App', 'Chat', 'Terminal', 'Internet', 'Spam', '@all', '+{{db}} dB', 'https://venlox.app/invite/…', '{{fps}} fps', '{{count}} min'],
  fr: ['Avatar', 'Bot', 'Bots', 'bot', 'Terminal', 'Application', 'Navigation', 'Notifications', 'Message', 'Suggestions', 'Description', 'Images', 'conversation', 'Code', 'Test', 'Standard', 'Participants', 'Version', 'Version {{version}}', 'Spam', '@all', '+{{db}} dB', 'https://venlox.app/invite/…', '{{count}} min', '{{count}} message', '{{count}} messages', '{{count}} conversation', '{{count}} conversations', '{{count}} participant', '{{count}} participants', '{{count}} minute', '{{count}} minutes'],
  ru: ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down', '@all', 'https://venlox.app/invite/…'],
  uk: ['Esc', 'Enter', 'Tab', 'Backspace', 'Delete', 'Home', 'End', 'Page Up', 'Page Down', '@all', 'https://venlox.app/invite/…'],
};

export function sameAsEnglishFor(code: string): ReadonlySet<string> {
  return new Set([...EVERY_LANGUAGE, ...(BY_LANGUAGE[code] ?? [])]);
}
