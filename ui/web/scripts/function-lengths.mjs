// Measures every function of the interface's own code (declarations, function expressions,
// arrow functions, methods, accessors) and holds them to the longest we allow, so a screen or
// a hook cannot quietly grow back into one long function: past the limit it is split into
// named steps. Tests and generated modules are not measured.
//   node scripts/function-lengths.mjs            check; exit status 1 on a function too long
//   node scripts/function-lengths.mjs --top N    also list the N longest functions
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

export const LONGEST_FUNCTION = 150;
// The gate decides every start-up screen; it stays a short list of named steps.
export const GATE = { file: 'src/shell/AppGate.tsx', name: 'AppGate', longest: 120 };

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function isMeasured(relative) {
  if (!/\.(ts|tsx)$/.test(relative) || relative.endsWith('.d.ts')) return false;
  if (/\.test\.tsx?$/.test(relative) || relative.endsWith('test-setup.ts')) return false;
  return !relative.startsWith('src/generated/');
}

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? sourceFiles(full) : [full];
  });
}

function nameOf(node) {
  if (node.name && ts.isIdentifier(node.name)) return node.name.text;
  if (node.name) return node.name.getText();
  const parent = node.parent;
  if (ts.isVariableDeclaration(parent) || ts.isPropertyAssignment(parent) || ts.isPropertyDeclaration(parent)) {
    return parent.name.getText();
  }
  if (ts.isConstructorDeclaration(node)) return 'constructor';
  // An unnamed function handed to a call (observer(...), useCallback(...)) takes the name the
  // call's result is given.
  for (let up = parent; up; up = up.parent) {
    if (ts.isVariableDeclaration(up)) return up.name.getText();
    if (!ts.isCallExpression(up) && !ts.isParenthesizedExpression(up) && !ts.isAsExpression(up)) break;
  }
  return '(anonymous)';
}

function isFunction(node) {
  return (
    ts.isFunctionDeclaration(node) ||
    ts.isFunctionExpression(node) ||
    ts.isArrowFunction(node) ||
    ts.isMethodDeclaration(node) ||
    ts.isConstructorDeclaration(node) ||
    ts.isGetAccessorDeclaration(node) ||
    ts.isSetAccessorDeclaration(node)
  );
}

export function measureSource(relative, text) {
  const kind = relative.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const source = ts.createSourceFile(relative, text, ts.ScriptTarget.Latest, true, kind);
  const found = [];
  const visit = (node) => {
    if (isFunction(node) && node.body) {
      const first = source.getLineAndCharacterOfPosition(node.getStart(source)).line;
      const last = source.getLineAndCharacterOfPosition(node.getEnd()).line;
      found.push({ file: relative, line: first + 1, name: nameOf(node), lines: last - first + 1 });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

export function measureInterface() {
  return sourceFiles(path.join(webDir, 'src'))
    .map((full) => path.relative(webDir, full).split(path.sep).join('/'))
    .filter(isMeasured)
    .flatMap((relative) => measureSource(relative, readFileSync(path.join(webDir, relative), 'utf8')))
    .sort((a, b) => b.lines - a.lines);
}

export function tooLong(functions) {
  return functions.filter((f) => {
    const isGate = f.file === GATE.file && f.name === GATE.name;
    return f.lines > (isGate ? GATE.longest : LONGEST_FUNCTION);
  });
}

function describe(f) {
  return `${String(f.lines).padStart(4)}  ${f.name}  ${f.file}:${f.line}`;
}

function main(args) {
  const functions = measureInterface();
  const topIndex = args.indexOf('--top');
  if (topIndex >= 0) {
    const count = Number(args[topIndex + 1] ?? 10);
    console.log(`the ${count} longest functions (lines):`);
    for (const f of functions.slice(0, count)) console.log(describe(f));
    console.log(`over 100 lines: ${functions.filter((f) => f.lines > 100).length}`);
  }
  if (!functions.some((f) => f.file === GATE.file && f.name === GATE.name)) {
    console.error(`${GATE.file}: no function named ${GATE.name} to measure`);
    return 1;
  }
  const faults = tooLong(functions);
  for (const f of faults) {
    const limit = f.file === GATE.file && f.name === GATE.name ? GATE.longest : LONGEST_FUNCTION;
    console.error(`${describe(f)}  is over ${limit} lines: split it into named steps`);
  }
  return faults.length > 0 ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
