// @vitest-environment node
import { describe, expect, it } from 'vitest';

import cases from '../../../../testdata/markup_cases.json';
import { addressAt, splitRuns } from './links';
import { MAX_FORMAT_DEPTH, parseMessageFormat, plainText, type FormatNode } from './markup';

describe('the shared markup table', () => {
  it('has the cases the native parser reads too', () => expect(cases.length).toBeGreaterThanOrEqual(40));
  it.each(cases.map((c) => [c.name, c.input, c.nodes] as const))('%s', (_, input, nodes) => {
    expect(parseMessageFormat(input)).toEqual(nodes);
  });
});

describe('emphasis depth', () => {
  it('stops nesting at sixteen levels and leaves the seventeenth literal', () => {
    const text = '**1 '.repeat(17) + 'x' + '*'.repeat(34);
    let level: FormatNode[] = parseMessageFormat(text);
    let depth = 0;
    while (level.length && level[level.length - 1].type === 'bold') {
      depth++;
      level = (level[level.length - 1] as { children: FormatNode[] }).children;
    }
    expect(depth).toBe(MAX_FORMAT_DEPTH);
    expect(level).toEqual([{ type: 'text', text: '1 **1 x**' }]);
  });
});

describe('plain text of formatted text', () => {
  it.each([
    ['**bold** and *it*', 'bold and it'],
    ['x `*a*` y', 'x *a* y'],
    ['```js\nlet a\n```', 'let a'],
  ])('%s', (input, plain) => expect(plainText(parseMessageFormat(input))).toBe(plain));
});

describe('web addresses in text', () => {
  it.each([
    ['www with a closing bracket and full stop', 'see (www.example.org).', 'www.example.org', 'https://www.example.org'],
    ['trailing punctuation dropped', 'go https://a.org/x?y=1!', 'https://a.org/x?y=1', 'https://a.org/x?y=1'],
    ['balanced brackets kept', 'https://en.wiki.org/A_(b)', 'https://en.wiki.org/A_(b)', 'https://en.wiki.org/A_(b)'],
    ['any case of the scheme', 'HTTPS://A.org', 'HTTPS://A.org', 'HTTPS://A.org'],
    ['stops at a quote', 'https://a.org/"x"', 'https://a.org/', 'https://a.org/'],
    ['non-latin host becomes punycode', 'https://bücher.de/x', 'https://bücher.de/x', 'https://xn--bcher-kva.de/x'],
  ])('%s', (_, text, shown, href) => {
    const runs = splitRuns(text, new Set());
    const link = runs.find((r) => r.kind === 'link');
    expect(link).toEqual({ kind: 'link', text: shown, href });
  });

  it.each([
    ['glued to a word', 'xhttps://a.org', 0],
    ['user info in the host', 'https://me@a.org/', 0],
    ['backslash in the host', 'https://a\\b.org/', 0],
    ['bidirectional override', 'https://a.org/\u202egnp', 0],
    ['bare scheme', 'https:// x', 0],
    ['too long', 'https://a.org/' + 'x'.repeat(2100), 0],
  ])('%s is no link', (_, text) => {
    expect(splitRuns(text, new Set()).some((r) => r.kind === 'link')).toBe(false);
  });

  it('finds an address only where it may start', () => {
    expect(addressAt('a.www.x.org', 2)).toBeNull();
    expect(addressAt(' www.x.org', 1)).toEqual({ end: 10, href: 'https://www.x.org' });
  });
});

describe('mentions and custom emoji in text', () => {
  const known = new Set(['ada', 'all']);
  it.each([
    ['a known name, any case', 'hi @Ada!', [{ kind: 'text', text: 'hi ' }, { kind: 'mention', text: '@Ada', name: 'ada' }, { kind: 'text', text: '!' }]],
    ['an unknown name stays text', 'hi @bob', [{ kind: 'text', text: 'hi @bob' }]],
    ['inside an e-mail address stays text', 'ada@ada.org', [{ kind: 'text', text: 'ada@ada.org' }]],
    ['everyone', '@all.', [{ kind: 'mention', text: '@all', name: 'all' }, { kind: 'text', text: '.' }]],
    ['a custom emoji token', `<:party:${'a'.repeat(64)}>`, [{ kind: 'emoji', text: `<:party:${'a'.repeat(64)}>`, shortcode: 'party', hash: 'a'.repeat(64) }]],
    ['a message link', 'see venlox://m/c-1/m_2.', [{ kind: 'text', text: 'see ' }, { kind: 'permalink', text: 'venlox://m/c-1/m_2' }, { kind: 'text', text: '.' }]],
    ['a message link with a third part stays text', 'venlox://m/c/m/x', [{ kind: 'text', text: 'venlox://m/c/m/x' }]],
    ['a token with upper-case hex stays text', `<:party:${'A'.repeat(64)}>`, [{ kind: 'text', text: `<:party:${'A'.repeat(64)}>` }]],
  ])('%s', (_, text, runs) => expect(splitRuns(text, known)).toEqual(runs));
});
