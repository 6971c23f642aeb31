// Writes the per-language emoji names that the interface loads on demand: for each of the
// 25 languages a list of [emoji, name, keywords joined by "|"] from the Unicode CLDR
// annotations (base and derived). Skin-tone variants are left out; the picker applies
// tones itself. Output: generated/emoji-names/<code>.json (generated, not committed).
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// Outside src/, which the build watches for sources: a generated file appearing there would make
// the next build configure the whole tree again.
const out = join(here, '..', 'generated', 'emoji-names');
const require = createRequire(import.meta.url);
const baseRoot = dirname(require.resolve('cldr-annotations-full/package.json'));
const derivedRoot = dirname(require.resolve('cldr-annotations-derived-full/package.json'));

// The interface's language codes and the CLDR locale that holds each one's names.
const LOCALES = {
  en: 'en', es: 'es', uk: 'uk', fr: 'fr', ru: 'ru', zh: 'zh', ar: 'ar', ko: 'ko', ja: 'ja', ur: 'ur', hi: 'hi',
  'pa-Arab': 'pa-Arab', ps: 'ps', bn: 'bn', mr: 'mr', te: 'te', ta: 'ta', 'pa-Guru': 'pa', sw: 'sw', pt: 'pt',
  ha: 'ha', am: 'am', yo: 'yo', zu: 'zu', fa: 'fa',
};

const EMOJI = /\p{Extended_Pictographic}|\p{Regional_Indicator}|\u20e3/u;
const SKIN_TONE = /[\u{1F3FB}-\u{1F3FF}]/u;

function annotations(root, kind, locale) {
  const file = join(root, kind, locale, 'annotations.json');
  if (!existsSync(file)) return {};
  const json = JSON.parse(readFileSync(file, 'utf8'));
  return json[kind].annotations;
}

function namesOf(locale) {
  const all = { ...annotations(baseRoot, 'annotations', locale), ...annotations(derivedRoot, 'annotationsDerived', locale) };
  const names = new Map();
  for (const [emoji, entry] of Object.entries(all)) {
    if (!EMOJI.test(emoji) || SKIN_TONE.test(emoji)) continue;
    const name = entry.tts?.[0];
    if (!name) continue;
    const keywords = (entry.default ?? []).filter((k) => k !== name);
    names.set(emoji, [emoji, name, keywords.join('|')]);
  }
  return names;
}

mkdirSync(out, { recursive: true });
const english = namesOf('en');
for (const [code, locale] of Object.entries(LOCALES)) {
  const names = code === 'en' ? english : namesOf(locale);
  // One order for every language: the English list's.
  const entries = [...english.keys()].filter((e) => names.has(e)).map((e) => names.get(e));
  // Rewritten only when changed, so that the build does not see a fresh input every time.
  const file = join(out, `${code}.json`);
  const text = JSON.stringify(entries);
  if (!existsSync(file) || readFileSync(file, 'utf8') !== text) writeFileSync(file, text);
}
console.log(`emoji names: ${Object.keys(LOCALES).length} languages, ${english.size} emoji`);
