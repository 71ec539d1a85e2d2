import { describe, expect, it } from 'vitest'
import { calls, commands, emit, pagePerTest, screenshot, type OpenOptions } from './harness'
import { DASHBOARD_FACES, PREFLIGHT_FACES, type Face } from '../src/fontWarmup'

const USER = {
  sub: 'u-1',
  name: 'Anna Muster',
  email: 'anna.muster@example.test',
  groups: ['vpn-access', 'staff'],
  rdpservers: ['10.20.0.10'],
  webapps: ['https://wiki.example.test/'],
  sshservers: ['10.20.0.11'],
}
const APPS = [
  { type: 'web', name: 'Wiki', target: 'https://wiki.example.test/', group: 'webapps' },
  { type: 'rdp', name: 'Buchhaltung', target: '10.20.0.10', group: 'rdpservers' },
  { type: 'ssh', name: 'Build-Host', target: '10.20.0.11', group: 'sshservers' },
]
const AUTH_URL = 'https://id.example.test/realms/zarn/protocol/openid-connect/auth?client_id=vorlix&state=s1'
const AUTHENTICATED = { state: 'authenticated', email: USER.email, acr: null, expires_at: Date.now() + 3_600_000 }
const CONNECTED = { state: 'connected', since: Math.floor(Date.now() / 1000) - 65, server: 'wien-1.example.test:1194', vpnIp: '10.8.0.2', gateway: '10.8.0.1' }
const CHECKS = ['VPN-Berechtigung', 'VPN-Dienst', 'VPN-Server', 'VPN-Routen', 'VPN-Konfiguration'].map((name) => ({ name, ok: true, detail: null }))
const STORED = { 'zarn-last-email': USER.email, 'zarn-remember-me': 'true' }

/** Replies of a core with a signed-in user, for booting straight onto a screen. */
function signedIn(
  screen: string,
  vpn: unknown,
  extra: OpenOptions['replies'] = {},
  preflight: unknown = { state: 'ready', checks: CHECKS },
): OpenOptions['replies'] {
  return {
    get_state: { data: { screen, user: USER, apps: APPS } },
    flow_snapshot: { data: { auth: AUTHENTICATED, preflight, vpn, update: { state: 'idle' } } },
    preflight_run: { data: null },
    get_stats: { data: { bytesIn: 2048, bytesOut: 1024, packetsIn: 1, packetsOut: 1, lastPacketReceived: 0 } },
    get_ping: { data: { latencyMs: 23 } },
    ...extra,
  }
}

const pages = pagePerTest()
const show = pages.show

const text = (page: Awaited<ReturnType<typeof show>>, selector: string) =>
  page.locator(selector).first().textContent().then((t) => t?.trim())

