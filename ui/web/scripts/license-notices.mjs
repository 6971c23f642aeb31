// Writes the open-source notices module from what a build really contains: the Debian
// packages that own the shared libraries the program is linked against (found with ldd,
// then dpkg) and the system archives and objects the linker copied into it (read from the
// linker's dependency file), each with its copyright file, and the npm packages the
// interface bundle ships (the production dependencies of the lock file), each with its
// licence files, and the other projects' sources the tree itself holds (third_party/), each
// with its notice files. A linked library whose package or copyright file cannot be found stops
// the build: the notices must never silently leave one out.
// The module is a script of the interface ("export default {...}"), which the page imports
// the first time it shows the notices. The interface is embedded into the program, so the
// build runs this on a probe: the program linked with an empty asset table, which links the
// same libraries; the module then goes into the real table.
// A library the program opens itself on first use rather than linking it (--opened-later, once
// per library) is listed as a linked one is, with what it loads in turn.
// Usage: node scripts/license-notices.mjs --program <linked program>
//          [--link-inputs <linker dependency file> --build-dir <dir>] [--opened-later <library>]...
//          [--out <file.js>]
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

function everyArgument(name) {
  return process.argv.flatMap((arg, at) => (arg === name && at + 1 < process.argv.length ? [process.argv[at + 1]] : []));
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

/**
 * The libraries the program opens on first use, each as the file its path resolves to, and
 * what each loads in turn (by `lddOf`, which answers as ldd does).
 */
export function librariesOpenedLater(paths, lddOf = (path) => execFileSync('ldd', [path], { encoding: 'utf8' }),
  resolvePath = realpathSync) {
  return paths.flatMap((path) => [resolvePath(path), ...linkedLibraries(lddOf(path))]);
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

/**
 * The system archives and objects a linker dependency file (make syntax) names: absolute
 * paths ending in ".a" or ".o" outside `ownDirs` (the build's own libraries). Shared
 * libraries are left to ldd, which also sees what they load in turn. The linker names a
 * checkout reached through a symbolic link by the link's path, so each path is also
 * compared as `resolvePath` resolves it.
 */
export function staticLinkInputs(depfileText, ownDirs = [], resolvePath = resolvedOrSelf) {
  const words = [];
  let word = '';
  const text = depfileText.replace(/\\\r?\n/g, ' ');
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length && (text[i + 1] === ' ' || text[i + 1] === '#' || text[i + 1] === '\\')) {
      word += text[i + 1];
      i += 1;
    } else if (c === '$' && text[i + 1] === '$') {
      word += '$';
      i += 1;
    } else if (/\s/.test(c)) {
      if (word) words.push(word);
      word = '';
    } else {
      word += c;
    }
  }
  if (word) words.push(word);
  const own = ownDirs.map((d) => (d.endsWith('/') ? d : d + '/'));
  const inputs = [];
  for (const w of words) {
    if (w.endsWith(':')) continue;
    if (!w.startsWith('/') || !/\.(a|o)$/.test(w)) continue;
    const resolved = resolvePath(w);
    if (own.some((d) => w.startsWith(d) || resolved.startsWith(d))) continue;
    if (!inputs.includes(w)) inputs.push(w);
  }
  return inputs;
}

/** The path with every symbolic link resolved; itself when it cannot be (a dangling link). */
function resolvedOrSelf(path) {
  try {
    return realpathSync(path);
  } catch {
    return path;
  }
}

/** The spellings dpkg may know a library under: as given, resolved, with and without /usr. */
function pathSpellings(path) {
  const candidates = new Set([path, resolvedOrSelf(path)]);
  for (const p of [...candidates]) {
    if (p.startsWith('/usr/')) candidates.add(p.slice(4));
    else candidates.add('/usr' + p);
  }
  return [...candidates];
}

/**
 * The owner of each path from `dpkg -S` output ("pkg[:arch][, pkg2]: /path" lines);
 * diversion lines are skipped.
 */
export function dpkgOwners(dpkgOutput) {
  const owners = new Map();
  for (const line of dpkgOutput.split('\n')) {
    if (line.startsWith('diversion by') || line.startsWith('local diversion')) continue;
    const at = line.indexOf(': /');
    if (at < 0) continue;
    const name = line.slice(0, at).split(',')[0].trim();
    const path = line.slice(at + 2).trim();
    if (name && !owners.has(path)) owners.set(path, name);
  }
  return owners;
}

/** Asks dpkg once for every spelling of every library; a path no package owns maps to null. */
function owningPackages(paths) {
  const spellings = new Map(paths.map((p) => [p, pathSpellings(p)]));
  const all = [...new Set([...spellings.values()].flat())];
  let out = '';
  try {
    out = execFileSync('dpkg', ['-S', ...all], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 26 });
  } catch (e) {
    // dpkg answers 1 when some spelling is unknown, which most are; what it found is on stdout.
    out = e.stdout ?? '';
  }
  const owners = dpkgOwners(out);
  return new Map(paths.map((p) => [p, spellings.get(p).map((s) => owners.get(s)).find(Boolean) ?? null]));
}

/** The installed version of each package from `dpkg-query -W` lines ("name[:arch]<TAB>version"). */
export function packageVersions(queryOutput) {
  const versions = new Map();
  for (const line of queryOutput.split('\n')) {
    const [name, version] = line.split('\t');
    if (name && version) versions.set(name.replace(/:.*/, ''), version.trim());
  }
  return versions;
}

