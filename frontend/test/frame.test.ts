import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from '@/App.vue'
import UpdateBanner from '@/components/UpdateBanner.vue'
import { type FakeCore, type FakeShellOptions } from './fake-shell'
import { bootPage, endPage, fakePageTimers, preloadViews, settle, USER } from './helpers'

const UPDATE = { rid: 3, currentVersion: '0.13.0', version: '0.14.0', date: null, body: 'Neu', rawJson: {} }
const CONNECTED = { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: null }
const THIRTY_MINUTES = 1_800_000

let wrapper: VueWrapper | undefined

beforeAll(preloadViews)
beforeEach(fakePageTimers)
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  endPage()
})

async function mountFrame(options: FakeShellOptions & { withShell?: boolean } = {}) {
  const page = await bootPage(options)
  wrapper = mount(App, { global: { plugins: [page.pinia, page.routing] } })
  await settle()
  return { ...page, wrapper }
}

/** Lets the first animation frame run (start-up sync and update check). */
async function firstFrame() {
  await vi.advanceTimersByTimeAsync(20)
  await settle()
}

async function emit(core: FakeCore, event: string, payload: unknown) {
  core.emit(event, payload)
  await settle()
}

function button(w: VueWrapper, label: string) {
  return w.get(`button[aria-label="${label}"]`)
}

describe('header and footer', () => {
  it('without a user show only the help toggle, the window buttons and the banner', async () => {
    const { wrapper: w } = await mountFrame()
    expect(w.find('#vorlix-app').exists()).toBe(true)
    expect(w.find('.user-email').exists()).toBe(false)
    expect(w.find('button[aria-label="Abmelden"]').exists()).toBe(false)
    expect(w.find('.footer-left').text()).toBe('')
    expect(w.find('.footer-left .status-indicator').exists()).toBe(false)
    expect(button(w, 'Support und Diagnose öffnen').attributes('title')).toBe('Support & Diagnose')
    expect(button(w, 'Minimieren').attributes('title')).toBe('Minimieren')
    expect(button(w, 'Schliessen').attributes('title')).toBe('Schliessen')
    expect(w.find('.update-banner').text()).toContain('v0.13.0')
    expect(w.get('img.logo').attributes()).toMatchObject({ alt: 'ZARN Vorlix' })
    expect(w.get('img.logo').attributes('src')).toMatch(/^data:image\/png;base64,/)
  })

  it('with a user show the e-mail, logout and the VPN status', async () => {
    const { core, wrapper: w } = await mountFrame()
    await emit(core!, 'vorlix:state-change', { screen: 'preflight', user: USER })
    expect(w.get('.user-email').text()).toBe(USER.email)
    expect(w.get('.footer-left').text()).toBe('VPN: Getrennt')
    expect(w.get('.footer-left .status-indicator').classes()).toEqual(
      expect.arrayContaining(['status-disconnected', 'size-sm']),
    )
    await emit(core!, 'flow:vpn', { state: 'auth_pending', challenge_url: '' })
    expect(w.get('.footer-left').text()).toBe('VPN: SSO-Freigabe wird bestätigt')
    expect(w.get('.footer-left .status-indicator').classes()).toContain('status-connecting')

    core!.calls.length = 0
    await button(w, 'Abmelden').trigger('click')
    expect(core!.commands()).toEqual(['logout'])
  })

  it('shows an outside e-mail address as text, never as markup', async () => {
    const { core, wrapper: w } = await mountFrame()
    const email = '<img src=x onerror="window.pwned=1">@example.test'
    await emit(core!, 'vorlix:state-change', { screen: 'preflight', user: { ...USER, email } })
    expect(w.get('.user-email').text()).toBe(email)
    expect(w.find('.user-email img').exists()).toBe(false)
  })

  it.each([
    ['Minimieren', 'plugin:window|minimize'],
    ['Schliessen', 'plugin:window|close'],
  ])('%s asks the shell for %s', async (label, cmd) => {
    const { core, wrapper: w } = await mountFrame()
    core!.calls.length = 0
    await button(w, label).trigger('click')
    expect(core!.calls).toEqual([{ cmd, args: {} }])
  })
})

