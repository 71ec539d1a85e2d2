// Serves the built page the way the shell does: the asset lookup with its
// fallbacks to the page shell, and the page's policy with the script hashes.
import { createHash } from 'node:crypto'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, relative, sep } from 'node:path'

// The shipped policy, with a stand-in for the deployment's outside image host.
export const PAGE_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' asset: http://asset.localhost data: https://images.example.test; " +
  "connect-src 'self' ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ico': 'image/x-icon',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

function collect(root: string): Map<string, Buffer> {
  const files = new Map<string, Buffer>()
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) walk(path)
      else files.set('/' + relative(root, path).split(sep).join('/'), readFileSync(path))
    }
  }
  walk(root)
  return files
}

export function scriptHashes(files: Map<string, Buffer>): string[] {
  return [...files]
    .filter(([key]) => key.endsWith('.js'))
    .map(([, body]) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`)
}

export function pagePolicy(hashes: string[]): string {
  return PAGE_CSP.split('; ')
    .map((d) => (d.startsWith('script-src ') ? [d, ...hashes].join(' ') : d))
    .join('; ')
}

function lookup(files: Map<string, Buffer>, rawPath: string): string | null {
  let p = rawPath.split('?')[0]
  if (p.endsWith('/')) p = p.slice(0, -1)
  p = Buffer.from(p.replace(/%([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8')
  if (p.startsWith('/')) p = p.slice(1)
  if (p === '') p = 'index.html'
  for (const key of ['/' + p, '/' + p + '.html', '/' + p + '/index.html', '/index.html']) {
    if (files.has(key)) return key
  }
  return null
}

export interface PageServer {
  url: string
  policy: string
  requests: string[]
  close(): Promise<void>
}

export async function servePage(root: string): Promise<PageServer> {
  const files = collect(root)
  const policy = pagePolicy(scriptHashes(files))
  const requests: string[] = []
  const server: Server = createServer((req, res) => {
    requests.push(req.url ?? '')
    const key = lookup(files, req.url ?? '/')
    if (!key) {
      res.writeHead(404).end()
      return
    }
    const headers: Record<string, string> = { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream' }
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy
    res.writeHead(200, headers).end(files.get(key))
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}`,
    policy,
    requests,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}
