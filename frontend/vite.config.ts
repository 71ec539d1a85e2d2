import { readFileSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

const shellPage = fileURLToPath(new URL('../shell/page', import.meta.url))

// The deployment's hosts and brand, from the files the core is built from
// (the build names them for another deployment, and where its output goes).
const readJson = (path: string) => JSON.parse(readFileSync(path, 'utf8'))
const fromHere = (path: string) => fileURLToPath(new URL(path, import.meta.url))
const deployment = readJson(process.env.ZV_DEPLOYMENT_JSON || fromHere('../brands/zarn/deployment.json'))
const brand = readJson(process.env.ZV_BRAND_JSON || fromHere('../brands/zarn/brand.json'))

export default defineConfig({
  base: '/',
  plugins: [vue()],
  define: {
    __ZV_RELEASE_HOST__: JSON.stringify(deployment.releaseHost),
    __ZV_BUILD_BRAND__: JSON.stringify({
      keycloakUrl: brand.keycloak.url,
      realm: brand.keycloak.realm,
      ccdEndpoint: brand.api.ccdEndpoint,
    }),
  },
  resolve: {
    alias: {
      '@shell': shellPage,
      '@': fileURLToPath(new URL('./src', import.meta.url)),
    },
  },
  server: {
    port: 5173,
    strictPort: true,
    fs: { allow: ['.', shellPage] },
  },
  build: {
    outDir: process.env.ZV_FRONTEND_OUT || 'dist',
    emptyOutDir: true,
    // The shell serves the page under a policy without 'unsafe-inline' scripts:
    // everything must be an external module.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // The libraries in modules of their own, preloaded by the page shell.
        manualChunks(id) {
          if (/node_modules\/vue-router\//.test(id)) return 'vue-router'
          if (/node_modules\/pinia\//.test(id)) return 'pinia'
          if (/node_modules\/(@vue|vue)\//.test(id)) return 'vue'
          return undefined
        },
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          environmentOptions: { jsdom: { pretendToBeVisual: true, url: 'http://localhost/' } },
          include: ['test/**/*.test.ts'],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['e2e/**/*.test.ts'],
          testTimeout: 60_000,
          hookTimeout: 60_000,
          fileParallelism: false,
        },
      },
    ],
  },
})
