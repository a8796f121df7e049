import { defineConfig } from 'vitest/config';

// The build output is embedded into the program and served under a strict
// Content-Security-Policy: scripts only as files (their hashes go into the
// policy), no inline script and nothing that needs eval.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    sourcemap: false,
    // An inlined asset would become a data: URL; keep every asset a file.
    assetsInlineLimit: 0,
    // bench/ui_first_paint.mjs builds the page once more as a single chunk to compare.
    rollupOptions: process.env.VORNIK_ONE_CHUNK === '1' ? { output: { inlineDynamicImports: true } } : {},
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
    // Some tests push megabytes through the output path or hash a text at its bound: on a
    // loaded machine their own work takes seconds, and vitest's 5 s default then measured
    // the machine. A test that hangs still ends here, well inside the suite's bound.
    testTimeout: 60_000,
  },
});
