// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { clearBack, emptyBoxes, firstEmptyBox, inputEdit, keyEdit, spreadDigits } from './codeBoxes';
import { trimDiagnostics } from './diagnostics';
import { emergencyKitFileName, emergencyKitText } from './emergencyKit';
import { accountChips, type KnownAccount } from './knownAccounts';
import { normalizeSecretKey, SECRET_KEY_PLACEHOLDER, secretKeyMatches } from './secretKey';

const KEY = 'A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVW';

describe('Secret Key comparison', () => {
  it('uses the prefix and six groups of five X as placeholder', () => {
    expect(SECRET_KEY_PLACEHOLDER).toBe('A3-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX');
  });

  it.each([
    ['the key as shown', KEY, true],
    ['lower case', KEY.toLowerCase(), true],
    ['blanks and line breaks', ' A3 - 7K2QF M9ZXR\n0ABCD\tEFGHJ KMNPQ RSTVW ', true],
    ['without the prefix', '7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVW', true],
    ['prefix without its dash', 'a37K2QFM9ZXR0ABCDEFGHJKMNPQRSTVW', true],
    ['one symbol changed', 'A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVX', false],
    ['one group missing', 'A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ', false],
    ['the prefix twice', 'A3-A3-7K2QF-M9ZXR-0ABCD-EFGHJ-KMNPQ-RSTVW', false],
    ['empty', '', false],
    ['only the prefix and dashes', 'A3---', false],
  ])('%s matches: %s', (_, typed, matches) => {
    expect(secretKeyMatches(typed, KEY)).toBe(matches);
  });

  it('never matches an empty key, even against empty input', () => {
    expect(normalizeSecretKey(' a3- ')).toBe('');
    expect(secretKeyMatches('A3-', 'A3')).toBe(false);
  });
});

describe('Emergency Kit', () => {
  const at = new Date(2026, 11, 7, 8, 3, 5); // local time
  it.each([
    ['robin@example.org', 'venlox-emergency-kit-robin_example_org-20261207-080305.txt'],
    ['  first.last+tag@mail.example  ', 'venlox-emergency-kit-first_last_tag_mail_example-20261207-080305.txt'],
    ['jörg@x.de', 'venlox-emergency-kit-j_rg_x_de-20261207-080305.txt'],
    ['__a-b__', 'venlox-emergency-kit-a-b-20261207-080305.txt'],
    ['@@@', 'venlox-emergency-kit-20261207-080305.txt'],
    ['', 'venlox-emergency-kit-20261207-080305.txt'],
  ])('the file for %j is %s', (email, name) => {
    expect(emergencyKitFileName(email, at)).toBe(name);
  });

  it('writes the key and the UTC time into the document, line by line', () => {
    const lines = emergencyKitText(KEY, new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6))).split('\n');
    expect(lines).toHaveLength(19);
    expect(lines[0]).toBe('VENLOX — EMERGENCY KIT');
    expect(lines[1]).toBe('='.repeat(22));
    expect(lines[10]).toBe('  SECRET KEY:');
    expect(lines[12]).toBe(`    ${KEY}`);
    expect(lines[18]).toBe('Generated: 2026-01-02T03:04:05.006Z');
  });
});

describe('known-account chips', () => {
  const account = (user_id: string, last_seen: string | null, email: string | null = `${user_id}@x`): KnownAccount => ({
    user_id,
    username: user_id,
    email,
    last_seen,
  });

  it('keeps the three most recently seen, newest first; unreadable times go last', () => {
    const accounts = [
      account('old', '2026-01-01T00:00:00Z'),
      account('newest', '2026-12-01T00:00:00Z'),
      account('never', null),
      account('middle', '2026-06-01T00:00:00Z'),
      account('garbled', 'yesterday-ish'),
      account('recent', '2026-11-30T23:59:59Z'),
    ];
    expect(accountChips(accounts).map((a) => a.user_id)).toEqual(['newest', 'recent', 'middle']);
    expect(accountChips(accounts.slice(2, 5)).map((a) => a.user_id)).toEqual(['middle', 'never', 'garbled']);
  });
});

