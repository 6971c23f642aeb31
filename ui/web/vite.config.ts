/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join, resolve } from 'node:path';

import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

import { resolvePinPageTexts } from './src/shell/resolvePinPageTexts';
import { fontPreloads } from './src/theme/firstScreenFonts';
import { PIN_LENGTH } from './src/unlock/pinLength';

// Test files that start with "// @vitest-environment node" test plain modules without a page.
// They run together in one module registry, without a fresh page or fresh modules per file:
// making those costs about a second per file, two thirds of the whole unit run on a small
// machine. A file of them must leave no module state behind it; one that cannot (a singleton
// a test subscribes to, a page, fake timers left on) keeps the default page environment and
// runs isolated.
const NODE_MARKER = '// @vitest-environment node';
// Every other file gets a fresh page and fresh modules in a context of its own inside a
// long-lived worker: a fresh process per file spent about two thirds of the page files' time
// starting node and reading jsdom again. A file that redefines what the real page's window
// holds fixed (its location) cannot do so in such a context; it starts with this line and runs
// in a process of its own.
const OWN_PROCESS_MARKER = '// @vitest-pool forks';
// Node's flags for the page workers' short-lived code: the bytecode interpreter and its
// baseline compiler only. The main process (transforms, the node files' threads) keeps its
// optimizing compilers: every worker waits on its transforms.
const QUICK_START_FLAGS = ['--no-opt', '--no-maglev'];
function testFilesStartingWith(dir: string, marker: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return testFilesStartingWith(path, marker);
    return /\.test\.tsx?$/.test(entry.name) && readFileSync(path, 'utf8').startsWith(marker) ? [path] : [];
  });
}
const nodeTestFiles = testFilesStartingWith('src', NODE_MARKER);
const ownProcessTestFiles = testFilesStartingWith('src', OWN_PROCESS_MARKER);

// The first screen's fonts are named in the page's head, so they are fetched beside the main
// script; a font the build no longer has fails the build rather than dropping its preload.
function firstScreenFontPreloads(): Plugin {
  return {
    name: 'first-screen-font-preloads',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        const { links, missing } = fontPreloads(Object.keys(context.bundle ?? {}));
        if (missing.length > 0) throw new Error(`the build has no file for the first screen's fonts ${missing.join(', ')}`);
        return links;
      },
    },
  };
}

// The PIN page's texts of every language ("virtual:pin-page-texts"), for the PIN page the
// page's first script draws before the catalogs are read: resolved from each language's "auth"
// catalog as the page resolves them, and one string for the engine to scan.
function pinPageTextsModule(): Plugin {
  const id = 'virtual:pin-page-texts';
  const resolvedId = `\0${id}`;
  const catalogs = resolve('src/i18n/catalogs');
  return {
    name: 'pin-page-texts',
    resolveId: (source) => (source === id ? resolvedId : null),
    load(loaded) {
      if (loaded !== resolvedId) return null;
      const auth = Object.fromEntries(
        readdirSync(catalogs, { withFileTypes: true })
          .filter((entry) => entry.isDirectory())
          .map((entry) => {
            const file = join(catalogs, entry.name, 'auth.json');
            this.addWatchFile(file);
            return [entry.name, JSON.parse(readFileSync(file, 'utf8'))];
          }),
      );
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(resolvePinPageTexts(auth, PIN_LENGTH)))});`;
    },
  };
}

// File names carry an 8-character content hash between base name and extension
// ("assets/index.fSFNrwmo.js"); nothing is inlined, so every file is its own asset.
// Addresses are absolute ("/assets/..."): the window may open on a nested route
// ("/groups/g/channels/c"), where a relative "./assets/..." would name a folder under it.
export default defineConfig({
  base: '/',
  plugins: [react(), firstScreenFontPreloads(), pinPageTextsModule()],
  define: { __VENLOX_VERSION__: JSON.stringify(process.env.npm_package_version ?? '0.0.0') },
  // Every JSON module (the catalogs) becomes one JSON.parse of a string: the engine scans a
  // string far faster than it parses the same texts as an object literal, and the catalogs
  // are read before the first screen. Nothing imports a single key of a JSON file.
  json: { stringify: true, namedExports: false },
  build: {
    outDir: process.env.VENLOX_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2022',
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].[hash].js',
        chunkFileNames: 'assets/[name].[hash].js',
        assetFileNames: 'assets/[name].[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['src/test-setup.ts'],
    // A busy or two-core machine runs the suites side by side with the native build's tests;
    // a slow test is still a pass, a stuck one still fails.
    testTimeout: 30000,
    // A suite's set-up (a page's modules imported before its tests) is as slow there.
    hookTimeout: 30000,
    // A worker per core: the main process only hands out files and transforms modules, so the
    // default (one core left to it) ran the suites one at a time on two cores.
    maxWorkers: availableParallelism(),
    // A pool's workers are made for the whole run from these options, not from a project's:
    // the node files' "isolate: false" alone left the pool starting a process per file (over
    // a quarter of a two-core run's core-seconds went to those). The node files alone run in
    // threads, in workers that outlive a file; the page files keep their own pools.
    // A page file evaluates its modules afresh in a context of its own and runs them briefly:
    // the optimizing compilers' work on that code was spent again for every file and hardly
    // paid back (without them a two-core run took about a sixth fewer core-seconds).
    poolOptions: {
      threads: { isolate: false },
      vmForks: { execArgv: [...QUICK_START_FLAGS] },
      forks: { execArgv: [...QUICK_START_FLAGS] },
    },
    projects: [
      {
        extends: true,
        test: {
          name: 'page',
          include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
          exclude: [...nodeTestFiles, ...ownProcessTestFiles],
          pool: 'vmForks',
          setupFiles: ['src/test-setup-context.ts'],
        },
      },
      { extends: true, test: { name: 'page-own-process', include: ownProcessTestFiles, pool: 'forks' } },
      {
        extends: true,
        test: { name: 'node', include: nodeTestFiles, environment: 'node', isolate: false, pool: 'threads' },
      },
    ],
  },
});
