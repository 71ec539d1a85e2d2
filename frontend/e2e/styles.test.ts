// The visual values of the frame and the screens, read back from the browser's
// computed styles: a changed value fails here.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { emit, pagePerTest } from './harness'

const USER = {
  sub: 'u-1',
  name: 'Anna Muster',
  email: 'anna.muster.mit.einer.sehr.langen.adresse@example.test',
  groups: ['vpn-access'],
  rdpservers: [],
  webapps: [],
  sshservers: [],
}
const CONNECTED = { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: '10.8.0.1' }
const APPS = [{ type: 'web', name: 'Wiki', target: 'https://wiki.example.test/', group: 'webapps' }]

const THEME: [string, string][] = [
  ['--primary', '#0b1526'],
  ['--header-bg', '#0b1526'],
  ['--footer-bg', '#0b1526'],
  ['--bg', '#0f172a'],
  ['--bg-subtle', '#121c33'],
  ['--surface', '#1e293b'],
  ['--surface-hover', '#273449'],
  ['--accent', '#2563eb'],
  ['--color-web', '#2563eb'],
  ['--accent-hover', '#3b82f6'],
  ['--color-rdp', '#7c3aed'],
  ['--text', '#f1f5f9'],
  ['--text-muted', '#94a3b8'],
  ['--text-light', '#64748b'],
  ['--success', '#22c55e'],
  ['--success-bg', '#22c55e1a'],
  ['--error', '#ef4444'],
  ['--error-bg', '#ef44441a'],
  ['--warning', '#f59e0b'],
  ['--warning-bg', '#f59e0b1a'],
  ['--border', '#ffffff14'],
  ['--border-light', '#ffffff0a'],
  ['--shadow-sm', '0 1px 3px #0000004d'],
  ['--shadow-md', '0 2px 8px #0006'],
  ['--shadow-lg', '0 4px 16px #00000080'],
  ['--scrollbar-thumb', '#ffffff1f'],
  ['--scrollbar-thumb-hover', '#ffffff38'],
  ['--radius-sm', '6px'],
  ['--radius-md', '10px'],
  ['--radius-lg', '14px'],
  ['--radius-xl', '18px'],
  ['--font-ui', '"Segoe UI", system-ui, -apple-system, BlinkMacSystemFont, sans-serif'],
  ['--overlay-2', '#ffffff05'],
  ['--overlay-3', '#ffffff08'],
  ['--overlay-4', '#ffffff0a'],
  ['--overlay-5', '#ffffff0d'],
  ['--overlay-6', '#ffffff0f'],
  ['--overlay-8', '#ffffff14'],
  ['--overlay-10', '#ffffff1a'],
  ['--overlay-15', '#ffffff26'],
  ['--overlay-30', '#ffffff4d'],
  ['--overlay-50', '#ffffff80'],
]

const { show } = pagePerTest()

/** Computed style properties of the first element matching the selector. */
function styleOf(page: Page, selector: string, props: string[]): Promise<Record<string, string>> {
  return page.$eval(
    selector,
    (el, names) => {
      const cs = getComputedStyle(el)
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]))
    },
    props,
  )
}

/** Computed style of a probe element carrying the given classes, for rules of states not shown. */
function probe(page: Page, classes: string, props: string[]): Promise<Record<string, string>> {
  return page.evaluate(
    ([cls, names]) => {
      const el = document.createElement('div')
      el.className = cls
      document.body.appendChild(el)
      const cs = getComputedStyle(el)
      const out = Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]))
      el.remove()
      return out
    },
    [classes, props] as const,
  )
}

async function signIn(page: Page, screen = 'preflight') {
  await emit(page, 'vorlix:state-change', { screen, user: USER, apps: APPS })
}

