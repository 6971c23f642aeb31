import { describe, expect, it } from 'vitest';

import { checkCatalogs, missingPluralForms, pluralCategoriesOf } from './catalogCheck';

const english = {
  common: {
    save: 'Save',
    hello: 'Hello, <strong>{{name}}</strong>',
    files_one: 'One file from {{who}}',
    files_other: '{{count}} files from {{who}}',
    nested: { pin: 'PIN' },
  },
};
const CLDR_ORDER = ['zero', 'one', 'two', 'few', 'many', 'other'];
const rules = (code: string) => ({ pluralCategories: pluralCategoriesOf(code), sameAsEnglish: new Set(['PIN']) });

const good = {
  common: {
    save: 'Guardar',
    hello: 'Hola, <strong>{{name}}</strong>',
    files_one: 'Un archivo de {{who}}',
    files_many: '{{count}} de archivos de {{who}}',
    files_other: '{{count}} archivos de {{who}}',
    nested: { pin: 'PIN' },
  },
};

describe('the catalog check', () => {
  it('passes a complete translation', () => {
    expect(checkCatalogs(english, good, rules('es'))).toEqual([]);
  });

  it('names each fault a translation can have', () => {
    const withCommon = (change: (c: Record<string, unknown>) => void) => {
      const copy = structuredClone(good) as { common: Record<string, unknown> };
      change(copy.common);
      return copy;
    };
    const cases: Array<[string, Record<string, unknown>, string]> = [
      ['a key removed', withCommon((c) => delete c.save), 'common:save: missing'],
      ['a key English lacks', withCommon((c) => (c.extra = 'x')), 'common:extra: a key English lacks'],
      ['a placeholder dropped', withCommon((c) => (c.hello = 'Hola, <strong>tú</strong>')), 'common:hello: placeholders none where English has name'],
      ['a placeholder renamed', withCommon((c) => (c.hello = 'Hola, <strong>{{nombre}}</strong>')), 'common:hello: placeholders nombre where English has name'],
      ['a tag dropped', withCommon((c) => (c.hello = 'Hola, {{name}}')), 'common:hello: tags none where English has </strong><strong>'],
      ['a plural form its language needs', withCommon((c) => delete c.files_many), 'common:files_many: missing'],
      ['a plural form its language lacks', withCommon((c) => (c.files_two = '{{count}}')), 'common:files_two: a key English lacks'],
      ['the count dropped from the other form', withCommon((c) => (c.files_other = 'archivos de {{who}}')), 'common:files_other: the count missing'],
      ['a placeholder dropped from a plural form', withCommon((c) => (c.files_one = 'Un archivo')), 'common:files_one: placeholder who missing'],
      ['a text left in English', withCommon((c) => (c.save = 'Save')), 'common:save: left in English ("Save")'],
      ['a leaf that is not a text', withCommon((c) => (c.save = 3)), 'common:save: not a text'],
      ['a whole namespace', {}, 'common: namespace missing'],
    ];
    for (const [what, catalog, problem] of cases) expect(checkCatalogs(english, catalog as never, rules('es')), what).toContain(problem);
  });

  it('asks each language for the plural forms its rules name', () => {
    const forms = (code: string) =>
      checkCatalogs(english, { common: {} }, rules(code))
        .filter((p) => p.startsWith('common:files_'))
        .map((p) => p.slice('common:files_'.length, p.indexOf(':', 7)))
        .sort((a, b) => CLDR_ORDER.indexOf(a) - CLDR_ORDER.indexOf(b));
    expect(forms('ar')).toEqual(['zero', 'one', 'two', 'few', 'many', 'other']);
    expect(forms('ru')).toEqual(['one', 'few', 'many', 'other']);
    expect(forms('ja')).toEqual(['other']);
  });

  it('lets a form that names its number in words leave out the count', () => {
    const arabic = {
      common: {
        save: 'حفظ',
        hello: 'مرحبًا، <strong>{{name}}</strong>',
        files_zero: 'لا ملفات من {{who}}',
        files_one: 'ملف واحد من {{who}}',
        files_two: 'ملفان من {{who}}',
        files_few: '{{count}} ملفات من {{who}}',
        files_many: '{{count}} ملفًا من {{who}}',
        files_other: '{{count}} ملف من {{who}}',
        nested: { pin: 'PIN' },
      },
    };
    expect(checkCatalogs(english, arabic, rules('ar'))).toEqual([]);
  });

  it('names the plural forms a catalog lacks in its own language', () => {
    const catalogs = {
      common: { files_one: '{{count}} file', files_other: '{{count}} files', nested: { rows_other: '{{count}} rows' } },
      chat: { items_other: '{{count}} items' },
    };
    expect(missingPluralForms(catalogs, pluralCategoriesOf('en'))).toEqual(['common:nested.rows_one: missing', 'chat:items_one: missing']);
    expect(missingPluralForms(catalogs, pluralCategoriesOf('ja'))).toEqual([]);
  });
});
