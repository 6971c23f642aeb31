// The diagnostics text as it goes to the clipboard: its header (everything up to and
// including the first "----" line) in front, and of the rest only the newest part.

export const DIAGNOSTICS_TAIL_LIMIT = 48_000;

export function trimDiagnostics(text: string, limit = DIAGNOSTICS_TAIL_LIMIT): string {
  const rule = /^----$/m.exec(text);
  const headerEnd = rule ? rule.index + rule[0].length + 1 : 0;
  const header = text.slice(0, headerEnd);
  const rest = text.slice(headerEnd);
  if (rest.length <= limit) return text;
  // Start at the line break before the last `limit` characters so that only whole lines
  // remain; a rest without such a break keeps its last `limit` characters.
  const cut = rest.lastIndexOf('\n', rest.length - limit - 1);
  const tail = cut === -1 ? rest.slice(rest.length - limit) : rest.slice(cut + 1);
  return header + tail;
}
