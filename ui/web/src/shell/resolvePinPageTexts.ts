// The PIN page's texts in every language, resolved when the interface is built (vite.config.ts),
// with the same translation library and fallbacks the page uses.
import i18next from 'i18next';

import { NAME_MARK, POSITION_MARK, type PinPageTexts } from './pinPageTexts';

type Catalog = Record<string, unknown>;

/**
 * The texts of every language that has an "auth" catalog (English among them), for a PIN of
 * `pinLength` digits. A text a language lacks, or has empty, is English's, as on the page.
 */
export function resolvePinPageTexts(authCatalogs: Record<string, Catalog>, pinLength: number): Record<string, PinPageTexts> {
  const translations = i18next.createInstance();
  void translations.init({
    resources: Object.fromEntries(Object.entries(authCatalogs).map(([code, auth]) => [code, { auth }])),
    lng: 'en',
    fallbackLng: 'en',
    ns: ['auth'],
    defaultNS: 'auth',
    returnEmptyString: false,
    interpolation: { escapeValue: false },
    initAsync: false,
    showSupportNotice: false,
  });
  return Object.fromEntries(
    Object.keys(authCatalogs).map((code) => {
      const t = translations.getFixedT(code, 'auth');
      const texts: PinPageTexts = {
        heading: t('pin.entryHeading'),
        lineNamed: t('pin.entryLineNamed', { username: NAME_MARK }),
        line: t('pin.entryLine'),
        unlock: t('pin.unlock'),
        forgot: t('pin.forgot'),
        switchAccount: t('pin.switchAccount'),
        digit: t('pin.digit', { position: POSITION_MARK, count: pinLength }),
      };
      return [code, texts];
    }),
  );
}