describe('frame', () => {
  it('has the theme variables', async () => {
    const page = await show('/')
    const values = await page.evaluate(
      (names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()),
      THEME.map(([n]) => n),
    )
    expect(Object.fromEntries(THEME.map(([n], i) => [n, values[i]]))).toEqual(Object.fromEntries(THEME))
    expect(await styleOf(page, 'body', ['line-height', 'user-select', 'overflow-y', 'background-color', 'color'])).toEqual({
      'line-height': `${16 * 1.5}px`,
      'user-select': 'none',
      'overflow-y': 'hidden',
      'background-color': 'rgb(15, 23, 42)',
      color: 'rgb(241, 245, 249)',
    })
  })

  it('has a 48 px header, a 36 px footer, a cut e-mail, and the banner sizes', async () => {
    const page = await show('/', { replies: { preflight_run: { data: null } } })
    await signIn(page)
    await page.waitForSelector('.user-email')
    expect(await styleOf(page, '.app-header', ['height', 'padding-left', 'padding-right', 'background-color'])).toEqual({
      height: '48px',
      'padding-left': '16px',
      'padding-right': '16px',
      'background-color': 'rgb(11, 21, 38)',
    })
    expect(await styleOf(page, '.app-footer', ['height', 'padding-left', 'padding-right'])).toEqual({
      height: '36px',
      'padding-left': '16px',
      'padding-right': '16px',
    })
    expect(await styleOf(page, '.user-email', ['max-width', 'font-size', 'text-overflow', 'white-space', 'color'])).toEqual({
      'max-width': '180px',
      'font-size': `${0.78 * 16}px`,
      'text-overflow': 'ellipsis',
      'white-space': 'nowrap',
      color: 'rgb(148, 163, 184)',
    })
    expect(await page.$eval('.user-email', (e) => e.getBoundingClientRect().width)).toBeLessThanOrEqual(180)
    expect(await styleOf(page, '.logo', ['height'])).toEqual({ height: '26px' })
    expect(await styleOf(page, '.window-button', ['width', 'height'])).toEqual({ width: '28px', height: '28px' })
    expect(await styleOf(page, '.footer-label', ['font-size', 'font-weight'])).toEqual({
      'font-size': `${0.78 * 16}px`,
      'font-weight': '600',
    })
    expect(await styleOf(page, '.update-banner', ['font-size'])).toEqual({ 'font-size': `${0.62 * 16}px` })

    await emit(page, 'flow:update', { state: 'downloading', percent: 40, version: '0.14.0' })
    await page.waitForSelector('.update-banner .progress')
    expect(await styleOf(page, '.update-banner .progress', ['width', 'height'])).toEqual({ width: '48px', height: '4px' })
    expect(await styleOf(page, '.progress-fill', ['background-color'])).toEqual({ 'background-color': 'rgb(37, 99, 235)' })
    expect(await styleOf(page, '.banner-button', ['font-size'])).toEqual({ 'font-size': `${0.58 * 16}px` })
  })

  it('fades screens over 0.18 s with the leaving one laid over the entering one', async () => {
    const page = await show('/')
    expect(await probe(page, 'fade-slide-enter-active', ['transition-duration', 'transition-property'])).toEqual({
      'transition-duration': '0.18s',
      'transition-property': 'opacity',
    })
    expect(await probe(page, 'fade-slide-leave-active', ['position', 'transition-duration'])).toEqual({
      position: 'absolute',
      'transition-duration': '0.18s',
    })
    expect(await probe(page, 'fade-slide-enter-from', ['opacity'])).toEqual({ opacity: '0' })
  })

  it('honours reduced motion: every animation and transition 0.01 ms, once', async () => {
    const page = await show('/', { replies: { preflight_run: { data: null } } })
    await page.emulateMedia({ reducedMotion: 'reduce' })
    await signIn(page)
    await emit(page, 'flow:vpn', { state: 'connecting', step: 'resolving' })
    await page.waitForSelector('.status-connecting .dot')
    expect(await styleOf(page, '.status-connecting .dot', ['animation-duration', 'animation-iteration-count'])).toEqual({
      'animation-duration': '1e-05s',
      'animation-iteration-count': '1',
    })
    expect(await probe(page, 'fade-slide-enter-active', ['transition-duration'])).toEqual({ 'transition-duration': '1e-05s' })
    expect(await styleOf(page, 'html', ['scroll-behavior'])).toEqual({ 'scroll-behavior': 'auto' })
    await page.emulateMedia({ reducedMotion: 'no-preference' })
    expect(await styleOf(page, '.status-connecting .dot', ['animation-duration'])).toEqual({ 'animation-duration': '1.2s' })
  })
})