describe('sign-in screen', () => {
  it('signs in by itself with the stored address, shows the browser step, and "Abbrechen" brings the form back', async () => {
    const page = await show('/', { local: STORED, replies: { auth_begin_login: { hang: true } } })
    await page.waitForSelector('.waiting-panel .status-text')
    expect(await text(page, '.status-text')).toBe('Verbindung wird hergestellt …')
    expect((await calls(page)).filter((c) => c.cmd === 'auth_begin_login')).toEqual([
      { cmd: 'auth_begin_login', args: { email: USER.email } },
    ])
    await emit(page, 'flow:auth', { state: 'authenticating', auth_url: AUTH_URL, port: 49152 })
    await page.waitForSelector('a.browser-link')
    expect(await text(page, '.status-text')).toBe('Authentifizierung im Browser abschließen …')
    expect(
      await page.$eval('a.browser-link', (a) => [a.textContent?.trim(), a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]),
    ).toEqual(['Browser-Login öffnen', AUTH_URL, '_blank', 'noopener noreferrer'])
    await screenshot(page, 'login-waiting')

    await page.click('button.cancel-button')
    await page.waitForSelector('form.login-form')
    expect(await page.locator('a.browser-link').count()).toBe(0)
    expect(await commands(page)).toContain('auth_cancel_login')
  })

  it('with the core not finished shows its text in the alert box', async () => {
    const page = await show('/', { unfinished: true })
    await page.fill('#login-email', '  anna.muster@example.test ')
    await page.press('#login-email', 'Enter')
    await page.waitForSelector('form [role="alert"]')
    expect(await text(page, '[role="alert"]')).toBe('command auth_begin_login is not available yet')
    expect((await commands(page)).filter((c) => c === 'auth_begin_login')).toHaveLength(1)
    expect(await page.inputValue('#login-email')).toBe('anna.muster@example.test')
    await screenshot(page, 'login-error')
  })

  it('signs in, and a logout from the dashboard shows "Sitzung beendet" and does not sign in again', async () => {
    const page = await show('/', {
      local: STORED,
      replies: {
        auth_begin_login: {
          data: AUTH_URL,
          events: [
            ['vorlix:state-change', { screen: 'login', error: null }],
            ['flow:auth', { state: 'authenticating', auth_url: AUTH_URL, port: 49152 }],
            ['flow:auth', AUTHENTICATED],
            ['vorlix:state-change', { screen: 'preflight', user: USER, apps: APPS, error: null, hasLoggedOut: false }],
          ],
        },
        logout: {
          data: null,
          events: [
            ['flow:vpn', { state: 'disconnecting' }],
            ['flow:vpn', { state: 'disconnected' }],
            ['vorlix:state-change', { screen: 'login', user: null, apps: [], error: null }],
            ['flow:auth', { state: 'logged_out' }],
          ],
        },
        preflight_run: { data: null },
        get_stats: { data: null },
        get_ping: { data: null },
      },
    })
    await page.waitForSelector('.preflight-view')
    const signIns = async () => (await commands(page)).filter((c) => c === 'auth_begin_login').length
    expect(await signIns()).toBe(1)
    expect(await page.evaluate(() => [localStorage.getItem('zarn-last-email'), localStorage.getItem('zarn-remember-me')])).toEqual([
      USER.email,
      'true',
    ])

    await emit(page, 'flow:vpn', CONNECTED)
    await emit(page, 'vorlix:state-change', { screen: 'dashboard', apps: APPS, error: null })
    await page.waitForSelector('.vpn-status-view')
    await page.click('button[aria-label="Abmelden"]')
    await page.waitForSelector('.signed-out')
    expect(await text(page, '.signed-out')).toBe('Sitzung beendet')
    // nothing may start a sign-in in the next two seconds
    await page.waitForTimeout(2_000)
    expect(await signIns()).toBe(1)
    expect(await page.inputValue('#login-email')).toBe(USER.email)
    await screenshot(page, 'login-signed-out')
  })
})

describe('a reload while signed in', () => {
  it('keeps the remembered address and the stay-signed-in choice', async () => {
    const page = await show('/', { local: STORED, replies: signedIn('preflight', { state: 'disconnected' }) })
    const stored = () => page.evaluate(() => [localStorage.getItem('zarn-last-email'), localStorage.getItem('zarn-remember-me')])
    for (const load of ['boot', 'reload']) {
      if (load === 'reload') await page.reload()
      await page.waitForSelector('.preflight-view')
      await page.waitForFunction(() => document.querySelector('[data-view="login"]') === null)
      expect(await stored(), load).toEqual([USER.email, 'true'])
      expect(await commands(page), load).not.toContain('auth_begin_login')
    }
  })
})

