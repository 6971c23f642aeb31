// What a translated catalog must keep of the English one: the same keys, the plural forms its
// language's rules name, each placeholder and inline tag, and a text of its own wherever English
// has words. The check answers every problem it finds, so one run names them all.

export type Texts = Record<string, unknown>;
export type NamespaceTexts = Record<string, Texts>;

const PLURAL_SUFFIX = /_(zero|one|two|few|many|other)$/;
const PLACEHOLDER = /\{\{\s*([^}]+?)\s*\}\}/g;
const TAG = /<\/?([A-Za-z][A-Za-z0-9]*)\s*\/?>/g;

/** The leaves of a nested catalog, by dotted path; a leaf that is not a text is a problem. */
export function flattenTexts(texts: Texts, problems: string[] = [], prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(texts)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') out.set(path, value);
    else if (value && typeof value === 'object' && !Array.isArray(value))
      for (const [p, v] of flattenTexts(value as Texts, problems, path)) out.set(p, v);
    else problems.push(`${path}: not a text`);
  }
  return out;
}

const placeholdersOf = (text: string) => [...text.matchAll(PLACEHOLDER)].map((m) => m[1]!.split(',')[0]!.trim());
const tagsOf = (text: string) => [...text.matchAll(TAG)].map((m) => m[0].replace(/\s+/g, '')).sort();
const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Words a reader would see: the text without its placeholders and tags. */
function hasWords(text: string): boolean {
  return /\p{L}{2,}/u.test(text.replace(PLACEHOLDER, ' ').replace(TAG, ' '));
}

export interface CheckRules {
  /** The plural categories of the catalog's language (Intl.PluralRules names them). */
  pluralCategories: readonly string[];
  /** Texts that may stay as English has them (a name, an abbreviation the language uses too). */
  sameAsEnglish: ReadonlySet<string>;
}

/** Plural families by base: a base with an "_other" form, and the forms it has. */
function pluralFamilies(texts: Map<string, string>): Map<string, string[]> {
  const families = new Map<string, string[]>();
  for (const path of texts.keys()) {
    const m = PLURAL_SUFFIX.exec(path);
    if (!m) continue;
    const base = path.slice(0, -m[0].length);
    if (texts.has(`${base}_other`)) families.set(base, [...(families.get(base) ?? []), m[1]!]);
  }
  return families;
}

/**
 * The plural forms a catalog's own language needs and it lacks. The translation library does
 * not fall back from a missing form to "_other": it shows the key itself.
 */
export function missingPluralForms(catalogs: NamespaceTexts, pluralCategories: readonly string[]): string[] {
  const problems: string[] = [];
  for (const [ns, texts] of Object.entries(catalogs))
    for (const [base, forms] of pluralFamilies(flattenTexts(texts)))
      for (const category of pluralCategories) if (!forms.includes(category)) problems.push(`${ns}:${base}_${category}: missing`);
  return problems;
}

export function pluralCategoriesOf(code: string): string[] {
  return new Intl.PluralRules(code).resolvedOptions().pluralCategories as string[];
}

/** Every difference of one language's catalogs from English that a reader would meet. */
export function checkCatalogs(english: NamespaceTexts, catalogs: NamespaceTexts, rules: CheckRules): string[] {
  const problems: string[] = [];
  for (const ns of Object.keys(catalogs))
    if (!(ns in english)) problems.push(`${ns}: a namespace English lacks`);
  for (const [ns, englishTexts] of Object.entries(english)) {
    const theirs = catalogs[ns];
    if (!theirs || typeof theirs !== 'object') {
      problems.push(`${ns}: namespace missing`);
      continue;
    }
    checkNamespace(ns, englishTexts, theirs, rules, problems);
  }
  return problems;
}

function checkNamespace(ns: string, englishTexts: Texts, theirTexts: Texts, rules: CheckRules, problems: string[]) {
  const where = (path: string) => `${ns}:${path}`;
  const shapeProblems: string[] = [];
  const en = flattenTexts(englishTexts, shapeProblems);
  const tr = flattenTexts(theirTexts, shapeProblems);
  problems.push(...shapeProblems.map(where));

  const families = pluralFamilies(en);

  const expected = new Map<string, string>(); // their key -> the English text it renders
  for (const [path, text] of en) {
    const m = PLURAL_SUFFIX.exec(path);
    if (m && families.has(path.slice(0, -m[0].length))) continue;
    expected.set(path, text);
  }
  for (const [base, forms] of families) {
    const wanted = new Set(rules.pluralCategories);
    if (forms.includes('zero')) wanted.add('zero');
    for (const category of wanted) expected.set(`${base}_${category}`, en.get(`${base}_${category}`) ?? en.get(`${base}_other`)!);
  }

  for (const path of tr.keys()) if (!expected.has(path)) problems.push(`${where(path)}: a key English lacks`);
  for (const [path, englishText] of expected) {
    const text = tr.get(path);
    if (text === undefined) {
      problems.push(`${where(path)}: missing`);
      continue;
    }
    const m = PLURAL_SUFFIX.exec(path);
    const family = m ? families.get(path.slice(0, -m[0].length)) : undefined;
    if (family) checkPluralForm(where(path), text, path.slice(0, -m![0].length), family, en, problems);
    else if (!sameList(placeholdersOf(text).sort(), placeholdersOf(englishText).sort()))
      problems.push(`${where(path)}: placeholders ${placeholdersOf(text).join(',') || 'none'} where English has ${placeholdersOf(englishText).join(',') || 'none'}`);
    if (!sameList(tagsOf(text), tagsOf(englishText)))
      problems.push(`${where(path)}: tags ${tagsOf(text).join('') || 'none'} where English has ${tagsOf(englishText).join('') || 'none'}`);
    if (text === englishText && hasWords(text) && !rules.sameAsEnglish.has(text))
      problems.push(`${where(path)}: left in English ("${text}")`);
  }
}

/**
 * A plural form may leave out the count where its language names the number in words (Arabic's
 * "two" form), but keeps every other placeholder of English, and the "other" form keeps the count.
 */
function checkPluralForm(where: string, text: string, base: string, forms: string[], en: Map<string, string>, problems: string[]) {
  const englishForms = forms.map((f) => placeholdersOf(en.get(`${base}_${f}`)!));
  const allowed = new Set(englishForms.flat());
  const required = [...allowed].filter((p) => p !== 'count' && englishForms.every((list) => list.includes(p)));
  const own = placeholdersOf(text);
  for (const p of own) if (!allowed.has(p)) problems.push(`${where}: placeholder ${p} English lacks`);
  for (const p of required) if (!own.includes(p)) problems.push(`${where}: placeholder ${p} missing`);
  if (where.endsWith('_other') && placeholdersOf(en.get(`${base}_other`)!).includes('count') && !own.includes('count'))
    problems.push(`${where}: the count missing`);
}
