// Names in sentences stay text: every sentence that sets a value apart with a component, in
// every language, rendered with a name that tries to close the part and add elements.
import i18next, { type i18n as I18n } from 'i18next';
import { act, type ReactElement } from 'react';
import { createRoot } from 'react-dom/client';
import { initReactI18next } from 'react-i18next';
import { beforeAll, describe, expect, it } from 'vitest';

import type { NamespaceTexts } from './catalogCheck';
import { english } from './catalogs/en';
import { LANGUAGE_CODES } from './languages';
import { Trans } from './Trans';

const locales = import.meta.glob<{ default: NamespaceTexts }>('./catalogs/locale-*.ts', { eager: true });
const sources = import.meta.glob<string>(['../**/*.tsx', '!../**/*.test.tsx'], { eager: true, query: '?raw', import: 'default' });

interface Sentence {
  ns: string;
  key: string;
  values: (name: string) => Record<string, string>;
  components: Record<string, ReactElement>;
}

// As the pages write them.
const SENTENCES: Sentence[] = [
  { ns: 'auth', key: 'email.codeSentTo', values: (n) => ({ email: n }), components: { address: <span className="accent" /> } },
  { ns: 'auth', key: 'pin.entryLineNamed', values: (n) => ({ username: n }), components: { name: <span className="accent" /> } },
  { ns: 'auth', key: 'approval.claim', values: (n) => ({ deviceId: n }), components: { code: <code /> } },
  { ns: 'channels', key: 'leaveGroup.question', values: (n) => ({ name: n }), components: { strong: <strong /> } },
  { ns: 'channels', key: 'kick.question', values: (n) => ({ name: n }), components: { strong: <strong /> } },
  { ns: 'channels', key: 'resetAlias.question', values: (n) => ({ name: n, handle: n }), components: { strong: <strong /> } },
  { ns: 'channels', key: 'bots.delete.question', values: (n) => ({ name: n }), components: { strong: <strong /> } },
  { ns: 'channels', key: 'bots.bot.revokeQuestion', values: (n) => ({ host: n }), components: { name: <strong /> } },
  { ns: 'settings', key: 'profile.email.sentNew', values: (n) => ({ email: n }), components: { addr: <strong /> } },
  { ns: 'settings', key: 'profile.email.sentCurrent', values: (n) => ({ email: n }), components: { addr: <strong /> } },
  { ns: 'settings', key: 'security.devices.confirm', values: (n) => ({ device: n }), components: { name: <strong /> } },
  { ns: 'voice', key: 'settings.processing.pushToTalkHint', values: (n) => ({ combo: n }), components: { combo: <kbd /> } },
];

const HOSTILE = '</strong><br/><p>x';
const PLAIN = 'Ann';

let translations: I18n;

beforeAll(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  translations = i18next.createInstance();
  const resources: Record<string, NamespaceTexts> = { en: english as NamespaceTexts };
  for (const code of LANGUAGE_CODES) {
    if (code !== 'en') resources[code] = locales[`./catalogs/locale-${code}.ts`]!.default;
  }
  // Set up as the interface is: values are not escaped by the library.
  await translations.use(initReactI18next).init({
    resources,
    lng: 'en',
    fallbackLng: 'en',
    returnEmptyString: false,
    interpolation: { escapeValue: false },
    showSupportNotice: false,
  });
});

// The sentence as the page shows it, in a container of its own.
function shown(code: string, sentence: Sentence, name: string): HTMLElement {
  const t = translations.getFixedT(code, sentence.ns);
  const host = document.createElement('div');
  const root = createRoot(host);
  act(() => {
    root.render(<Trans t={t} i18n={translations} i18nKey={sentence.key} values={sentence.values(name)} components={sentence.components} />);
  });
  return host;
}

describe('a name in a sentence', () => {
  it('every sentence of the pages that takes a value is in the table', () => {
    const written = Object.entries(sources).flatMap(([file, text]) =>
      [...text.matchAll(/<Trans\b[^>]*?i18nKey=(?:"([^"]+)"|\{`?([^`}]+)`?\})[^>]*?\bvalues=/gs)].map((m) => `${file}: ${m[1] ?? m[2]}`),
    );
    const taking = written.map((entry) => entry.slice(entry.indexOf(': ') + 2));
    const known = new Set(SENTENCES.map((s) => s.key));
    // The confirm page takes its key from the page that shows it.
    expect(taking.filter((key) => key !== 'questionKey' && !known.has(key)), written.join('\n')).toEqual([]);
    // No page reads a sentence through the library's own component, which leaves values as markup.
    const direct = Object.entries(sources)
      .filter(([file, text]) => file !== './Trans.tsx' && /import\s*\{[^}]*\bTrans\b[^}]*\}\s*from\s*'react-i18next'/.test(text))
      .map(([file]) => file);
    expect(direct).toEqual([]);
  });

  it.each(LANGUAGE_CODES)('adds no element and shows as typed in %s', (code) => {
    for (const sentence of SENTENCES) {
      const plain = shown(code, sentence, PLAIN);
      const hostile = shown(code, sentence, HOSTILE);
      const label = `${code} ${sentence.ns}:${sentence.key}`;
      expect(hostile.querySelectorAll('br, p').length, label).toBe(0);
      expect(hostile.querySelectorAll('*').length, label).toBe(plain.querySelectorAll('*').length);
      expect(hostile.textContent, label).toContain(HOSTILE);
      expect(plain.textContent, label).toContain(PLAIN);
    }
  });
});
