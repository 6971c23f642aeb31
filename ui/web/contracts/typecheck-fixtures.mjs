// Type-checks each fixture on its own with the interface's compiler options and holds it
// to the expectations written at its top:
//   // expect: pass                  no diagnostic anywhere
//   // expect error: <text>          a diagnostic in the fixture containing <text> (one line each)
// A fixture that expects errors must produce them in itself only, so an unrelated fault
// elsewhere cannot make it pass. Exit status 1 when any fixture misses its expectation.
//   node contracts/typecheck-fixtures.mjs <fixture.ts>...
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const config = ts.readConfigFile(path.join(webDir, 'tsconfig.json'), ts.sys.readFile);
const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, webDir);
const ambient = parsed.fileNames.filter((f) => f.endsWith('.d.ts'));

function expectations(file) {
  const lines = readFileSync(file, 'utf8').split('\n');
  const errors = lines.map((l) => /^\/\/ expect error: (.+)$/.exec(l)?.[1]).filter(Boolean);
  const pass = lines.some((l) => l.trim() === '// expect: pass');
  if (pass === errors.length > 0) throw new Error(`${file}: write either "// expect: pass" or "// expect error: ..." lines`);
  return errors;
}

function describe(d) {
  const text = ts.flattenDiagnosticMessageText(d.messageText, '\n');
  if (!d.file) return text;
  const { line } = d.file.getLineAndCharacterOfPosition(d.start ?? 0);
  return `${path.relative(webDir, d.file.fileName)}:${line + 1}: ${text}`;
}

let failed = 0;
for (const arg of process.argv.slice(2)) {
  const fixture = path.resolve(arg);
  const expected = expectations(fixture);
  const program = ts.createProgram([fixture, ...ambient], parsed.options);
  const diagnostics = ts.getPreEmitDiagnostics(program);
  const inFixture = diagnostics.filter((d) => d.file && path.resolve(d.file.fileName) === fixture);
  const elsewhere = diagnostics.filter((d) => !inFixture.includes(d));
  const texts = inFixture.map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  const problems = [
    ...elsewhere.map((d) => `unexpected diagnostic outside the fixture: ${describe(d)}`),
    ...expected.filter((e) => !texts.some((t) => t.includes(e))).map((e) => `no diagnostic contains: ${e}`),
    ...(expected.length === 0 ? inFixture.map((d) => `unexpected diagnostic: ${describe(d)}`) : []),
  ];
  console.log(`${path.relative(webDir, fixture)}: ${problems.length === 0 ? 'as expected' : 'FAILED'}`);
  for (const p of problems) console.log(`  ${p}`);
  if (problems.length > 0) {
    failed += 1;
    for (const d of inFixture) console.log(`  seen: ${describe(d)}`);
  }
}
process.exit(failed === 0 ? 0 : 1);
