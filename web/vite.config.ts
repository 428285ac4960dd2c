import { defineConfig } from 'vite';

// The UI is served by tarnwicket itself (assets under /assets, index.html for every other path), so the
// build keeps Vite's default layout. During development `npm run dev` proxies /api to a running server.
export default defineConfig({
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 4096,
    reportCompressedSize: true,
  },
  server: {
    port: 5173,
    proxy: {
      '/api': process.env.TARNWICKET_DEV_API ?? 'http://127.0.0.1:8765',
    },
  },
});
