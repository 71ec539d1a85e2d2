// A browser for the page tests: Debian's Chromium through playwright-core, the
// built page served as the shell serves it, and the scripted shell injected
// before any page script runs.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect } from 'vitest'
import { installFakeShell, type FakeShellOptions } from '../test/fake-shell'
import { servePage, type PageServer } from './static-server'

export const ROOT = fileURLToPath(new URL('..', import.meta.url))
export const DIST = join(ROOT, 'dist')
export const ARTIFACTS = join(ROOT, 'test-artifacts')

export interface Browser {
  server: PageServer
  context: BrowserContext
  close(): Promise<void>
}

export async function startBrowser(): Promise<Browser> {
  const server = await servePage(DIST)
  const profile = mkdtempSync(join(tmpdir(), 'zv-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 448, height: 720 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  // The support screen copies the archive password.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url })
  return {
    server,
    context,
    async close() {
      await context.close()
      await server.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

export interface OpenOptions extends FakeShellOptions {
  /** false: the page boots without any shell, as in a plain browser. */
  shell?: boolean
  /** Storage filled in before the page's scripts run. */
  local?: Record<string, string>
  session?: Record<string, string>
  /** A script run before the page's own, after the scripted shell. */
  init?: () => void
}

export interface OpenPage {
  page: Page
  errors: string[]
  console: string[]
}

/** Opens the page with the scripted shell; its answers arrive in tasks of their own, as the shell's do. */
export async function openPage(browser: Browser, path: string, options: OpenOptions = {}): Promise<OpenPage> {
  const page = await browser.context.newPage()
  const errors: string[] = []
  const consoleLines: string[] = []
  page.on('pageerror', (err) => errors.push(String(err)))
  page.on('console', (msg) => consoleLines.push(msg.text()))
  await page.addInitScript(
    ([local, session]) => {
      const w = window as unknown as { __cspViolations: string[] }
      w.__cspViolations = []
      document.addEventListener('securitypolicyviolation', (e) => w.__cspViolations.push(e.violatedDirective))
      // The browser profile is shared by the tests: each page starts from empty
      // storage, once; a reload keeps what the page stored.
      if (sessionStorage.getItem('zv-harness-filled') !== null) return
      sessionStorage.setItem('zv-harness-filled', '1')
      localStorage.clear()
      for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v)
      for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v)
    },
    [options.local ?? {}, options.session ?? {}] as const,
  )
  const shell: FakeShellOptions = {
    replies: options.replies ?? {},
    unfinished: options.unfinished ?? false,
    replyInTask: options.replyInTask ?? true,
  }
  if (options.shell !== false) {
    await page.addInitScript({ content: `(${installFakeShell.toString()})(${JSON.stringify(shell)});` })
  }
  if (options.init) await page.addInitScript(options.init)
  await page.goto(browser.server.url + path)
  await page.waitForSelector('#vorlix-app')
  return { page, errors, console: consoleLines }
}

/** Closes a page after checking that it ran without script errors or policy violations. */
export async function closePage(open: OpenPage): Promise<{ errors: string[]; violations: string[] }> {
  const violations = await open.page.evaluate(
    () => (window as unknown as { __cspViolations: string[] }).__cspViolations,
  )
  await open.page.close()
  return { errors: open.errors, violations }
}

export const calls = (page: Page) =>
  page.evaluate(() =>
    (window as unknown as { __fakeCore: { calls: { cmd: string; args: unknown }[] } }).__fakeCore.calls.map((c) => ({
      cmd: c.cmd,
      args: c.args,
    })),
  )

export const commands = async (page: Page) => (await calls(page)).map((c) => c.cmd)

/** Delivers an event the way the shell does: one evaluation per event. */
export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) =>
      (window as unknown as { __ZARN_SHELL__: { __deliver(e: unknown, p: unknown): void } }).__ZARN_SHELL__.__deliver(e, p),
    [event, payload] as const,
  )

/** Replaces a scripted reply while the page runs. */
export const script = (page: Page, cmd: string, reply: unknown) =>
  page.evaluate(
    ([c, r]) => {
      ;(window as unknown as { __fakeCore: { replies: Record<string, unknown> } }).__fakeCore.replies[c] = r
    },
    [cmd, reply] as const,
  )

export async function screenshot(page: Page, name: string): Promise<void> {
  // after the screen change: the leaving screen lies over the entering one until it has faded
  await page.waitForFunction(() => document.querySelector('.fade-slide-leave-active') === null)
  mkdirSync(ARTIFACTS, { recursive: true })
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) })
}

/**
 * One browser for the test file and one page per test: `show` opens the page
 * (with `defaults` under the test's own options), and after each test the page
 * must have run without script errors or policy violations.
 */
export function pagePerTest(defaults: OpenOptions = {}): {
  show(path: string, options?: OpenOptions): Promise<Page>
  /** What the open page has written to its console so far. */
  console(): string[]
} {
  let browser: Browser
  let open: OpenPage | null = null
  beforeAll(async () => {
    browser = await startBrowser()
  })
  afterAll(async () => {
    await browser?.close()
  })
  const closeOpen = async () => {
    if (!open) return
    const shown = open
    open = null
    expect(await closePage(shown)).toEqual({ errors: [], violations: [] })
  }
  afterEach(closeOpen)
  return {
    // A second page in one test closes (and checks) the first.
    async show(path, options = {}) {
      await closeOpen()
      open = await openPage(browser, path, { ...defaults, ...options })
      return open.page
    },
    console: () => open?.console ?? [],
  }
}