describe('preflight screen', () => {
  it('ready: a green orb; connecting: the ring and the first step; VPN error: "Abbrechen"', async () => {
    const page = await show('/', {
      replies: signedIn('preflight', { state: 'disconnected' }, { vpn_connect: { data: null }, vpn_disconnect: { data: null } }),
    })
    await page.waitForSelector('.preflight-view .chip')
    expect(await text(page, '.head .title')).toBe('Bereit')
    expect(await page.locator('.orb.tone-ready:not([disabled])').count()).toBe(1)
    expect(await text(page, '.checks-summary')).toBe('5/5 bereit')
    // the orb: 54 per cent of the width, clamped to 196..224 pixels
    expect(await page.$eval('.orb', (e) => getComputedStyle(e).width)).toBe('224px')
    await screenshot(page, 'preflight-ready')

    await page.click('.orb')
    await emit(page, 'flow:vpn', { state: 'connecting', step: 'resolving' })
    await page.waitForFunction(() => document.querySelector('.orb-percent')?.textContent === '25%')
    expect(Number(await page.getAttribute('.ring-bar', 'stroke-dashoffset'))).toBeCloseTo(433.54, 2)
    expect(await page.$eval('.ring-bar', (e) => getComputedStyle(e).transitionDuration)).toBe('0.45s')
    expect(await page.$$eval('.step', (s) => s.map((e) => e.className.replace('step', '').trim()))).toEqual(['active', '', ''])
    await screenshot(page, 'preflight-connecting')

    await emit(page, 'flow:vpn', { state: 'error', message: 'Verbindungs-Timeout nach 60s' })
    await emit(page, 'vorlix:state-change', { screen: 'preflight', error: 'Verbindungs-Timeout nach 60s' })
    await page.waitForSelector('.preflight-view [role="alert"]')
    expect(await page.locator('.orb.tone-blocked[disabled]').count()).toBe(1)
    expect(await page.isVisible('.cancel-button')).toBe(true)
    await screenshot(page, 'preflight-error')
    await page.click('.cancel-button')
    await page.waitForFunction(() =>
      (window as unknown as { __fakeCore: { calls: { cmd: string }[] } }).__fakeCore.calls.some((c) => c.cmd === 'vpn_disconnect'),
    )
  })
})

describe('dashboard', () => {
  it('shows the connected hero, opens a web app, and shows a refusal with its prefix', async () => {
    const page = await show('/', {
      replies: signedIn('dashboard', CONNECTED, { open_external: { error: 'Host not allowed' } }),
    })
    await page.waitForSelector('.vpn-status-view .app-card')
    expect(await text(page, '.hero-title')).toBe('VPN-Tunnel steht')
    expect(await text(page, '.endpoint')).toBe('wien-1.example.test')
    await page.waitForFunction(() => document.querySelector('.latency-pill')?.textContent === '23 ms')
    expect(await page.getAttribute('.badge.location img', 'alt')).toBe('Wien')
    expect(await page.$eval('.badge.location img', (img) => (img as HTMLImageElement).naturalWidth > 0)).toBe(true)
    expect(await text(page, '.timer-label')).toBe('Verbunden seit')
    await screenshot(page, 'dashboard-connected')

    await page.click('.app-card.type-web')
    await page.waitForSelector('.dashboard-view [role="alert"]')
    expect(await text(page, '.dashboard-view [role="alert"]')).toBe('Web-App konnte nicht geöffnet werden: Host not allowed')
    expect((await calls(page)).find((c) => c.cmd === 'open_external')?.args).toEqual({ url: 'https://wiki.example.test/' })

    await emit(page, 'flow:vpn', { state: 'reconnecting', attempt: 1 })
    await page.waitForSelector('.connection-status-card')
    expect(await text(page, '.connection-status-card .label')).toBe('Getrennt')
    await screenshot(page, 'dashboard-disconnected')
  })
})

