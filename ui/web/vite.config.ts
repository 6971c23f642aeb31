/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// File names carry an 8-character content hash between base name and extension
// ("assets/index.fSFNrwmo.js"); nothing is inlined, so every file is its own asset.
// Addresses are absolute ("/assets/..."): the window may open on a nested route
// ("/groups/g/channels/c"), where a relative "./assets/..." would name a folder under it.
export default defineConfig({
  base: '/',
  plugins: [react()],
  define: { __VENLOX_VERSION__: JSON.stringify(process.env.npm_package_version ?? '0.0.0') },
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
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test-setup.ts'],
    // A busy or two-core machine runs the suites side by side with the native build's tests;
    // a slow test is still a pass, a stuck one still fails.
    testTimeout: 30000,
  },
});
