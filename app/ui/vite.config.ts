import { defineConfig } from 'vitest/config';

// The page is served from the embedded asset table: relative asset paths, one
// script module and one stylesheet, no inline scripts (the content security
// policy admits only the app's own scripts).
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2022',
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // One script module by design, read from memory: splitting it would
    // gain nothing, so its size is no cause for a warning.
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/testSetup.ts'],
    // Deadlines, not expectations: a busy machine may take many times longer.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