describe('help toggle', () => {
  it('cancels a browser sign-in before it opens support, and goes back without calling the core', async () => {
    let release!: () => void
    const { core, router, wrapper: w } = await mountFrame()
    core!.replies.auth_cancel_login = () =>
      new Promise<null>((resolve) => {
        release = () => {
          // the core answers by announcing the sign-in screen with the error cleared
          core!.emit('vorlix:state-change', { screen: 'login', error: null })
          resolve(null)
        }
      })
    await emit(core!, 'flow:auth', { state: 'authenticating', auth_url: 'https://id.example.test/a', port: 4000 })
    await button(w, 'Support und Diagnose öffnen').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(core!.commands()).toContain('auth_cancel_login')
    release()
    await settle()
    expect(router.currentRoute.value.path).toBe('/support')

    const back = button(w, 'Zurück')
    expect(back.attributes('title')).toBe('Zurück')
    core!.calls.length = 0
    await back.trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(core!.calls).toEqual([])
  })

  it.each([
    ['the dashboard with the VPN connected', 'dashboard', CONNECTED, '/dashboard', '/dashboard'],
    ['the disconnecting screen', 'disconnecting', { state: 'disconnecting' }, '/disconnecting', '/preflight'],
  ])('opened from %s returns to the route the state then requires', async (_name, screen, vpn, from, back) => {
    const { core, router, wrapper: w } = await mountFrame({
      replies: {},
    })
    core!.replies.auth_cancel_login = () => {
      core!.emit('vorlix:state-change', { screen: 'login', error: null })
      return null
    }
    await emit(core!, 'flow:vpn', vpn)
    await emit(core!, 'vorlix:state-change', { screen, user: USER })
    expect(router.currentRoute.value.path).toBe(from)
    await button(w, 'Support und Diagnose öffnen').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/support')
    await button(w, 'Zurück').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe(back)
  })

  it('a failing auth_cancel_login still opens support', async () => {
    const { router, wrapper: w } = await mountFrame({ replies: { auth_cancel_login: { error: 'no login pending' } } })
    await button(w, 'Support und Diagnose öffnen').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/support')
  })
})

describe('update policy', () => {
  it('at start-up installs an available update at once and syncs the state', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    const { core, store } = await mountFrame({ replies: { 'plugin:updater|check': { data: UPDATE }, install_update: { hang: true } } })
    expect(store.updaterStartup.pending).toBe(true)
    expect(core!.commands()).not.toContain('get_state')
    await firstFrame()
    expect(core!.commands()).toEqual(expect.arrayContaining(['get_state', 'plugin:updater|check', 'install_update']))
    expect(log).toHaveBeenCalledWith('[app] update available — auto-applying')
    // an installation that succeeds ends the program, so the flag stays set meanwhile
    expect(store.updaterStartup.pending).toBe(true)
  })

  it.each([
    ['no update', { 'plugin:updater|check': { data: null } }, null],
    ['a failed check', { 'plugin:updater|check': { error: 'offline' } }, null],
    [
      'a failed installation',
      { 'plugin:updater|check': { data: UPDATE }, install_update: { error: 'service refused' } },
      ['[app] auto installUpdate failed:', 'service refused'],
    ],
  ])('at start-up with %s clears the pending flag', async (_name, replies, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(console, 'log').mockImplementation(() => {})
    const { core, store } = await mountFrame({ replies: replies as FakeShellOptions['replies'] })
    await firstFrame()
    expect(store.updaterStartup.pending).toBe(false)
    expect(core!.commands().includes('install_update')).toBe(warning !== null)
    if (warning) expect(warn).toHaveBeenCalledWith(...warning)
  })

  it.each([
    ['idle', { state: 'idle' }, true],
    ['error', { state: 'error', phase: 'download', message: 'x' }, true],
    ['checking', { state: 'checking' }, false],
    ['available', { state: 'available', version: '0.14.0', notes: '' }, false],
    ['downloading', { state: 'downloading', percent: 10, version: '0.14.0' }, false],
    ['ready', { state: 'ready', version: '0.14.0' }, false],
    ['applying', { state: 'applying' }, false],
  ])('every 30 minutes, in state %s, checks: %s — and never installs', async (_name, update, checks) => {
    const { core } = await mountFrame()
    await firstFrame()
    // from now on the release server offers an update, which a periodic check must not install
    core!.replies['plugin:updater|check'] = { data: UPDATE }
    await emit(core!, 'flow:update', update)
    core!.calls.length = 0
    await vi.advanceTimersByTimeAsync(THIRTY_MINUTES - 100)
    expect(core!.commands()).toEqual([])
    await vi.advanceTimersByTimeAsync(100)
    await settle()
    expect(core!.commands()).toEqual(checks ? ['plugin:updater|check'] : [])
    await vi.advanceTimersByTimeAsync(THIRTY_MINUTES)
    await settle()
    expect(core!.commands().filter((c) => c === 'plugin:updater|check')).toHaveLength(checks ? 2 : 0)
    expect(core!.commands()).not.toContain('install_update')
  })
})

