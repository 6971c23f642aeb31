// The markup of message text, the same grammar the program parses natively (both read one
// table of cases in their tests): fenced code blocks, inline code, bold, italic, underline,
// strike-through and backslash escapes. Links, mentions, custom-emoji tokens and shortcodes
// take no markup inside. The parse never fails: text that forms no markup stays literal.

export type FormatNode =
  | { type: 'text'; text: string }
  | { type: 'bold' | 'italic' | 'underline' | 'strike'; children: FormatNode[] }
  | { type: 'inlineCode'; text: string }
  | { type: 'code'; text: string; language?: string };

export const MAX_FORMAT_DEPTH = 16;

const ESCAPABLE = new Set(['\\', '*', '_', '~', '`']);
const SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;
const ALPHA = /^\p{Alphabetic}$/u;
const NUMERIC = /^\p{N}$/u;

const isSpace = (c: string) => SPACE.test(c);
const isNumeric = (c: string) => NUMERIC.test(c);
const isAlnum = (c: string) => ALPHA.test(c) || NUMERIC.test(c);
const isLowerAlnum = (c: string) => (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
const isLowerHex = (c: string) => (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');

function spanMayStart(cps: string[], begin: number, at: number): boolean {
  if (at === begin) return true;
  const p = cps[at - 1];
  return !(isAlnum(p) || p === '.' || p === '@' || p === '/' || p === '+' || p === '-');
}

function asciiPrefixAt(cps: string[], at: number, end: number, prefix: string): boolean {
  if (end - at < prefix.length) return false;
  for (let i = 0; i < prefix.length; i++) {
    const c = cps[at + i];
    const lower = c >= 'A' && c <= 'Z' ? c.toLowerCase() : c;
    if (lower !== prefix[i]) return false;
  }
  return true;
}

function linkEnd(cps: string[], begin: number, end: number, at: number): number | null {
  if (!spanMayStart(cps, begin, at)) return null;
  for (const prefix of ['https://', 'http://', 'www.']) {
    if (!asciiPrefixAt(cps, at, end, prefix)) continue;
    const body = at + prefix.length;
    let k = body;
    while (k < end) {
      const x = cps[k];
      if (isSpace(x) || x === '<' || x === '>' || x === '"' || x === "'" || x === '`') break;
      k++;
    }
    while (k > body && (cps[k - 1] === '*' || cps[k - 1] === '_' || cps[k - 1] === '~')) k--;
    return k > body ? k : null;
  }
  return null;
}

function mentionEnd(cps: string[], begin: number, end: number, at: number): number | null {
  if (!spanMayStart(cps, begin, at)) return null;
  let k = at + 1;
  while (k < end && (isAlnum(cps[k]) || cps[k] === '_' || cps[k] === '.' || cps[k] === '-')) k++;
  while (k > at + 1 && (cps[k - 1] === '.' || cps[k - 1] === '-' || cps[k - 1] === '_')) k--;
  return k > at + 1 ? k : null;
}

function emojiTokenEnd(cps: string[], end: number, at: number): number | null {
  if (at + 1 >= end || cps[at + 1] !== ':') return null;
  let k = at + 2;
  while (k < end && k - (at + 2) <= 32 && (isLowerAlnum(cps[k]) || cps[k] === '_')) k++;
  const name = k - (at + 2);
  if (name < 2 || name > 32 || k >= end || cps[k] !== ':') return null;
  const hash = ++k;
  while (k < end && k - hash < 64 && isLowerHex(cps[k])) k++;
  if (k - hash !== 64 || k >= end || cps[k] !== '>') return null;
  return k + 1;
}

function shortcodeEnd(cps: string[], end: number, at: number): number | null {
  let k = at + 1;
  while (k < end && k - (at + 1) <= 64 && (isLowerAlnum(cps[k]) || cps[k] === '_' || cps[k] === '+' || cps[k] === '-')) k++;
  const name = k - (at + 1);
  if (name < 1 || name > 64 || k >= end || cps[k] !== ':') return null;
  return k + 1;
}

/** Where a span that takes no markup (link, mention, custom emoji, shortcode) starting at `at` ends. */
export function protectedSpanEnd(cps: string[], begin: number, end: number, at: number): number | null {
  if (at >= end) return null;
  switch (cps[at]) {
    case 'h':
    case 'H':
    case 'w':
    case 'W':
      return linkEnd(cps, begin, end, at);
    case '@':
      return mentionEnd(cps, begin, end, at);
    case '<':
      return emojiTokenEnd(cps, end, at);
    case ':':
      return shortcodeEnd(cps, end, at);
    default:
      return null;
  }
}

const DELIMITERS = ['*1', '*2', '_1', '_2', '~2'];
type EmphasisKind = 'bold' | 'italic' | 'underline' | 'strike';
const delimiterKind = (c: string, len: number): EmphasisKind => (c === '*' ? (len === 1 ? 'italic' : 'bold') : c === '_' ? (len === 1 ? 'italic' : 'underline') : 'strike');

function closerFollowOk(cps: string[], end: number, c: string, at: number): boolean {
  if (at >= end) return true;
  if (c === '*') return !isNumeric(cps[at]);
  if (c === '_') return !isAlnum(cps[at]);
  return true;
}

// Searches already known to fail in one inline range (see the native parser's memo).
interface RangeMemo {
  emphasis: Map<string, number>;
  backticks: number[];
}
const newMemo = (): RangeMemo => ({ emphasis: new Map(DELIMITERS.map((d) => [d, Infinity])), backticks: [Infinity, Infinity, Infinity] });

class InlineParser {
  constructor(private readonly cps: string[]) {}

  parseAll(): FormatNode[] {
    return this.parse(0, this.cps.length, 0);
  }

  private slice(from: number, to: number) {
    return this.cps.slice(from, to).join('');
  }

  private runLength(at: number, end: number) {
    let k = at;
    while (k < end && this.cps[k] === '`') k++;
    return k - at;
  }

  private matchingRun(from: number, len: number, end: number, memo: RangeMemo): number | null {
    if (memo.backticks[len] <= from) return null;
    for (let j = from; j < end; ) {
      if (this.cps[j] !== '`') {
        j++;
        continue;
      }
      const run = this.runLength(j, end);
      if (run === len) return j;
      j += run;
    }
    memo.backticks[len] = Math.min(memo.backticks[len], from);
    return null;
  }

  private codeSpanClose(at: number, run: number, end: number, memo: RangeMemo): number | null {
    return run > 2 ? null : this.matchingRun(at + run, run, end, memo);
  }

  private findCloser(c: string, len: number, begin: number, content: number, end: number, memo: RangeMemo): number | null {
    const cps = this.cps;
    let j = content;
    while (j < end) {
      const x = cps[j];
      if (x === '\\' && j + 1 < end && ESCAPABLE.has(cps[j + 1])) {
        j += 2;
        continue;
      }
      if (x === '`') {
        const run = this.runLength(j, end);
        const close = this.codeSpanClose(j, run, end, memo);
        j = close !== null ? close + run : j + run;
        continue;
      }
      const span = protectedSpanEnd(cps, begin, end, j);
      if (span !== null) {
        j = span;
        continue;
      }
      if (x === c) {
        const pair = j + 1 < end && cps[j + 1] === c;
        const placed = j !== content && !isSpace(cps[j - 1]);
        if (len === 2) {
          if (pair && placed) {
            if (j + 2 < end && cps[j + 2] === c) {
              j++;
              continue;
            }
            if (closerFollowOk(cps, end, c, j + 2)) return j;
          }
        } else {
          if (pair) {
            j += 2;
            continue;
          }
          if (placed && closerFollowOk(cps, end, c, j + 1)) return j;
        }
      }
      j++;
    }
    return null;
  }

  private openEmphasis(c: string, len: number, begin: number, at: number, end: number, memo: RangeMemo): number | null {
    const cps = this.cps;
    if (c === '~' && len === 1) return null;
    if (at > begin) {
      const p = cps[at - 1];
      if (c === '*' && isNumeric(p)) return null;
      if (c === '_' && (isAlnum(p) || p === '_')) return null;
    }
    const content = at + len;
    if (content >= end || isSpace(cps[content])) return null;
    const key = `${c}${len}`;
    if ((memo.emphasis.get(key) ?? Infinity) <= content) return null;
    const close = this.findCloser(c, len, begin, content, end, memo);
    if (close === null) memo.emphasis.set(key, Math.min(memo.emphasis.get(key) ?? Infinity, content));
    return close;
  }

  private codeSpanText(from: number, to: number): string {
    const n = to - from;
    let hasOther = false;
    for (let k = from; k < to && !hasOther; k++) hasOther = this.cps[k] !== ' ';
    if (n >= 2 && this.cps[from] === ' ' && this.cps[to - 1] === ' ' && hasOther) return this.slice(from + 1, to - 1);
    return this.slice(from, to);
  }

  private parse(begin: number, end: number, depth: number): FormatNode[] {
    const cps = this.cps;
    const out: FormatNode[] = [];
    let buf = '';
    const memo = newMemo();
    const flush = () => {
      if (buf === '') return;
      out.push({ type: 'text', text: buf });
      buf = '';
    };
    let i = begin;
    while (i < end) {
      const c = cps[i];
      if (c === '\\' && i + 1 < end && ESCAPABLE.has(cps[i + 1])) {
        buf += cps[i + 1];
        i += 2;
        continue;
      }
      if (c === '`') {
        const run = this.runLength(i, end);
        const close = this.codeSpanClose(i, run, end, memo);
        if (close !== null) {
          flush();
          out.push({ type: 'inlineCode', text: this.codeSpanText(i + run, close) });
          i = close + run;
        } else {
          buf += this.slice(i, i + run);
          i += run;
        }
        continue;
      }
      const span = protectedSpanEnd(cps, begin, end, i);
      if (span !== null) {
        buf += this.slice(i, span);
        i = span;
        continue;
      }
      if (depth < MAX_FORMAT_DEPTH && (c === '*' || c === '_' || c === '~')) {
        const len = i + 1 < end && cps[i + 1] === c ? 2 : 1;
        const close = this.openEmphasis(c, len, begin, i, end, memo);
        if (close !== null) {
          flush();
          out.push({ type: delimiterKind(c, len), children: this.parse(i + len, close, depth + 1) });
          i = close + len;
        } else {
          buf += this.slice(i, i + len);
          i += len;
        }
        continue;
      }
      buf += c;
      i++;
    }
    flush();
    return out;
  }
}

const parseInline = (text: string): FormatNode[] => (text === '' ? [] : new InlineParser(Array.from(text)).parseAll());

/** The info of a fence line, when the line is one. */
function fenceInfo(line: string): string | null {
  let l = line.endsWith('\r') ? line.slice(0, -1) : line;
  l = l.replace(/^[ \t]+/, '').replace(/[ \t]+$/, '');
  if (l.length < 3 || !l.startsWith('```')) return null;
  const info = l.slice(3);
  return /^[A-Za-z0-9#+\-._]*$/.test(info) ? info : null;
}

export function parseMessageFormat(text: string): FormatNode[] {
  if (text === '') return [];
  if (!/[\\*_~`]/.test(text)) return [{ type: 'text', text }];
  const lines = text.split('\n');
  const out: FormatNode[] = [];
  const addInline = (first: number, lastPlusOne: number) => {
    if (first < lastPlusOne) out.push(...parseInline(lines.slice(first, lastPlusOne).join('\n')));
  };
  let segment = 0;
  for (let i = 0; i < lines.length; ) {
    const info = fenceInfo(lines[i]);
    if (info === null) {
      i++;
      continue;
    }
    let close = i + 1;
    while (close < lines.length && fenceInfo(lines[close]) !== '') close++;
    if (close === lines.length) break;
    addInline(segment, i);
    const code: FormatNode = { type: 'code', text: lines.slice(i + 1, close).join('\n') };
    if (info !== '') code.language = info;
    out.push(code);
    segment = i = close + 1;
  }
  addInline(segment, lines.length);
  return out;
}

/** The plain text of formatted text: markup removed, code kept (reply previews, copies). */
export function plainText(nodes: FormatNode[]): string {
  return nodes.map((n) => ('children' in n ? plainText(n.children) : n.text)).join('');
}