describe('screens', () => {
  it('sign-in: the column, logo tile, title, field and button', async () => {
    const page = await show('/')
    await page.waitForSelector('form.login-form')
    expect(await styleOf(page, '.login-view .column', ['max-width'])).toEqual({ 'max-width': '320px' })
    expect(await styleOf(page, '.logo-tile', ['width', 'height', 'border-top-left-radius'])).toEqual({
      width: '72px',
      height: '72px',
      'border-top-left-radius': '18px',
    })
    expect(await styleOf(page, '.login-view .title', ['font-size', 'font-weight'])).toEqual({
      'font-size': `${1.2 * 16}px`,
      'font-weight': '700',
    })
    expect(await styleOf(page, '.ring-outer', ['width'])).toEqual({ width: '500px' })
    expect(await styleOf(page, '.ring-inner', ['width'])).toEqual({ width: '340px' })
    expect(await styleOf(page, '.email-field', ['border-top-left-radius', 'background-color'])).toEqual({
      'border-top-left-radius': '10px',
      'background-color': 'rgb(30, 41, 59)',
    })
    expect(await styleOf(page, '.field-label', ['text-transform'])).toEqual({ 'text-transform': 'uppercase' })
    expect(await styleOf(page, '.submit-button', ['border-top-left-radius', 'opacity'])).toEqual({
      'border-top-left-radius': '12px',
      opacity: '0.4',
    })
  })

  it.each([
    [448, '224px'],
    [400, '216px'],
    [320, '196px'],
  ])('preflight and disconnecting at %i px: the orb is %s', async (width, orb) => {
    const page = await show('/', { replies: { preflight_run: { data: null } } })
    await page.setViewportSize({ width, height: 720 })
    await signIn(page)
    await page.waitForSelector('.preflight-view .orb')
    expect((await styleOf(page, '.preflight-view .orb', ['width'])).width).toBe(orb)
    await emit(page, 'vorlix:state-change', { screen: 'disconnecting' })
    await page.waitForSelector('.disconnecting-view .orb')
    expect((await styleOf(page, '.disconnecting-view .orb', ['width'])).width).toBe(orb)
    await page.setViewportSize({ width: 448, height: 720 })
  })

  it('preflight: badges, chips, the ring and the panel', async () => {
    const checks = [{ name: 'VPN-Dienst', ok: false, detail: null }]
    const page = await show('/', { replies: { preflight_run: { data: null } } })
    await signIn(page)
    await emit(page, 'flow:preflight', { state: 'failed', checks, blocker: 'VPN-Dienst: x' })
    await page.waitForSelector('.chip')
    expect(await styleOf(page, '.chip', ['min-height', 'border-top-left-radius'])).toEqual({
      'min-height': '48px',
      'border-top-left-radius': '14px',
    })
    expect(await styleOf(page, '.step-badge', ['width', 'height'])).toEqual({ width: '28px', height: '28px' })
    expect(await styleOf(page, '.checks-panel', ['border-top-left-radius'])).toEqual({ 'border-top-left-radius': '18px' })
    expect(await styleOf(page, '.preflight-view .title', ['font-size'])).toEqual({ 'font-size': `${1.1 * 16}px` })
    expect(await styleOf(page, '.preflight-view .eyebrow', ['letter-spacing', 'text-transform'])).toEqual({
      'letter-spacing': '1.4px',
      'text-transform': 'uppercase',
    })
    await emit(page, 'flow:vpn', { state: 'connecting', step: 'resolving' })
    await page.waitForSelector('.ring-bar')
    expect(await styleOf(page, '.ring-bar', ['stroke-width', 'stroke-linecap', 'stroke'])).toEqual({
      'stroke-width': '10px',
      'stroke-linecap': 'round',
      stroke: 'rgb(251, 191, 36)',
    })
    expect(await styleOf(page, '.orb-percent', ['font-size', 'font-variant-numeric'])).toEqual({
      'font-size': `${1.35 * 16}px`,
      'font-variant-numeric': 'tabular-nums',
    })
  })

  it('dashboard: the timer, the cards and the flag', async () => {
    const page = await show('/', {
      replies: { get_stats: { data: null }, get_ping: { data: null } },
    })
    await emit(page, 'flow:vpn', CONNECTED)
    await signIn(page, 'dashboard')
    await page.waitForSelector('.vpn-status-view .app-card')
    expect(await styleOf(page, '.timer-value', ['font-size', 'letter-spacing', 'font-variant-numeric'])).toEqual({
      'font-size': `${1.95 * 16}px`,
      'letter-spacing': '2px',
      'font-variant-numeric': 'tabular-nums',
    })
    expect(await styleOf(page, '.hero', ['border-top-left-radius'])).toEqual({ 'border-top-left-radius': '18px' })
    expect(await styleOf(page, '.app-card', ['border-top-left-radius'])).toEqual({ 'border-top-left-radius': '14px' })
    expect(await styleOf(page, '.apps-grid', ['column-gap', 'row-gap'])).toEqual({ 'column-gap': '8px', 'row-gap': '8px' })
    expect(await styleOf(page, '.flag', ['width', 'height'])).toEqual({ width: '18px', height: '13px' })
    expect(await styleOf(page, '.dashboard-view', ['padding-left'])).toEqual({ 'padding-left': '16px' })
  })

  it('support: the cards, the key-value grid and the dialog over its backdrop', async () => {
    const page = await show('/support', {
      replies: {
        get_app_info: { data: { appVersion: '0.13.0', gitCommit: 'abc1234', buildDate: 'x', shellVersion: 'y', installDir: '/opt' } },
        create_diagnostics_bundle: { data: { path: '/tmp/x.zip', password: 'AAAAbbbbCCCCdddd1234' } },
      },
    })
    await page.click('button[aria-label="Support und Diagnose öffnen"]')
    await page.waitForSelector('[data-card="app"] dd')
    expect(await styleOf(page, '.support-view .card', ['border-top-left-radius', 'background-color'])).toEqual({
      'border-top-left-radius': '10px',
      'background-color': 'rgb(30, 41, 59)',
    })
    expect((await styleOf(page, '.support-view .kv', ['grid-template-columns']))['grid-template-columns']).toMatch(/^110px /)
    await page.click('.bundle-button')
    await page.waitForSelector('.dialog')
    expect(await styleOf(page, '.dialog', ['max-width'])).toEqual({ 'max-width': '420px' })
    expect(
      await page.$eval('.dialog', (el) => {
        const cs = getComputedStyle(el, '::backdrop')
        return { 'background-color': cs.backgroundColor, position: cs.position }
      }),
    ).toEqual({ 'background-color': 'rgba(0, 0, 0, 0.65)', position: 'fixed' })
    expect(await styleOf(page, '.password', ['user-select'])).toEqual({ 'user-select': 'all' })
  })
})

