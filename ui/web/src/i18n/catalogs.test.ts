// Every language's catalogs against English: run over all of them, so a page's new English text
// that a language has not got yet is named here with its language.
import { describe, expect, it } from 'vitest';

import { checkCatalogs, missingPluralForms, pluralCategoriesOf, type NamespaceTexts } from './catalogCheck';
import { english } from './catalogs/en';
import { LANGUAGE_CODES } from './languages';
import { sameAsEnglishFor } from './sameAsEnglish';

const modules = import.meta.glob<{ default: NamespaceTexts }>('./catalogs/locale-*.ts', { eager: true });
const translated = LANGUAGE_CODES.filter((code) => code !== 'en');

describe('the translated catalogs', () => {
  it('exist for every language but English', () => {
    expect(Object.keys(modules).sort()).toEqual(translated.map((code) => `./catalogs/locale-${code}.ts`).sort());
  });

  it('English has every plural form its own rules name', () => {
    expect(missingPluralForms(english as NamespaceTexts, pluralCategoriesOf('en'))).toEqual([]);
  });

  it.each(translated)('%s has every text English has, in its own words', (code) => {
    const catalogs = modules[`./catalogs/locale-${code}.ts`]!.default;
    const problems = checkCatalogs(english as NamespaceTexts, catalogs, { pluralCategories: pluralCategoriesOf(code), sameAsEnglish: sameAsEnglishFor(code) });
    expect(problems.slice(0, 40), `${problems.length} problems`).toEqual([]);
  });
});