describe('support screen', () => {
  const PASSWORD = 'Pw3xQ9aZ7bC1dE5fG2hJ'

  it('with the core not finished shows the red notice', async () => {
    const page = await show('/', { unfinished: true })
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForSelector('.static-failed')
    expect(await text(page, '.static-failed')).toMatch(/^Diagnose-Daten konnten nicht geladen werden\./)
    expect(await text(page, '[data-card="events"] .placeholder')).toBe(
      'Service-Events konnten nicht geladen werden: command read_service_events is not available yet',
    )
    expect(pages.console()).toContain('[support] all static info calls failed')
    await page.waitForSelector('[data-view="login"]', { state: 'detached' })
    await screenshot(page, 'support-unavailable')
  })

  it('the archive dialog: the inside keeps it, copy reads "Kopiert ✓", the backdrop ends it and the password', async () => {
    const page = await show('/', {
      replies: {
        get_app_info: { data: { appVersion: '0.13.0', gitCommit: 'abc1234', buildDate: '2026-12-16 10:00 UTC', shellVersion: '0.13.0', installDir: '/opt/zarn-vorlix' } },
        run_health_checks: {
          data: [
            { label: 'Keycloak SSO', url: 'https://id.example.test/x', ok: true, statusCode: 200, latencyMs: 35, error: null },
            { label: 'CCD API', url: 'https://vpn.example.test/health', ok: false, statusCode: null, latencyMs: 5000, error: 'timeout' },
          ],
        },
        read_service_events: { data: '2026-12-16 11:59:00 [Info] #12 service started' },
        create_diagnostics_bundle: { data: { path: '/home/anna/Desktop/zarn-diag-20261216-120000.zip', password: PASSWORD } },
      },
    })
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForSelector('.health-row')
    await page.waitForSelector('[data-view="login"]', { state: 'detached' })
    expect(await page.$$eval('.health-detail', (d) => d.map((e) => e.textContent))).toEqual(['200 · 35 ms', 'timeout'])
    await screenshot(page, 'support')

    await page.click('.bundle-button')
    await page.waitForSelector('.dialog')
    await screenshot(page, 'support-password')
    await page.click('.dialog-warning')
    expect(await page.isVisible('.dialog')).toBe(true)
    await page.click('.copy-button')
    await page.waitForFunction(() => document.querySelector('.copy-button')?.textContent?.trim() === 'Kopiert ✓')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(PASSWORD)
    // a click on the backdrop itself, beside the dialog
    await page.mouse.click(5, 360)
    await page.waitForSelector('.dialog', { state: 'detached' })
    expect(await page.content()).not.toContain(PASSWORD)
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))
    expect(stored).not.toContain(PASSWORD)
    expect(pages.console().join('\n')).not.toContain(PASSWORD)
    expect(await text(page, '.bundle-saved')).toBe('Gespeichert: /home/anna/Desktop/zarn-diag-20261216-120000.zip')
  })

  it('a failed archive shows "Fehler:" with the core text and no dialog', async () => {
    const page = await show('/', { replies: { create_diagnostics_bundle: { error: 'USERPROFILE not set' } } })
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.click('.bundle-button')
    await page.waitForSelector('.bundle-error')
    expect(await text(page, '.bundle-error')).toBe('Fehler: USERPROFILE not set')
    expect(await page.locator('.dialog').count()).toBe(0)
  })
})