// A browser of its own: the test's fake clock holds for the whole browser context.
describe('status motion', () => {
  const motion = pagePerTest()

  it('pulses the status ring and the connecting dot along their curves, 15 changes a second', async () => {
    // The curves as CSS draws them (cubic Bézier easing), held from one
    // fifteenth of a second to the next.
    const bezier = (x1: number, y1: number, x2: number, y2: number) => (p: number) => {
      const at = (t: number, a: number, b: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3
      let lo = 0
      let hi = 1
      for (let i = 0; i < 50; i += 1) {
        const mid = (lo + hi) / 2
        if (at(mid, x1, x2) < p) lo = mid
        else hi = mid
      }
      return at((lo + hi) / 2, y1, y2)
    }
    const easeOut = bezier(0, 0, 0.58, 1)
    const easeInOut = bezier(0.42, 0, 0.58, 1)
    const held = (ms: number) => Math.floor((ms / 1000) * 15 + 1e-9) / 15
    const look = (page: Page, selector: string) =>
      page.$eval(selector, (el) => {
        const cs = getComputedStyle(el)
        const m = /matrix\(([-\d.e]+)/.exec(cs.transform)
        return { opacity: Number(cs.opacity), scale: m ? Number(m[1]) : 1 }
      })

    const page = await motion.show('/', { replies: { preflight_run: { data: null } } })
    await page.clock.install()
    await signIn(page)
    await page.waitForSelector('.app-footer .status-indicator .ring')
    // From here time moves only when told.
    // The pause must lie ahead of the page's clock; on a busy machine the
    // moment read may already be past when the pause arrives, so try again.
    for (let attempt = 1; ; attempt += 1) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 250)
        break
      } catch (error) {
        if (attempt === 5) throw error
      }
    }
    await emit(page, 'flow:vpn', CONNECTED)
    const ring = '.app-footer .status-connected .ring'
    await page.waitForSelector(ring)
    // The ring, drawn by a timer, from the moment the tunnel is up.
    let now = 0
    for (const ms of [0, 40, 66, 67, 140, 190, 200, 500, 1000, 1010, 1500, 1990, 2000, 2070, 3500]) {
      await page.clock.runFor(ms - now)
      now = ms
      const y = easeOut((held(ms) % 2) / 2)
      const seen = await look(page, ring)
      expect(seen.opacity, `ring opacity at ${ms} ms`).toBeCloseTo(0.6 * (1 - y), 2)
      expect(seen.scale, `ring scale at ${ms} ms`).toBeCloseTo(1 + 1.4 * y, 2)
    }

    await emit(page, 'flow:vpn', { state: 'connecting', step: 'resolving' })
    const dot = '.app-footer .status-connecting .dot'
    await page.waitForSelector(dot)
    // Off the connected state the ring is still again.
    expect(await page.$eval('.app-footer .ring', (el) => el.getAttribute('style') ?? '')).toBe('')
    for (const ms of [0, 100, 300, 600, 700, 900, 1199]) {
      const p = held(ms) / 1.2
      const expected = p < 0.5 ? 1 - 0.6 * easeInOut(p * 2) : 0.4 + 0.6 * easeInOut(p * 2 - 1)
      const opacity = await page.$eval(
        dot,
        (el, t) => {
          const [animation] = el.getAnimations()
          animation.pause()
          animation.currentTime = t
          return Number(getComputedStyle(el).opacity)
        },
        ms,
      )
      expect(opacity, `dot opacity at ${ms} ms`).toBeCloseTo(expected, 2)
    }
  })
})