function nativePackages(program, linkInputs, openedLater) {
  const ldd = execFileSync('ldd', [program], { encoding: 'utf8' });
  const libraries = [...new Set([...linkedLibraries(ldd), ...librariesOpenedLater(openedLater), ...linkInputs])];
  const owners = owningPackages(libraries);
  const missing = [];
  const texts = new Map();
  for (const library of libraries) {
    const name = owners.get(library)?.replace(/:.*/, '');
    const copyrightPath = name ? `/usr/share/doc/${name}/copyright` : null;
    if (!name || !existsSync(copyrightPath)) {
      missing.push(`${library} (${name ? `no ${copyrightPath}` : 'no Debian package owns it'})`);
      continue;
    }
    if (!texts.has(name)) texts.set(name, readFileSync(copyrightPath, 'utf8'));
  }
  if (missing.length > 0) {
    throw new Error(`linked libraries missing from the notices:\n  ${missing.join('\n  ')}`);
  }
  const names = [...texts.keys()];
  const versions = names.length
    ? packageVersions(execFileSync('dpkg-query', ['-W', '-f', '${binary:Package}\t${Version}\n', ...names], { encoding: 'utf8' }))
    : new Map();
  return names.map((name) => {
    const text = texts.get(name);
    return { name, version: versions.get(name) ?? '', ecosystem: 'debian', license: debianLicense(text) ?? 'See the copyright file', texts: [text] };
  });
}

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\..*)?$/i;

/**
 * The licence texts of an npm package: its own licence files, else the text kept in
 * `licenseDir` as "<name>@<version>.txt" for a package that ships none (its notice copied
 * from its sources, checked by hand for that version). Neither stops the build.
 */
export function npmLicenseTexts(dir, manifest, licenseDir) {
  const texts = readdirSync(dir)
    .filter((f) => LICENSE_FILE.test(f))
    .sort()
    .map((f) => readFileSync(join(dir, f), 'utf8'));
  if (texts.length > 0) return texts;
  const kept = join(licenseDir, `${manifest.name.replace('/', '__')}@${manifest.version}.txt`);
  if (existsSync(kept)) return [readFileSync(kept, 'utf8')];
  throw new Error(`${manifest.name}@${manifest.version} ships no licence file, and ${kept} does not hold its notice`);
}

function webPackages() {
  const lock = JSON.parse(readFileSync(join(root, 'package-lock.json'), 'utf8'));
  const out = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (!path || entry.dev || entry.devOptional) continue;
    const dir = join(root, path);
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    const texts = npmLicenseTexts(dir, manifest, join(root, 'licenses'));
    const license = typeof manifest.license === 'string' ? manifest.license : (manifest.license?.type ?? entry.license ?? 'UNKNOWN');
    out.push({ name: manifest.name, version: manifest.version, ecosystem: 'npm', license, texts });
  }
  return out;
}

/**
 * The other projects' sources kept in the tree (`<thirdPartyDir>/<name>/notice.json`: name,
 * version, licence and the files holding its notice, e.g. COPYING), built into the program
 * with it, so neither ldd nor the linker's inputs show them. A listed file that is missing
 * stops the build.
 */
export function vendoredPackages(thirdPartyDir) {
  if (!existsSync(thirdPartyDir)) return [];
  const out = [];
  for (const folder of readdirSync(thirdPartyDir).sort()) {
    const noticeFile = join(thirdPartyDir, folder, 'notice.json');
    if (!existsSync(noticeFile)) continue;
    const notice = JSON.parse(readFileSync(noticeFile, 'utf8'));
    const texts = (notice.files ?? []).map((file) => {
      const path = join(thirdPartyDir, folder, file);
      if (!existsSync(path)) throw new Error(`${notice.name} names ${path}, which does not exist`);
      return readFileSync(path, 'utf8');
    });
    if (texts.length === 0) throw new Error(`${noticeFile} names no notice file`);
    out.push({ name: notice.name, version: notice.version, ecosystem: 'vendored', license: notice.license, texts });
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

/** The module as the script the page imports. */
export const noticesScript = (module) => `export default ${JSON.stringify(module)};\n`;

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const program = argument('--program');
  if (!program) {
    console.error('usage: license-notices.mjs --program <linked program> [--out <file.js>]');
    process.exit(2);
  }
  const outFile = resolve(argument('--out') ?? join(dirname(resolve(program)), 'license-notices.js'));
  const depfile = argument('--link-inputs');
  try {
    // The build's own archives are the program itself, not another project's software.
    const ownDirs = [resolve(root, '../..'), argument('--build-dir')].filter(Boolean).map((d) => realpathSync(d));
    const linkInputs = depfile ? staticLinkInputs(readFileSync(depfile, 'utf8'), ownDirs) : [];
    const vendored = vendoredPackages(resolve(root, '../../third_party'));
    const module = noticesModule([...nativePackages(program, linkInputs, everyArgument('--opened-later')), ...vendored, ...webPackages()]);
    mkdirSync(dirname(outFile), { recursive: true });
    // Left untouched when nothing changed, so what is built from it is not built again.
    const script = noticesScript(module);
    if (!existsSync(outFile) || readFileSync(outFile, 'utf8') !== script) writeFileSync(outFile, script);
    console.log(`license notices: ${module.packages.length} packages, ${module.texts.length} distinct texts`);
  } catch (e) {
    console.error(`license notices: ${e.message}`);
    process.exit(1);
  }
}
