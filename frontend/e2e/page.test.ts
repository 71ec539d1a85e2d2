import { mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { ARTIFACTS, DIST, calls as recordedCalls, emit as deliver, pagePerTest, type OpenOptions } from './harness'

const USER = {
  sub: 'u-1',
  name: 'Anna Muster',
  email: 'anna.muster@example.test',
  groups: ['vpn-access'],
  rdpservers: [],
  webapps: [],
  sshservers: [],
}

let page: Page
const pages = pagePerTest({ replyInTask: false })

// These pages answer in the same task as the call, unless a test says otherwise.
async function openPage(path = '/', options: OpenOptions = {}) {
  page = await pages.show(path, options)
  return page
}

const calls = async () => (await recordedCalls(page)).map((c) => c.cmd)

const emit = (event: string, payload: unknown) => deliver(page, event, payload)

// The route shown: the router keeps its history in memory, so the document's address never changes.
const path = () => page.evaluate(() => document.querySelector('#vorlix-app')?.getAttribute('data-route'))

describe('the built page', () => {
  it('has a page shell without inline scripts', () => {
    const html = readFileSync(join(DIST, 'index.html'), 'utf8')
    expect(html).toMatch(/<html lang="de">/)
    expect(html).toContain('<title>ZARN Vorlix</title>')
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />')
    expect(html).toContain('<link rel="icon" href="/favicon.ico" />')
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)]
    expect(scripts).toHaveLength(1)
    expect(scripts[0][1]).toMatch(/type="module"/)
    expect(scripts[0][1]).toMatch(/src="\/assets\/index-[\w-]+\.js"/)
    expect(scripts[0][2].trim()).toBe('')
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/)
    // assets are addressed from the root of the origin
    for (const ref of html.matchAll(/(?:src|href)="([^"]+)"/g)) expect(ref[1].startsWith('/')).toBe(true)
    expect(readdirSync(DIST)).toContain('favicon.ico')
    const preloads = [...html.matchAll(/<link rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1])
    expect(preloads.length).toBeGreaterThan(0)
    for (const href of preloads) expect(readdirSync(join(DIST, 'assets'))).toContain(href.replace('/assets/', ''))
  })

  it('boots inside the shell: brand and version first, then the store subscribes', async () => {
    await openPage('/', { replies: { get_version: { data: '0.13.9' } } })
    await page.waitForSelector('.update-banner .version')
    expect(await page.textContent('.update-banner .version')).toBe('v0.13.9')
    const cmds = await calls()
    expect(cmds.slice(0, 3)).toEqual(['get_brand', 'get_version', 'plugin:event|listen'])
    expect(cmds).toContain('flow_snapshot')
    expect(
      await page.evaluate(() => {
        const b = (window as unknown as { vorlix: { brandData: { keycloak: { realm: string } }; appVersion: string } }).vorlix
        return [b.brandData.keycloak.realm, b.appVersion, Object.isFrozen(b)]
      }),
    ).toEqual(['zarn', '0.13.9', true])
    expect(await path()).toBe('/login')
    expect(await page.isVisible('button[aria-label="Minimieren"]')).toBe(true)
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name))
    expect(loaded.filter((name) => name.includes('/assets/bridge-'))).toHaveLength(1)
  })

  it('enforces the page policy it was served with', async () => {
    await openPage('/')
    const ran = await page.evaluate(() => {
      const s = document.createElement('script')
      s.textContent = 'window.__inline = true'
      document.body.appendChild(s)
      return (window as unknown as { __inline?: boolean }).__inline === true
    })
    expect(ran).toBe(false)
    await page.waitForFunction(() => (window as unknown as { __cspViolations: string[] }).__cspViolations.length > 0)
    const seen = await page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations.splice(0))
    expect(seen).toEqual(['script-src-elem'])
  })

  it('follows an announced screen, and shows the disconnecting screen with its texts', async () => {
    await openPage('/dashboard')
    expect(await path()).toBe('/login')

    await emit('vorlix:state-change', { screen: 'preflight', user: USER, apps: [] })
    await page.waitForSelector('[data-view="preflight"]', { state: 'attached' })
    expect(await path()).toBe('/preflight')
    expect(await page.textContent('.user-email')).toBe(USER.email)

    await emit('flow:vpn', { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: null })
    expect(await path()).toBe('/preflight')
    await emit('vorlix:state-change', { screen: 'disconnecting' })
    await page.waitForSelector('.disconnecting-view .orb-title')
    expect(await path()).toBe('/disconnecting')
    await page.waitForSelector('[data-view="preflight"]', { state: 'detached' })

    const texts = await page.$$eval(
      '.disconnecting-view .eyebrow, .disconnecting-view h1, .disconnecting-view .subtitle, .orb-title, .orb-note, .server-label, .server-name',
      (els) => els.map((e) => e.textContent?.trim()),
    )
    expect(texts).toEqual([
      'Verbindung',
      'VPN wird beendet',
      'Firewall, DNS und Routen werden zurückgesetzt.',
      'Trennen',
      'bitte warten',
      'Server',
      'Wien 1',
    ])
    expect(await page.textContent('.footer-left')).toBe('VPN: Verbunden')

    mkdirSync(ARTIFACTS, { recursive: true })
    await page.screenshot({ path: join(ARTIFACTS, 'frame-disconnecting.png') })

    await emit('flow:vpn', { state: 'disconnecting' })
    await page.waitForFunction(() => document.querySelector('.server-name')?.textContent === '—')
    await emit('vorlix:state-change', { screen: 'preflight' })
    await page.waitForSelector('[data-view="preflight"]', { state: 'attached' })
    expect(await path()).toBe('/preflight')
  })

  it('opens support and returns, and reaches the window plug-in', async () => {
    await openPage('/')
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForSelector('[data-view="support"]', { state: 'attached' })
    expect(await path()).toBe('/support')
    await page.click('button[aria-label="Zurück"]')
    await page.waitForSelector('[data-view="login"]', { state: 'attached' })
    await page.click('button[aria-label="Minimieren"]')
    await page.click('button[aria-label="Schliessen"]')
    const cmds = await calls()
    expect(cmds).toEqual(expect.arrayContaining(['auth_cancel_login', 'plugin:window|minimize', 'plugin:window|close']))
    mkdirSync(ARTIFACTS, { recursive: true })
    await page.screenshot({ path: join(ARTIFACTS, 'frame-login.png') })
  })

  it('a burst of screen changes under a rate-limited history loads the document once and ends as the core is', async () => {
    // WebKit refuses history calls past its rate limit; the router must need none.
    await openPage('/', {
      replies: { preflight_run: { data: null }, get_stats: { data: null }, get_ping: { data: null } },
      init: () => {
        const w = window as unknown as { __historyCalls: number }
        w.__historyCalls = 0
        for (const name of ['pushState', 'replaceState'] as const) {
          const original = history[name].bind(history)
          history[name] = (...args: Parameters<History['pushState']>) => {
            w.__historyCalls += 1
            if (w.__historyCalls > 20) throw new DOMException('Attempt to use history.' + name + '() too often', 'SecurityError')
            original(...args)
          }
        }
        sessionStorage.setItem('zv-loads', String(Number(sessionStorage.getItem('zv-loads') ?? '0') + 1))
      },
    })
    await page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true))
    // One event per task, as the shell delivers them.
    const burst = (events: [string, unknown][]) =>
      page.evaluate(async (list) => {
        const shell = (window as unknown as { __ZARN_SHELL__: { __deliver(e: string, p: unknown): void } }).__ZARN_SHELL__
        for (const [e, p] of list) {
          shell.__deliver(e, p)
          await new Promise((r) => setTimeout(r, 0))
        }
      }, events)
    const connected = { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: null }
    const cycle: [string, unknown][] = [
      ['flow:vpn', connected],
      ['vorlix:state-change', { screen: 'dashboard' }],
      ['flow:vpn', { state: 'disconnecting' }],
      ['vorlix:state-change', { screen: 'disconnecting' }],
      ['flow:vpn', { state: 'disconnected' }],
      ['vorlix:state-change', { screen: 'preflight' }],
    ]
    const events: [string, unknown][] = [['vorlix:state-change', { screen: 'preflight', user: USER, apps: [] }]]
    for (let i = 0; i < 150; i++) events.push(...cycle)
    events.push(['flow:vpn', connected], ['vorlix:state-change', { screen: 'dashboard' }])
    await burst(events)
    await page.waitForSelector('[data-view="dashboard"] .hero-title')
    expect(await path()).toBe('/dashboard')
    expect(await page.textContent('.footer-left')).toBe('VPN: Verbunden')

    // Signed out: a typed address outlives a burst of announcements.
    await burst([
      ['flow:vpn', { state: 'disconnected' }],
      ['vorlix:state-change', { screen: 'login', user: null, apps: [] }],
    ])
    await page.waitForSelector('[data-view="login"] #login-email')
    await page.fill('#login-email', 'typed@example.test')
    await burst(Array.from({ length: 300 }, (_, i): [string, unknown] => ['vorlix:state-change', { screen: i % 2 ? 'login' : 'preflight', error: null }]))
    expect(await path()).toBe('/login')
    expect(await page.inputValue('#login-email')).toBe('typed@example.test')

    expect(
      await page.evaluate(() => ({
        loads: sessionStorage.getItem('zv-loads'),
        same: (window as unknown as { __sameDocument?: boolean }).__sameDocument === true,
        historyCalls: (window as unknown as { __historyCalls: number }).__historyCalls,
      })),
    ).toEqual({ loads: '1', same: true, historyCalls: 0 })
  })

  it('outside the shell shows its screens without window buttons', async () => {
    await openPage('/support', { shell: false })
    await page.waitForSelector('[data-view="login"]', { state: 'attached' })
    expect(await path()).toBe('/login')
    expect(await page.isVisible('button[aria-label="Minimieren"]')).toBe(false)
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForSelector('[data-view="support"]', { state: 'attached' })
    // the bridge module is loaded only inside the shell
    const loaded = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name))
    expect(loaded.some((name) => name.includes('/assets/vue-'))).toBe(true)
    expect(loaded.filter((name) => name.includes('/assets/bridge-'))).toEqual([])
  })
})
