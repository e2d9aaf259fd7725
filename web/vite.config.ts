/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { env } from 'node:process';
import react from '@vitejs/plugin-react';
import { fileIcons } from './vite-file-icons';

// The CMake build sets QUARN_WEB_OUT_DIR to a folder of its build tree; a plain `npm run build`
// writes to web/out.
export default defineConfig({
  plugins: [react(), fileIcons()],
  base: '/',
  build: {
    outDir: env.QUARN_WEB_OUT_DIR || 'out',
    emptyOutDir: true,
    // The webview is WebKitGTK 2.4x; nothing older needs to be served.
    target: 'safari16',
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Tests (and the hooks that import the lazy chunks) that load the page's modules afresh take
    // a few seconds on a busy machine.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
