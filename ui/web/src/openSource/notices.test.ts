// @ts-expect-error: the interface's types leave out the runtime's own modules
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
// @ts-expect-error: as above
import { tmpdir } from 'node:os';
// @ts-expect-error: as above
import { join } from 'node:path';

import { afterEach, describe, expect, it, vi } from 'vitest';

// @ts-expect-error: a plain build script without type declarations
import { debianLicense, dpkgOwners, librariesOpenedLater, linkedLibraries, noticesModule, noticesScript, npmLicenseTexts, packageVersions, staticLinkInputs, vendoredPackages } from '../../scripts/license-notices.mjs';
import { filterPackages, loadNotices, packageId, readNoticesModule, type NoticePackage } from './notices';

// Folders a test made under the system's temp dir, removed after it whatever its outcome.
const madeDirs: string[] = [];
const tempDir = (prefix: string): string => {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
};

afterEach(() => {
  for (const dir of madeDirs.splice(0)) rmSync(dir, { recursive: true, force: true });
});

const pkg = (name: string, license: string): NoticePackage => ({ name, version: '1.0', ecosystem: 'npm', license, texts: [] });

describe('the open-source notices', () => {
  it('filters by name or licence, ignoring case and surrounding blanks', () => {
    const packages = [pkg('react', 'MIT'), pkg('serde', 'MIT OR Apache-2.0'), pkg('libgnutls30', 'LGPL-2.1+'), pkg('Mitten', 'BSD-3-Clause')];
    const cases: Array<[string, string[]]> = [
      ['mit', ['react', 'serde', 'Mitten']],
      ['  APACHE ', ['serde']],
      ['gnutls', ['libgnutls30']],
      ['', ['react', 'serde', 'libgnutls30', 'Mitten']],
      ['gpl-3', []],
    ];
    for (const [text, names] of cases) expect(filterPackages(packages, text).map((p) => p.name), text).toEqual(names);
    expect(packageId({ ecosystem: 'debian', name: 'zlib1g', version: '1:1.2.13' })).toBe('debian:zlib1g@1:1.2.13');
  });

  it('takes the linked libraries from ldd and the licence of the whole-package stanza', () => {
    const ldd = [
      '\tlinux-vdso.so.1 (0x00007ffd)',
      '\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x00007f)',
      '\tlibgnutls.so.30 => /lib/x86_64-linux-gnu/libgnutls.so.30 (0x00007f)',
      '\t/lib64/ld-linux-x86-64.so.2 (0x00007f)',
    ].join('\n');
    expect(linkedLibraries(ldd)).toEqual(['/lib/x86_64-linux-gnu/libz.so.1', '/lib/x86_64-linux-gnu/libgnutls.so.30', '/lib64/ld-linux-x86-64.so.2']);
    const copyright = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: debian/*\nLicense: GPL-2+\n\nFiles: *\nCopyright: someone\nLicense: Zlib\n';
    expect(debianLicense(copyright)).toBe('Zlib');
    expect(debianLicense('This is free software, see below.')).toBeNull();
  });

  it('lists a library opened on first use as the file it resolves to, with what it loads', () => {
    const lddOf = (path: string) =>
      path.endsWith('libavcodec.so')
        ? '\tlibavutil.so.57 => /lib/x86_64-linux-gnu/libavutil.so.57 (0x00007f)\n\tlibx264.so.164 => /lib/x86_64-linux-gnu/libx264.so.164 (0x00007f)'
        : '\tlibm.so.6 => /lib/x86_64-linux-gnu/libm.so.6 (0x00007f)';
    const resolvePath = (path: string) => `${path}.59.37.100`;
    expect(librariesOpenedLater(['/usr/lib/libavcodec.so', '/usr/lib/libavutil.so'], lddOf, resolvePath)).toEqual([
      '/usr/lib/libavcodec.so.59.37.100',
      '/lib/x86_64-linux-gnu/libavutil.so.57',
      '/lib/x86_64-linux-gnu/libx264.so.164',
      '/usr/lib/libavutil.so.59.37.100',
      '/lib/x86_64-linux-gnu/libm.so.6',
    ]);
    expect(librariesOpenedLater([], lddOf, resolvePath)).toEqual([]);
  });

  it('stores each distinct licence text once and points packages at it', () => {
    const module = noticesModule([
      { name: 'a', version: '1', ecosystem: 'npm', license: 'MIT', texts: ['MIT text'] },
      { name: 'b', version: '2', ecosystem: 'npm', license: 'MIT', texts: ['MIT text'] },
      { name: 'c', version: '3', ecosystem: 'debian', license: 'Zlib', texts: ['zlib text', 'MIT text'] },
    ]);
    expect(module.texts).toEqual(['MIT text', 'zlib text']);
    expect(module.packages.map((p: NoticePackage) => p.texts)).toEqual([[0], [0], [1, 0]]);
    expect(module).toMatchObject({ schema: 1, product: 'desktop' });
  });

  it('takes the system archives and objects from the linker dependency file, leaving out shared ones and the build\'s own', () => {
    const depfile = [
      'desktop/venlox: \\',
      ' /usr/lib/x86_64-linux-gnu/Scrt1.o \\',
      ' desktop/CMakeFiles/venlox.dir/src/main.cpp.o \\',
      ' /work/tree/build/ui/libvenlox_ui_assets.a \\',
      ' /work/tree/vendor/libown.a \\',
      ' /usr/lib/x86_64-linux-gnu/libsqlcipher.a \\',
      ' /usr/lib/x86_64-linux-gnu/libsodium.so \\',
      ' /usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a \\',
      ' /opt/with\\ space/libodd.a \\',
      ' /usr/lib/x86_64-linux-gnu/libsqlcipher.a',
      '',
      '/usr/lib/x86_64-linux-gnu/libsqlcipher.a:',
      '',
    ].join('\n');
    expect(staticLinkInputs(depfile, ['/work/tree/build', '/work/tree/'])).toEqual([
      '/usr/lib/x86_64-linux-gnu/Scrt1.o',
      '/usr/lib/x86_64-linux-gnu/libsqlcipher.a',
      '/usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a',
      '/opt/with space/libodd.a',
    ]);
    // A folder whose name only starts like the build's is not the build's.
    expect(staticLinkInputs('x: /work/tree-other/libz.a\n', ['/work/tree'])).toEqual(['/work/tree-other/libz.a']);
    // A checkout reached through a symbolic link: the linker names the link's path.
    const throughLink = (path: string) => path.replace(/^\/home\/me\/venlox\//, '/work/tree/');
    expect(
      staticLinkInputs('x: /home/me/venlox/build/libown.a /usr/lib/libz.a\n', ['/work/tree'], throughLink),
    ).toEqual(['/usr/lib/libz.a']);
  });

  it('reads the owning package of each path and the installed versions without the architecture', () => {
    const owners = dpkgOwners(
      [
        'libsqlcipher-dev:amd64: /usr/lib/x86_64-linux-gnu/libsqlcipher.a',
        'diversion by dash from: /bin/sh',
        'libc6-dev:amd64, libc6-dev:i386: /usr/include/stdio.h',
        'libgcc-12-dev:amd64: /usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a',
        'dpkg-query: no path found matching pattern /lib/libz.a',
      ].join('\n'),
    );
    expect([...owners]).toEqual([
      ['/usr/lib/x86_64-linux-gnu/libsqlcipher.a', 'libsqlcipher-dev:amd64'],
      ['/usr/include/stdio.h', 'libc6-dev:amd64'],
      ['/usr/lib/gcc/x86_64-linux-gnu/12/libgcc.a', 'libgcc-12-dev:amd64'],
    ]);
    const versions = packageVersions('libsqlcipher-dev:amd64\t4.5.3-1\nzlib1g:amd64\t1:1.2.13.dfsg-1\ntzdata\t2024a\n\n');
    expect([...versions]).toEqual([
      ['libsqlcipher-dev', '4.5.3-1'],
      ['zlib1g', '1:1.2.13.dfsg-1'],
      ['tzdata', '2024a'],
    ]);
  });

  it('lists the sources the tree keeps of other projects with their notice files, and refuses a missing one', () => {
    const dir = tempDir('vendored-');
    mkdirSync(join(dir, 'rnnoise'));
    writeFileSync(join(dir, 'rnnoise', 'notice.json'), JSON.stringify({ name: 'rnnoise', version: '0.1.1', license: 'BSD-3-Clause', files: ['COPYING', 'AUTHORS'] }));
    writeFileSync(join(dir, 'rnnoise', 'COPYING'), 'BSD text');
    writeFileSync(join(dir, 'rnnoise', 'AUTHORS'), 'the authors');
    mkdirSync(join(dir, 'scratch'));
    expect(vendoredPackages(dir)).toEqual([{ name: 'rnnoise', version: '0.1.1', ecosystem: 'vendored', license: 'BSD-3-Clause', texts: ['BSD text', 'the authors'] }]);
    expect(vendoredPackages(join(dir, 'none'))).toEqual([]);
    mkdirSync(join(dir, 'other'));
    writeFileSync(join(dir, 'other', 'notice.json'), JSON.stringify({ name: 'other', version: '1', license: 'MIT', files: ['LICENSE'] }));
    expect(() => vendoredPackages(dir)).toThrow(`other names ${join(dir, 'other', 'LICENSE')}, which does not exist`);
  });

  it('imports the script the build writes, once, and again after a failed import', async () => {
    const module = noticesModule([{ name: 'zlib1g', version: '1', ecosystem: 'debian', license: 'Zlib', texts: ['zlib text'] }]);
    // The script as the page's import sees it.
    const script = `data:text/javascript;base64,${btoa(noticesScript(module))}`;
    const asked: string[] = [];
    let failNext = true;
    const load = async (address: string) => {
      asked.push(address);
      if (failNext) {
        failNext = false;
        throw new Error('Failed to fetch dynamically imported module');
      }
      return import(/* @vite-ignore */ script);
    };
    await expect(loadNotices(load)).rejects.toThrow('Failed to fetch dynamically imported module');
    // The retry comes from a package's own page: the script is still the one at the root.
    window.history.pushState({}, '', '/open-source/zlib1g');
    try {
      expect(await loadNotices(load)).toEqual(module);
    } finally {
      window.history.pushState({}, '', '/');
    }
    expect(await loadNotices(load)).toEqual(module);
    expect(asked).toHaveLength(2);
    expect(new URL(asked[1]).pathname).toBe('/license-notices.js');
  });

  it('reads the build without notices as none and refuses a script of another shape', async () => {
    // @ts-expect-error: a plain script of the interface's public files, without type declarations
    const placeholder = await import('../../public/license-notices.js');
    expect(readNoticesModule(placeholder.default)).toBeNull();
    for (const other of [undefined, 'text', { schema: 2, packages: [], texts: [] }, { schema: 1, packages: {}, texts: [] }])
      expect(() => readNoticesModule(other)).toThrow('the open-source notices are not a notices module');
  });

  it('refuses a script without a default export rather than reading it as a build without notices', async () => {
    // A fresh copy of the module: the one above keeps the notices it loaded.
    vi.resetModules();
    const fresh: typeof import('./notices') = await import('./notices');
    const withoutDefault = `data:text/javascript;base64,${btoa('export const packages = [];')}`;
    await expect(fresh.loadNotices(() => import(/* @vite-ignore */ withoutDefault))).rejects.toThrow('the open-source notices are not a notices module');
  });

  it("takes an npm package's own licence files, else the notice kept for that exact version, else stops", () => {
    const root = tempDir('notices-');
    const kept = join(root, 'licenses');
    mkdirSync(kept);
    const pkg = (name: string, files: Record<string, string>) => {
      const dir = join(root, name.replace('/', '_'));
      mkdirSync(dir);
      for (const [file, text] of Object.entries(files)) writeFileSync(join(dir, file), text);
      return dir;
    };
    writeFileSync(join(kept, 'bare@2.0.4.txt'), 'bare notice');
    writeFileSync(join(kept, '@scope__tool@1.0.0.txt'), 'scoped notice');
    const own = pkg('own', { 'LICENSE.md': 'own text', 'NOTICE': 'own notice', 'index.js': '' });
    const bare = pkg('bare', { 'index.js': '' });
    const scoped = pkg('@scope/tool', { 'index.js': '' });
    expect(npmLicenseTexts(own, { name: 'own', version: '1.0.0' }, kept)).toEqual(['own text', 'own notice']);
    expect(npmLicenseTexts(bare, { name: 'bare', version: '2.0.4' }, kept)).toEqual(['bare notice']);
    expect(npmLicenseTexts(scoped, { name: '@scope/tool', version: '1.0.0' }, kept)).toEqual(['scoped notice']);
    // Another version was never checked: the build stops and says where the notice belongs.
    expect(() => npmLicenseTexts(bare, { name: 'bare', version: '2.0.5' }, kept)).toThrow(/bare@2\.0\.5 ships no licence file, and .*bare@2\.0\.5\.txt does not hold its notice/);
  });
});
