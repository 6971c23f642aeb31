// Writes the open-source notices module (src/generated/license-notices.json) from what a
// build really contains: the Debian packages that own the shared libraries the program is
// linked against (found with ldd, then dpkg), each with its copyright file, and the npm
// packages the interface bundle ships (the production dependencies of the lock file), each
// with its licence files. A linked library whose package or copyright file cannot be found
// stops the build: the notices must never silently leave one out.
// Usage: node scripts/license-notices.mjs --program <linked program> [--out <file>]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');

function argument(name) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
}

/** The resolved paths of the shared libraries `program` is linked against. */
export function linkedLibraries(lddText) {
  const paths = [];
  for (const line of lddText.split('\n')) {
    const arrow = /=>\s+(\/\S+)/.exec(line);
    const direct = /^\s*(\/\S+)\s+\(/.exec(line);
    const path = arrow?.[1] ?? direct?.[1];
    if (path) paths.push(path);
  }
  return paths;
}

/** The licence of the "Files: *" stanza of a machine-readable copyright file, else null. */
export function debianLicense(copyright) {
  const stanzas = copyright.split(/\n\s*\n/);
  for (const stanza of stanzas) {
    if (!/^Files:\s*\*\s*$/m.test(stanza)) continue;
    const license = /^License:\s*(.+)$/m.exec(stanza);
    if (license) return license[1].trim();
  }
  return null;
}

function owningPackage(path) {
  const candidates = new Set([path]);
  try {
    candidates.add(realpathSync(path));
  } catch {
    /* a dangling link keeps its own path */
  }
  for (const p of [...candidates]) {
    if (p.startsWith('/usr/')) candidates.add(p.slice(4));
    else candidates.add('/usr' + p);
  }
  for (const candidate of candidates) {
    try {
      const out = execFileSync('dpkg', ['-S', candidate], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const name = out.split('\n')[0].split(':')[0].trim();
      if (name) return name;
    } catch {
      /* not this spelling of the path */
    }
  }
  return null;
}

function nativePackages(program) {
  const ldd = execFileSync('ldd', [program], { encoding: 'utf8' });
  const missing = [];
  const byName = new Map();
  for (const library of linkedLibraries(ldd)) {
    const name = owningPackage(library);
    const copyrightPath = name ? `/usr/share/doc/${name.replace(/:.*/, '')}/copyright` : null;
    if (!name || !copyrightPath || !existsSync(copyrightPath)) {
      missing.push(`${library} (${name ? `no ${copyrightPath}` : 'no Debian package owns it'})`);
      continue;
    }
    if (byName.has(name)) continue;
    const version = execFileSync('dpkg-query', ['-W', '-f', '${Version}', name], { encoding: 'utf8' }).trim();
    const text = readFileSync(copyrightPath, 'utf8');
    byName.set(name, { name, version, ecosystem: 'debian', license: debianLicense(text) ?? 'See the copyright file', texts: [text] });
  }
  if (missing.length > 0) {
    throw new Error(`linked libraries missing from the notices:\n  ${missing.join('\n  ')}`);
  }
  return [...byName.values()];
}

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\..*)?$/i;

function webPackages() {
  const lock = JSON.parse(readFileSync(join(root, 'package-lock.json'), 'utf8'));
  const out = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (!path || entry.dev || entry.devOptional) continue;
    const dir = join(root, path);
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const texts = readdirSync(dir)
      .filter((f) => LICENSE_FILE.test(f))
      .sort()
      .map((f) => readFileSync(join(dir, f), 'utf8'));
    if (texts.length === 0) throw new Error(`${manifest.name}@${manifest.version} ships no licence file`);
    const license = typeof manifest.license === 'string' ? manifest.license : (manifest.license?.type ?? entry.license ?? 'UNKNOWN');
    out.push({ name: manifest.name, version: manifest.version, ecosystem: 'npm', license, texts });
  }
  return out;
}

/** The module: packages in order, each pointing at its texts in one list of distinct texts. */
export function noticesModule(packages) {
  const texts = [];
  const index = new Map();
  const rows = packages.map((p) => ({
    name: p.name,
    version: p.version,
    ecosystem: p.ecosystem,
    license: p.license,
    texts: p.texts.map((text) => {
      if (!index.has(text)) {
        index.set(text, texts.length);
        texts.push(text);
      }
      return index.get(text);
    }),
  }));
  return { schema: 1, product: 'desktop', packages: rows, texts };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const program = argument('--program');
  if (!program) {
    console.error('usage: license-notices.mjs --program <linked program> [--out <file>]');
    process.exit(2);
  }
  const outFile = resolve(argument('--out') ?? join(root, 'src/generated/license-notices.json'));
  try {
    const module = noticesModule([...nativePackages(program), ...webPackages()]);
    mkdirSync(dirname(outFile), { recursive: true });
    writeFileSync(outFile, JSON.stringify(module));
    console.log(`license notices: ${module.packages.length} packages, ${module.texts.length} distinct texts`);
  } catch (e) {
    console.error(`license notices: ${e.message}`);
    process.exit(1);
  }
}