describe('code boxes', () => {
  const boxes = (s: string) => s.split('').map((c) => (c === '.' ? '' : c));
  const shown = (d: string[]) => d.map((c) => c || '.').join('');

  it.each([
    ['a digit fills the focused box and moves on', '......', 0, '4', '4.....', 1],
    ['a digit in the last box stays there', '12345.', 5, '6', '123456', 5],
    ['a digit replaces the box it is typed into', '123...', 1, '9', '193...', 2],
    ['a paste spreads its digits, skipping other characters', '......', 0, '12-34 56', '123456', 5],
    ['a paste from a later box fills to the end and drops the rest', '12....', 2, '987654', '129876', 5],
    ['a short paste moves just past what it placed', '......', 1, 'code: 42', '.42...', 3],
    ['a text without digits changes nothing', '1.....', 1, 'abc', '1.....', 1],
  ])('%s', (_, before, at, text, after, focus) => {
    const edit = spreadDigits(boxes(before), at, text);
    expect([shown(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it.each([
    ['clears a filled focused box and stays', '123...', 2, '12....', 2],
    ['on an empty box clears the one before and moves there', '12....', 2, '1.....', 1],
    ['on the first, empty box does nothing', '......', 0, '......', 0],
  ])('Backspace %s', (_, before, at, after, focus) => {
    const edit = clearBack(boxes(before), at);
    expect([shown(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it('starts empty', () => {
    expect(emptyBoxes(4)).toEqual(['', '', '', '']);
  });

  it.each([
    ['a digit is typed', '12..', 2, { key: '7' }, '127.', 3],
    ['Backspace clears backwards', '12..', 2, { key: 'Backspace' }, '1...', 1],
    ['the left arrow moves back', '12..', 2, { key: 'ArrowLeft' }, '12..', 1],
    ['the left arrow stops at the first box', '12..', 0, { key: 'ArrowLeft' }, '12..', 0],
    ['the right arrow stops at the last box', '1234', 3, { key: 'ArrowRight' }, '1234', 3],
    ['another printable key is swallowed', '12..', 2, { key: 'x' }, '12..', 2],
  ])('a key press: %s', (_, before, at, key, after, focus) => {
    const edit = keyEdit(boxes(before), at, key);
    expect(edit && [shown(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it.each([{ key: 'Tab' }, { key: 'Enter' }, { key: 'v', ctrlKey: true }, { key: '1', altKey: true }])(
    'a key press the boxes leave alone: %o',
    (key) => {
      expect(keyEdit(boxes('12..'), 2, key)).toBeNull();
    },
  );

  it.each([
    ['text beside the old digit is taken as typed', '12..', 1, '29', '19..', 2],
    ['an input method\'s digits spread on', '....', 0, '4321', '4321', 3],
    ['an emptied box is cleared', '123.', 1, '', '1.3.', 1],
  ])('other input: %s', (_, before, at, value, after, focus) => {
    const edit = inputEdit(boxes(before), at, value);
    expect(edit && [shown(edit.digits), edit.focus]).toEqual([after, focus]);
  });

  it('other input without a digit changes nothing', () => {
    expect(inputEdit(boxes('1...'), 1, 'a')).toBeNull();
  });

  it.each([
    ['....', 0],
    ['12..', 2],
    ['1.3.', 1],
    ['1234', 3],
  ])('a row %s shown takes the focus in box %i', (before, at) => {
    expect(firstEmptyBox(boxes(before))).toBe(at);
  });
});

describe('diagnostics for the clipboard', () => {
  const header = 'Venlox 1.19.29\nlinux x86_64\n----\n';

  it('leaves a report within the limit as it is', () => {
    const text = `${header}line one\nline two\n`;
    expect(trimDiagnostics(text, 100)).toBe(text);
  });

  it('keeps the header and whole lines from the line break before the last characters', () => {
    const body = ['aaaaaaaaaa', 'bbbbbbbbbb', 'cccccccccc', 'dddddddddd'].join('\n');
    // The last 15 characters begin inside the "c" line, so that whole line is kept.
    expect(trimDiagnostics(header + body, 15)).toBe(`${header}cccccccccc\ndddddddddd`);
    // A cut that falls right after a line break keeps exactly the last characters.
    expect(trimDiagnostics(header + body, 21)).toBe(`${header}cccccccccc\ndddddddddd`);
  });

  it('treats a report without a "----" line as all body, and a single long line by its last characters', () => {
    expect(trimDiagnostics('x'.repeat(10) + 'yyyyy', 5)).toBe('yyyyy');
    // "----x" is not the header rule; the last 6 characters start at a line break, so the
    // nearest break before them is the one after "----x".
    expect(trimDiagnostics('----x\nabc\ndefgh', 6)).toBe('abc\ndefgh');
  });
});
