import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';

import { parseNotes, ReleaseNotesView } from './releaseNotesMarkup';

describe('release notes markup', () => {
  it('reads headings, lists and paragraphs', () => {
    expect(parseNotes('## New\n\nThis release:\n- one\n  more of one\n* two\n\n### Fixed\nA fix')).toEqual([
      { kind: 'heading', level: 2, text: 'New' },
      { kind: 'paragraph', text: 'This release:' },
      { kind: 'list', items: ['one more of one', 'two'] },
      { kind: 'heading', level: 3, text: 'Fixed' },
      { kind: 'paragraph', text: 'A fix' },
    ]);
  });

  it('renders bold and code, and links as plain text', () => {
    const html = renderToStaticMarkup(
      <ReleaseNotesView notes={'# Title\n- **bold** and `code`\n- see [the notes](https://example.org/n) or [https://x.org](https://x.org)'} />,
    );
    expect(html).toContain('<h3>Title</h3>');
    expect(html).toContain('<li><strong>bold</strong> and <code>code</code></li>');
    expect(html).toContain('<li>see the notes (https://example.org/n) or https://x.org</li>');
    expect(html).not.toContain('<a');
  });

  it('never turns the text into markup of its own', () => {
    const html = renderToStaticMarkup(<ReleaseNotesView notes={'<img src=x onerror=alert(1)>\n- <b>x</b>'} />);
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain('<li>&lt;b&gt;x&lt;/b&gt;</li>');
  });
});
