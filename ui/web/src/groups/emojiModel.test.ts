// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { emojiSize, hasEmojiExtension, shortcodeFromFileName, shortcodeProblem, storedBytes } from './emojiModel';

describe('the emoji page rules', () => {
  it('suggests a shortcode from the file name', () => {
    const cases: Array<[string, string]> = [
      ['/home/a/Party Parrot.gif', 'party_parrot'],
      ['__Wave!!__.png', 'wave'],
      ['a--b__c.webp', 'a_b_c'],
      ['café.jpg', 'caf'],
      [`${'x'.repeat(31)}_yz.png`, 'x'.repeat(31)],
      ['.hidden', 'hidden'],
      ['C:\\pics\\Thumbs Up.JPEG', 'thumbs_up'],
    ];
    for (const [path, code] of cases) expect(shortcodeFromFileName(path), path).toBe(code);
  });

  it('takes only the picture extensions, in any case', () => {
    expect(hasEmojiExtension('/x/a.PNG')).toBe(true);
    expect(hasEmojiExtension('/x/a.jpeg')).toBe(true);
    expect(hasEmojiExtension('/x/a.bmp')).toBe(false);
    expect(hasEmojiExtension('/x.png/a')).toBe(false);
  });

  it('names what keeps a shortcode from being added', () => {
    expect(shortcodeProblem('', false, [])).toBeNull();
    expect(shortcodeProblem('', true, [])).toBe('empty');
    expect(shortcodeProblem('a', true, [])).toBe('rule');
    expect(shortcodeProblem('x'.repeat(33), true, [])).toBe('rule');
    expect(shortcodeProblem('Party', true, [])).toBe('rule');
    expect(shortcodeProblem('party', true, ['party'])).toBe('taken');
    expect(shortcodeProblem('party_2', true, ['party'])).toBeNull();
  });

  it('writes sizes in bytes below 1,024, else in KB or MB with one decimal', () => {
    const cases: Array<[number, string]> = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [30720, '30.0 KB'],
      [1024 * 1024 - 1, '1024.0 KB'],
      [1024 * 1024, '1.0 MB'],
      [8 * 1024 * 1024, '8.0 MB'],
      [20 * 1024 * 1024, '20.0 MB'],
    ];
    for (const [bytes, text] of cases) expect(emojiSize(bytes), String(bytes)).toBe(text);
  });

  it('adds the stored sizes up', () => {
    expect(storedBytes([{ size_bytes: 1000 }, { size_bytes: 24 }])).toBe(1024);
    expect(storedBytes([])).toBe(0);
  });
});
