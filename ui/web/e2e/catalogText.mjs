// The text a page shows for a catalog key in a window's language, so that one check can find
// its elements in every language it runs in. It reads the same JSON catalogs the interface is
// built from and resolves a key the way the interface's translation setup does: the browser's
// locale picks the language by the interface's own rules, a plural form is chosen with
// Intl.PluralRules (an explicit "_zero" form first for a count of 0), {{placeholders}} are
// filled, the tags of inline parts dropped, and a missing or empty text falls back to English.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { buildSync } from 'esbuild';

const catalogDir = fileURLToPath(new URL('../src/i18n/catalogs/', import.meta.url));
const languagesSource = fileURLToPath(new URL('../src/i18n/languages.ts', import.meta.url));

const languages = await import(
  `data:text/javascript;base64,${Buffer.from(
    buildSync({ entryPoints: [languagesSource], bundle: true, format: 'esm', write: false, target: 'es2022' }).outputFiles[0].text,
  ).toString('base64')}`
);

const loaded = new Map();
function catalogsOf(code) {
  if (!loaded.has(code)) {
    const dir = join(catalogDir, code);
    const namespaces = {};
    for (const file of readdirSync(dir).filter((f) => f.endsWith('.json')))
      namespaces[file.slice(0, -'.json'.length)] = JSON.parse(readFileSync(join(dir, file), 'utf8'));
    loaded.set(code, namespaces);
  }
  return loaded.get(code);
}

const lookup = (texts, path) => path.split('.').reduce((node, part) => (node && typeof node === 'object' ? node[part] : undefined), texts);
const usable = (text) => (typeof text === 'string' && text !== '' ? text : null);

function resolveIn(code, ns, key, values) {
  const texts = catalogsOf(code)[ns];
  if (!texts) return null;
  if (typeof values.count === 'number') {
    const forms = [];
    if (values.count === 0) forms.push('zero');
    forms.push(new Intl.PluralRules(code).select(values.count), 'other');
    for (const form of forms) {
      const text = usable(lookup(texts, `${key}_${form}`));
      if (text) return text;
    }
  }
  return usable(lookup(texts, key));
}

/** The language code the interface shows for a browser locale such as "ar-EG". */
export function languageOf(locale) {
  return languages.resolveLanguage(locale) ?? languages.FALLBACK_LANGUAGE;
}

/**
 * A `t(key, values)` for a browser locale: "ns:a.b" (namespace "common" when none is named)
 * gives that text with its placeholders filled. A key found in no catalog throws, so that a
 * check never looks for a text no page can show.
 */
export function textsFor(locale) {
  const code = languageOf(locale);
  return (fullKey, values = {}) => {
    const [ns, key] = fullKey.includes(':') ? fullKey.split(/:(.*)/s) : ['common', fullKey];
    const template = resolveIn(code, ns, key, values) ?? resolveIn(languages.FALLBACK_LANGUAGE, ns, key, values);
    if (template === null) throw new Error(`no catalog text for "${fullKey}"`);
    // A tagged part (<name>…</name>) is drawn inline in its own element: its text stays, the tags go.
    return template.replace(/<\/?[\w-]+>/g, '').replace(/{{\s*([\w.]+)\s*}}/g, (whole, name) => {
      if (!(name in values)) throw new Error(`"${fullKey}" needs a value for {{${name}}}`);
      return String(values[name]);
    });
  };
}

/**
 * A `pattern(key, values)` for a browser locale: the whole text of a key as a RegExp, where a
 * value given as a RegExp stands for the part that varies (a countdown, a time).
 */
export function patternsFor(locale) {
  const t = textsFor(locale);
  return (fullKey, values = {}) => {
    const marks = {};
    const marked = Object.fromEntries(
      Object.entries(values).map(([name, value], i) => {
        if (!(value instanceof RegExp)) return [name, value];
        marks[`\u0000${i}\u0000`] = value.source;
        return [name, `\u0000${i}\u0000`];
      }),
    );
    let source = t(fullKey, marked).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    for (const [mark, part] of Object.entries(marks)) source = source.replace(mark, `(?:${part})`);
    return new RegExp(`^${source}$`);
  };
}
