import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';

import { english } from './i18n/catalogs/en';

await i18next.use(initReactI18next).init({
  resources: { en: english },
  lng: 'en',
  fallbackLng: 'en',
  defaultNS: 'common',
  returnEmptyString: false,
  interpolation: { escapeValue: false },
});
