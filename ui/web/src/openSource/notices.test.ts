import { describe, expect, it } from 'vitest';

// @ts-expect-error: a plain build script without type declarations
import { debianLicense, linkedLibraries, noticesModule } from '../../scripts/license-notices.mjs';
import { filterPackages, packageId, type NoticePackage } from './notices';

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
});
