// Web addresses, mentions and custom-emoji tokens inside the plain runs of a message. They are
// found here and drawn as text by the row; an address opens only through the shell's opener.

export type Run =
  | { kind: 'text'; text: string }
  | { kind: 'link'; text: string; href: string }
  | { kind: 'mention'; text: string; name: string }
  | { kind: 'emoji'; text: string; shortcode: string; hash: string }
  | { kind: 'permalink'; text: string };

const MAX_ADDRESS = 2048;
const STOP = /[\s<>"'`]/u;
const NOT_BEFORE = /[\p{L}\p{N}_.@/+-]/u;
// Control characters and bidirectional formatting characters make an address suspect.
const REJECT = /[\p{Cc}\u200e\u200f\u202a-\u202e\u2066-\u2069\u061c]/u;
const ASCII_LABEL = /^[A-Za-z0-9_-]{1,63}$/;
const UNICODE_LABEL = /^[\p{L}\p{M}\p{N}_-]{1,63}$/u;

function trimTrailing(address: string): string {
  let s = address;
  for (;;) {
    const last = s[s.length - 1];
    if (last && '.,;:!?'.includes(last)) {
      s = s.slice(0, -1);
      continue;
    }
    if (last === ')' || last === ']') {
      const open = last === ')' ? '(' : '[';
      const opens = s.split(open).length - 1;
      const closes = s.split(last).length - 1;
      if (closes > opens) {
        s = s.slice(0, -1);
        continue;
      }
    }
    return s;
  }
}

/** The address as it opens ("www." gets "https://"), or null when its host is not acceptable. */
export function normaliseAddress(raw: string): string | null {
  if (REJECT.test(raw)) return null;
  const href = /^www\./i.test(raw) ? `https://${raw}` : raw;
  const m = /^(https?):\/\/([^/?#]*)/i.exec(href);
  if (!m) return null;
  const authority = m[2];
  if (authority.includes('@') || authority.includes('\\')) return null;
  const host = authority.replace(/:\d*$/, '');
  if (host === '' || host.length > 253) return null;
  const labels = host.split('.');
  if (labels.some((l) => !(ASCII_LABEL.test(l) || UNICODE_LABEL.test(l)))) return null;
  try {
    const url = new URL(href);
    // Hosts in other scripts open by their Punycode form.
    return /^[\x00-\x7f]*$/.test(host) ? href : href.replace(host, url.hostname);
  } catch {
    return null;
  }
}

/** An address starting at `at`, with its shown text and the address it opens. */
export function addressAt(text: string, at: number): { end: number; href: string } | null {
  if (at > 0 && NOT_BEFORE.test(text[at - 1])) return null;
  const head = text.slice(at, at + 8).toLowerCase();
  if (!head.startsWith('https://') && !head.startsWith('http://') && !head.startsWith('www.')) return null;
  let end = at;
  while (end < text.length && !STOP.test(text[end])) end++;
  const raw = trimTrailing(text.slice(at, end));
  if (raw.length > MAX_ADDRESS || /^(https?:\/\/|www\.)$/i.test(raw)) return null;
  const href = normaliseAddress(raw);
  return href ? { end: at + raw.length, href } : null;
}

const PERMALINK = /^venlox:\/\/m\/[A-Za-z0-9_-]{1,64}\/[A-Za-z0-9_-]{1,64}(?![A-Za-z0-9_/-])/;
const EMOJI_TOKEN = /^<:([a-z0-9_]{2,32}):([0-9a-f]{64})>/;
const MENTION = /^@([\p{L}\p{N}_.-]+)/u;

/**
 * Splits a plain run into text, links, mentions of known names (lower-cased) and custom-emoji
 * tokens. Unknown names stay text.
 */
export function splitRuns(text: string, mentionable: ReadonlySet<string>): Run[] {
  const out: Run[] = [];
  let buf = '';
  const push = (run: Run) => {
    if (buf) out.push({ kind: 'text', text: buf });
    buf = '';
    out.push(run);
  };
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === 'h' || c === 'H' || c === 'w' || c === 'W') {
      const found = addressAt(text, i);
      if (found) {
        push({ kind: 'link', text: text.slice(i, found.end), href: found.href });
        i = found.end;
        continue;
      }
    } else if (c === '@' && (i === 0 || !NOT_BEFORE.test(text[i - 1]))) {
      const m = MENTION.exec(text.slice(i));
      const name = m?.[1].replace(/[._-]+$/, '');
      if (name && mentionable.has(name.toLowerCase())) {
        push({ kind: 'mention', text: `@${name}`, name: name.toLowerCase() });
        i += name.length + 1;
        continue;
      }
    } else if (c === 'v' && (i === 0 || !NOT_BEFORE.test(text[i - 1]))) {
      const m = PERMALINK.exec(text.slice(i, i + 160));
      if (m) {
        push({ kind: 'permalink', text: m[0] });
        i += m[0].length;
        continue;
      }
    } else if (c === '<') {
      const m = EMOJI_TOKEN.exec(text.slice(i, i + 100));
      if (m) {
        push({ kind: 'emoji', text: m[0], shortcode: m[1], hash: m[2] });
        i += m[0].length;
        continue;
      }
    }
    buf += c;
    i++;
  }
  if (buf) out.push({ kind: 'text', text: buf });
  return out;
}

/** The addresses of a text, in order (a stored link preview shows only for one of them). */
export function addressesOf(text: string): string[] {
  return splitRuns(text, new Set())
    .filter((r): r is Extract<Run, { kind: 'link' }> => r.kind === 'link')
    .map((r) => r.href);
}
