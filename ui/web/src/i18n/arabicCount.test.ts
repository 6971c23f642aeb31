// The search page's result count in Arabic, through the translation library as the page calls
// it: Arabic has six plural forms, and each count must land on the form its rules give, with
// the number written where the form shows one.
import i18next from 'i18next';
import { describe, expect, it } from 'vitest';

import arabic from './catalogs/locale-ar';
import { english } from './catalogs/en';

const texts = arabic.search as Record<string, string>;

async function arabicT() {
  const i18n = i18next.createInstance();
  await i18n.init({
    resources: { en: english, ar: arabic } as never,
    lng: 'ar',
    fallbackLng: 'en',
    ns: ['search'],
    defaultNS: 'search',
    returnEmptyString: false,
    interpolation: { escapeValue: false },
  });
  return i18n.t.bind(i18n);
}

describe('the Arabic search count', () => {
  it.each([
    [0, 'zero'],
    [1, 'one'],
    [2, 'two'],
    [3, 'few'],
    [11, 'many'],
    [100, 'other'],
  ] as const)('%i results read with the %s form', async (count, form) => {
    const t = await arabicT();
    const own = texts[`total_${form}`];
    expect(own, `the catalog has total_${form}`).toBeTruthy();
    const shown = t('total', { count });
    expect(shown).toBe(own!.replaceAll('{{count}}', String(count)));
    expect(shown).toMatch(/\p{Script=Arabic}/u);
    if (own!.includes('{{count}}')) expect(shown).toContain(String(count));
  });
});
