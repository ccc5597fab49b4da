import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build goes into dist/ (or the folder given with --outDir) and is embedded in the
// executable; during development the window may load it from the dev server instead.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
