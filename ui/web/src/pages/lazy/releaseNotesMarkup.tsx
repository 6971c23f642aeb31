// Release notes as light markup: headings, bullet lists, paragraphs, bold and code. Links are
// shown as plain text (their label and address), never as something to click: the notes come
// from the update server, and a page of the program opens nothing on its word.
import type { ReactNode } from 'react';

export type NotesBlock =
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'list'; items: string[] }
  | { kind: 'paragraph'; text: string };

export function parseNotes(notes: string): NotesBlock[] {
  const blocks: NotesBlock[] = [];
  let paragraph: string[] = [];
  let list: string[] | null = null;
  const flush = () => {
    if (paragraph.length) blocks.push({ kind: 'paragraph', text: paragraph.join(' ') });
    paragraph = [];
    if (list) blocks.push({ kind: 'list', items: list });
    list = null;
  };
  for (const raw of notes.split('\n')) {
    const line = raw.trim();
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    const item = /^[-*+]\s+(.*)$/.exec(line);
    if (!line) {
      flush();
    } else if (heading) {
      flush();
      blocks.push({ kind: 'heading', level: heading[1].length, text: heading[2] });
    } else if (item) {
      if (paragraph.length) {
        blocks.push({ kind: 'paragraph', text: paragraph.join(' ') });
        paragraph = [];
      }
      (list ??= []).push(item[1]);
    } else if (list) {
      // A line under a list item continues it.
      list[list.length - 1] += ' ' + line;
    } else {
      paragraph.push(line);
    }
  }
  flush();
  return blocks;
}

/** Bold, code and links (as "label (address)") within one line. */
export function inlineMarkup(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  const pattern = /\*\*([^*]+)\*\*|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let at = 0;
  let key = 0;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    if (m[1] !== undefined) out.push(<strong key={key++}>{m[1]}</strong>);
    else if (m[2] !== undefined) out.push(<code key={key++}>{m[2]}</code>);
    else out.push(m[3] === m[4] ? m[3] : `${m[3]} (${m[4]})`);
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

export function ReleaseNotesView({ notes }: { notes: string }) {
  return (
    <div className="release-notes" data-testid="release-notes">
      {parseNotes(notes).map((block, i) => {
        if (block.kind === 'heading') {
          const Tag = block.level <= 2 ? 'h3' : 'h4';
          return <Tag key={i}>{inlineMarkup(block.text)}</Tag>;
        }
        if (block.kind === 'list')
          return (
            <ul key={i}>
              {block.items.map((item, j) => (
                <li key={j}>{inlineMarkup(item)}</li>
              ))}
            </ul>
          );
        return <p key={i}>{inlineMarkup(block.text)}</p>;
      })}
    </div>
  );
}
