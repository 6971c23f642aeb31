// The stylesheets place things by the line's start and end, not by left and right, so that a
// right-to-left language gets the same layout mirrored. A physical side is allowed only where
// it means the window or the picture, not the line: the window's resize edges, a box stretched
// over both sides alike, a box centred by its left half, and machine text (codes) that always
// runs left to right.
import { describe, expect, it } from 'vitest';

// Every stylesheet of the interface, as written.
const sheets = import.meta.glob<string>('../**/*.css', { query: '?raw', import: 'default', eager: true });

interface Rule {
  selector: string;
  body: string;
}

function rules(css: string): Rule[] {
  const out: Rule[] = [];
  const plain = css.replace(/\/\*[\s\S]*?\*\//g, '');
  for (const m of plain.matchAll(/([^{}]+)\{([^{}]*)\}/g)) out.push({ selector: m[1]!.trim(), body: m[2]! });
  return out;
}

const PHYSICAL = /(?:^|;)\s*((?:margin|padding|border)-(?:left|right)(?:-[a-z]+)?|left|right|text-align|float)\s*:\s*([^;]+)/g;

/** The physical-side declarations of a rule that a right-to-left page would get wrong. */
export function sidedDeclarations(rule: Rule): string[] {
  if (/^\.resize-/.test(rule.selector) || /\.link-code\b/.test(rule.selector)) return [];
  const found: Array<[string, string]> = [];
  for (const m of rule.body.matchAll(PHYSICAL)) found.push([m[1]!, m[2]!.trim()]);
  const value = (p: string) => found.find(([q]) => q === p)?.[1];
  return found
    .filter(([p, v]) => {
      if (p === 'text-align' || p === 'float') return v === 'left' || v === 'right';
      if (p === 'left' && v === '50%' && /translateX\(-50%\)/.test(rule.body)) return false;
      const other = p.includes('left') ? p.replace('left', 'right') : p.replace('right', 'left');
      return value(other) !== v;
    })
    .map(([p, v]) => `${rule.selector} { ${p}: ${v} }`);
}

describe('line sides in the stylesheets', () => {
  it('finds the physical sides this check is about', () => {
    expect(sidedDeclarations({ selector: '.a', body: 'margin-left: auto;' })).toEqual(['.a { margin-left: auto }']);
    expect(sidedDeclarations({ selector: '.a', body: 'position: absolute; right: 1rem; top: 0' })).toEqual(['.a { right: 1rem }']);
    expect(sidedDeclarations({ selector: '.a', body: 'text-align: left' })).toEqual(['.a { text-align: left }']);
    expect(sidedDeclarations({ selector: '.a', body: 'left: 0; right: 0' })).toEqual([]);
    expect(sidedDeclarations({ selector: '.a', body: 'left: 50%; transform: translateX(-50%)' })).toEqual([]);
    expect(sidedDeclarations({ selector: '.a', body: 'margin-inline-start: auto; text-align: center' })).toEqual([]);
  });

  it('holds none outside the allowed places', () => {
    const found = Object.entries(sheets).flatMap(([path, css]) => rules(css).flatMap((rule) => sidedDeclarations(rule).map((d) => `${path}: ${d}`)));
    expect(Object.keys(sheets).length).toBeGreaterThan(3);
    expect(found).toEqual([]);
  });
});