describe('font warm-up', () => {
  /** The faces of the elements that hold text, as the warm-up names them: size in rem, weight, numerals, spacing. */
  const faces = (page: Awaited<ReturnType<typeof show>>) =>
    page.evaluate(() => {
      const seen = new Set<string>()
      for (const el of document.querySelectorAll('#app *')) {
        if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent?.trim())) continue
        const s = getComputedStyle(el)
        const spaced = s.letterSpacing !== 'normal' && parseFloat(s.letterSpacing) !== 0
        seen.add(`${Number((parseFloat(s.fontSize) / 16).toFixed(4))}rem ${s.fontWeight} ${s.fontVariantNumeric} ${spaced ? 'spaced' : 'normal'}`)
      }
      return [...seen]
    })
  const named = (list: readonly Face[]) =>
    list.map(([size, weight, numerals, spacing]) => `${size} ${weight} ${numerals} ${spacing ?? 'normal'}`)

  it('covers every face the preflight screen lays out beyond the sign-in screen, and the dashboard beyond both', async () => {
    const login = await show('/')
    await login.waitForSelector('[data-view="login"] .submit-button')
    const known = new Set([...(await faces(login)), ...named(PREFLIGHT_FACES)])
    const seen = new Set<string>()
    const note = async (page: Awaited<ReturnType<typeof show>>) => (await faces(page)).forEach((f) => seen.add(f))
    const unknown = () => [...seen].filter((f) => !known.has(f))

    // Right after the sign-in the checks are not in yet, then running.
    const loading = await show('/', {
      replies: signedIn('preflight', { state: 'disconnected' }, { preflight_run: { hang: true } }, { state: 'idle', checks: [] }),
    })
    await loading.waitForSelector('.preflight-view .empty-box')
    await note(loading)
    await emit(loading, 'flow:preflight', { state: 'running', phase: 'service', completed: 1, total: 5 })
    await loading.waitForSelector('.preflight-view .progress-box')
    await note(loading)

    const page = await show('/', {
      replies: signedIn('preflight', { state: 'disconnected' }, { vpn_connect: { data: null }, vpn_disconnect: { data: null } }),
    })
    await page.waitForSelector('.preflight-view .chip')
    await note(page)
    await page.click('.orb')
    await emit(page, 'flow:vpn', { state: 'connecting', step: 'resolving' })
    await page.waitForFunction(() => document.querySelector('.orb-percent')?.textContent === '25%')
    await note(page)
    await emit(page, 'flow:vpn', { state: 'error', message: 'Verbindungs-Timeout nach 60s' })
    await emit(page, 'vorlix:state-change', { screen: 'preflight', error: 'Verbindungs-Timeout nach 60s' })
    await page.waitForSelector('.preflight-view [role="alert"]')
    await note(page)

    expect(seen.size).toBeGreaterThan(8)
    expect(unknown()).toEqual([])

    // The dashboard's beyond those, prepared on the preflight screen.
    seen.clear()
    named(DASHBOARD_FACES).forEach((f) => known.add(f))
    const dashboard = await show('/', { replies: signedIn('dashboard', CONNECTED) })
    await dashboard.waitForSelector('.vpn-status-view .app-card')
    await dashboard.waitForFunction(() => document.querySelector('.latency-pill')?.textContent === '23 ms')
    await note(dashboard)
    await emit(dashboard, 'flow:vpn', { state: 'reconnecting', attempt: 1 })
    await dashboard.waitForSelector('.connection-status-card')
    await note(dashboard)

    expect(seen.size).toBeGreaterThan(8)
    expect(unknown()).toEqual([])
  })

  it.each([
    { from: 'login', faces: PREFLIGHT_FACES, loads: 'PreflightView', notYet: 'DashboardView', replies: {} },
    { from: 'preflight', faces: DASHBOARD_FACES, loads: 'DashboardView', notYet: 'SupportView', replies: signedIn('preflight', { state: 'disconnected' }) },
  ])('the $from screen lays out the next screen\'s faces once after its first paint, then loads its code only', async ({ from, faces: ahead, loads, notYet, replies }) => {
    const page = await show('/', {
      replies,
      init: () => {
        const runs: { face: string; at: number }[] = []
        ;(window as unknown as { __runs: typeof runs }).__runs = runs
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) {
              if (n instanceof HTMLSpanElement && n.parentElement?.getAttribute('aria-hidden') === 'true') {
                const spacing = n.style.letterSpacing ? 'spaced' : 'normal'
                runs.push({ face: `${n.style.fontSize} ${n.style.fontWeight} ${n.style.fontVariantNumeric} ${spacing}`, at: performance.now() })
              }
            }
          }
        }).observe(document, { childList: true, subtree: true })
      },
    })
    await page.waitForSelector(`[data-view="${from}"]`)
    const runs = () => page.evaluate(() => (window as unknown as { __runs: { face: string; at: number }[] }).__runs)
    await expect.poll(async () => (await runs()).length, { timeout: 20_000 }).toBe(ahead.length)
    // the next screen's code follows the faces, and nothing beyond it
    const loaded = (name: string) =>
      page.evaluate((re) => performance.getEntriesByType('resource').some((e) => new RegExp(re).test(e.name)), `${name}-.*\\.js$`)
    await expect.poll(() => loaded(loads), { timeout: 20_000 }).toBe(true)
    expect(await loaded(notYet)).toBe(false)
    const seen = await runs()
    expect(seen.map((r) => r.face)).toEqual(named(ahead))
    const firstPaint = await page.evaluate(() => performance.getEntriesByName('first-paint')[0]?.startTime)
    expect(seen[0].at).toBeGreaterThan(firstPaint)
    expect(await page.locator('#app [aria-hidden="true"][style*="contain"], body > [aria-hidden="true"][style*="contain"]').count()).toBe(0)
  })
})