describe('outside the shell', () => {
  it('shows its screens without window buttons, and support opens without a bridge', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { router, store, wrapper: w } = await mountFrame({ withShell: false })
    await firstFrame()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(w.find('[data-view="login"]').exists()).toBe(true)
    expect(w.find('button[aria-label="Minimieren"]').exists()).toBe(false)
    expect(w.find('button[aria-label="Schliessen"]').exists()).toBe(false)
    expect(store.updaterStartup.pending).toBe(false)
    await button(w, 'Support und Diagnose öffnen').trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/support')
    expect(w.find('[data-view="support"]').exists()).toBe(true)
  })
})

describe('UpdateBanner', () => {
  async function banner(update: unknown, version = '0.13.0', replies: FakeShellOptions['replies'] = {}) {
    const page = await bootPage({ replies })
    await emit(page.core!, 'flow:update', update)
    page.core!.calls.length = 0
    wrapper = mount(UpdateBanner, { props: { version }, global: { plugins: [page.pinia] } })
    return { ...page, w: wrapper }
  }

  it.each([
    ['idle', { state: 'idle' }, '0.13.0', ['v0.13.0'], [['Auf Updates prüfen', '']]],
    ['checking', { state: 'checking' }, '0.13.0', ['v0.13.0'], [['Auf Updates prüfen', '']]],
    ['idle without a version', { state: 'idle' }, '', [], [['Auf Updates prüfen', '']]],
    ['available', { state: 'available', version: '0.14.0', notes: '' }, '0.13.0', ['v0.14.0 verfügbar'], [['Update herunterladen', 'Update']]],
    ['downloading', { state: 'downloading', percent: 42, version: '0.14.0' }, '0.13.0', ['42%'], [['Download abbrechen', '×']]],
    ['ready', { state: 'ready', version: '0.14.0' }, '0.13.0', [], [['Update installieren', 'v0.14.0 installieren']]],
    ['applying', { state: 'applying' }, '0.13.0', ['Wird installiert — App startet neu'], []],
    ['error', { state: 'error', phase: 'check', message: '' }, '0.13.0', ['Update fehlgeschlagen'], [['Update erneut versuchen', '↻']]],
  ])('%s', async (_name, update, version, texts, buttons) => {
    const { w } = await banner(update, version)
    expect(w.findAll('span.version, span.text').map((t) => t.text())).toEqual(texts)
    expect(w.findAll('button').map((b) => [b.attributes('aria-label'), b.text()])).toEqual(buttons)
    for (const b of w.findAll('button')) expect(b.attributes('disabled')).toBeUndefined()
  })

  it('downloading shows a bar of its percentage; error shows its message as tooltip', async () => {
    const { w } = await banner({ state: 'downloading', percent: 42, version: '0.14.0' })
    expect(w.get('.progress-fill').attributes('style')).toContain('width: 42%')
    const e = await banner({ state: 'error', phase: 'apply', message: 'Dienst lehnt ab' })
    expect(e.w.get('.failed').attributes('title')).toBe('Dienst lehnt ab')
    const empty = await banner({ state: 'error', phase: 'apply', message: '' })
    expect(empty.w.get('.failed').attributes('title')).toBe('')
  })

  it('while checking the button says so, is disabled, and a second press does nothing', async () => {
    let answer!: (v: unknown) => void
    const { core, w } = await banner({ state: 'idle' }, '0.13.0', {
      'plugin:updater|check': () => new Promise((resolve) => (answer = resolve)),
    })
    const check = w.get('button')
    await check.trigger('click')
    expect(check.attributes()).toMatchObject({ title: 'Prüfe...', 'aria-label': 'Prüfe Updates', disabled: '' })
    expect(check.find('svg').classes()).toContain('turning')
    await check.trigger('click')
    expect(core!.commands()).toEqual(['plugin:updater|check'])
    answer(null)
    await settle()
    expect(check.attributes()).toMatchObject({ title: 'Auf Updates prüfen', 'aria-label': 'Auf Updates prüfen' })
    expect(check.attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['Update herunterladen', { state: 'available', version: '0.14.0', notes: '' }, [], ['[updater]', 'No pending update']],
    ['Download abbrechen', { state: 'downloading', percent: 5, version: '0.14.0' }, [], null],
    ['Update installieren', { state: 'ready', version: '0.14.0' }, ['install_update'], null],
    ['Update erneut versuchen', { state: 'error', phase: 'check', message: 'x' }, ['plugin:updater|check'], ['[updater]', 'offline']],
  ])('%s reaches the bridge, logs a failure and changes nothing by itself', async (label, update, commands, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { core, store, w } = await banner(update, '0.13.0', { 'plugin:updater|check': { error: 'offline' } })
    const before = w.html()
    await button(w, label).trigger('click')
    await settle()
    expect(core!.commands()).toEqual(commands)
    if (warning) expect(warn).toHaveBeenCalledWith(...warning)
    expect(store.update).toEqual(update)
    expect(w.html()).toBe(before)
  })
})
