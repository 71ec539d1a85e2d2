import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, RouterView, type RouteRecordRaw } from 'vue-router'
import { initBridge } from '@/bridge'
import { createRouting, routes } from '@/routing'
import { useVorlixStore } from '@/store'
import { installFakeShell, removeFakeShell } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const CONNECTED = { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: null }
const AUTHENTICATED = { state: 'authenticated', email: USER.email, acr: null, expires_at: 1_900_000_000_000 }
const LOGOUT_EVENTS: [string, unknown][] = [
  ['vorlix:state-change', { screen: 'login', user: null, apps: [], error: null }],
  ['flow:auth', { state: 'logged_out' }],
]

let wrapper: VueWrapper | undefined
beforeAll(preloadViews)
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  localStorage.clear()
  sessionStorage.clear()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

/** Runs the promise callbacks queued so far, without letting any timer or other task run. */
async function microtasks(): Promise<void> {
  for (let i = 0; i < 100; i++) await Promise.resolve()
}

async function until(check: () => boolean, what: string, limitMs = 5_000): Promise<void> {
  const end = Date.now() + limitMs
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 10))
  }
}

describe('logging out', () => {
  async function signedIn(path: string) {
    localStorage.setItem('zarn-last-email', USER.email)
    localStorage.setItem('zarn-remember-me', 'true')
    const page = await bootPage({ replyInTask: true, replies: { logout: { data: null, events: LOGOUT_EVENTS } } })
    const core = page.core!
    core.emit('flow:auth', AUTHENTICATED)
    core.emit('flow:vpn', CONNECTED)
    core.emit('vorlix:state-change', { screen: 'dashboard', user: USER, apps: [] })
    await settle()
    if (path !== '/dashboard') await page.router.replace(path)
    wrapper = mount(RouterView, { global: { plugins: [page.pinia, page.routing] } })
    await settle()
    expect(page.router.currentRoute.value.path).toBe(path)
    core.calls.length = 0
    return { ...page, core, w: wrapper }
  }

  it('creates the sign-in screen in the task of the announcement, so the sign-out that follows holds', async () => {
    const { core, router, store, w } = await signedIn('/dashboard')
    core.emit('vorlix:state-change', LOGOUT_EVENTS[0][1])
    await microtasks()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(w.find('[data-view="login"]').exists()).toBe(true)
    core.emit('flow:auth', { state: 'logged_out' })
    await settle()
    await until(() => w.find('.signed-out').exists(), '"Sitzung beendet"')
    expect(w.get('.signed-out').text()).toBe('Sitzung beendet')
    // the mount sequence has passed its first wait
    await new Promise((r) => setTimeout(r, 1_100))
    expect(core.commands()).not.toContain('auth_begin_login')
    expect(store.auth.state).toBe('logged_out')
  })

  it('a logout started on the support screen leaves the mark for the sign-in screen', async () => {
    const { core, router, store, w } = await signedIn('/support')
    await store.logout()
    await until(() => store.auth.state === 'logged_out', 'logged_out')
    expect(router.currentRoute.value.path).toBe('/support')
    expect(sessionStorage.getItem('zarn-has-logged-out')).toBe('true')
    await router.replace('/login')
    await until(() => w.find('.signed-out').exists(), '"Sitzung beendet"')
    await new Promise((r) => setTimeout(r, 1_100))
    expect(core.commands()).not.toContain('auth_begin_login')
    expect((w.get('#login-email').element as HTMLInputElement).value).toBe(USER.email)
  })

  it.each([
    ['authenticated', true],
    ['refreshing', true],
    ['authenticating', false],
    ['error', false],
  ])('the store marks a change from %s to logged_out: %s', async (from, marked) => {
    const { core } = await bootPage()
    core!.emit('flow:auth', { state: from, email: USER.email, acr: null, auth_url: 'https://x/', message: 'x' })
    core!.emit('flow:auth', { state: 'logged_out' })
    expect(sessionStorage.getItem('zarn-has-logged-out')).toBe(marked ? 'true' : null)
  })
})

describe('an announcement while a screen module still loads', () => {
  it('re-routes against the pending navigation, not the route still shown', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const Dashboard = defineComponent({ render: () => h('section', { 'data-view': 'dashboard' }) })
    const table = routes.map((r: RouteRecordRaw) =>
      r.path === '/dashboard' ? ({ ...r, component: () => gate.then(() => Dashboard) } as RouteRecordRaw) : r,
    )
    const core = installFakeShell()
    window.vorlix = await initBridge()
    const pinia = createPinia()
    setActivePinia(pinia)
    const store = useVorlixStore()
    const routing = createRouting(() => store, createMemoryHistory(), table)
    const { router } = routing
    store.setRouter(routing)
    wrapper = mount(RouterView, { global: { plugins: [pinia, routing] } })
    // the sign-in screen syncs the state at the first frame
    await new Promise((r) => requestAnimationFrame(r))
    await settle()

    core.emit('vorlix:state-change', { screen: 'preflight', user: USER, apps: [] })
    await settle()
    expect(router.currentRoute.value.path).toBe('/preflight')

    core.emit('flow:vpn', CONNECTED)
    core.emit('vorlix:state-change', { screen: 'dashboard' })
    await settle()
    // the dashboard's module has not arrived: the route shown is still /preflight
    expect(router.currentRoute.value.path).toBe('/preflight')
    core.emit('flow:vpn', { state: 'disconnected' })
    core.emit('vorlix:state-change', { screen: 'preflight' })
    await settle()
    release()
    await settle()
    expect(router.currentRoute.value.path).toBe('/preflight')
    expect(wrapper.find('[data-view="preflight"]').exists()).toBe(true)

    // and a later announcement of the dashboard still gets there
    core.emit('flow:vpn', CONNECTED)
    core.emit('vorlix:state-change', { screen: 'dashboard' })
    await settle()
    expect(router.currentRoute.value.path).toBe('/dashboard')
  })
})

describe('the scripted shell', () => {
  it('delivers the events of a reply one per task, then the reply', async () => {
    const core = installFakeShell({ replies: { logout: { data: null, events: LOGOUT_EVENTS } } })
    const seen: string[] = []
    const shell = window.__ZARN_SHELL__!
    await shell.listen('vorlix:state-change', () => seen.push('state-change'))
    await shell.listen('flow:auth', () => {
      seen.push('flow:auth')
      void Promise.resolve().then(() => seen.push('microtask after flow:auth'))
    })
    const reply = shell.invoke('logout', {}).then(() => seen.push('reply'))
    // a microtask queued in the first event's task runs before the second event
    await shell.listen('vorlix:state-change', () => void Promise.resolve().then(() => seen.push('microtask')))
    await reply
    expect(seen).toEqual(['state-change', 'microtask', 'flow:auth', 'microtask after flow:auth', 'reply'])
    expect(core.commands()).toContain('logout')
  })

  it('answers unfinished commands as the core does, unless scripted', async () => {
    installFakeShell({ unfinished: true, replies: { get_stats: { data: { bytesIn: 1 } } } })
    const shell = window.__ZARN_SHELL__!
    await expect(shell.invoke('vpn_connect', {})).rejects.toBe('command vpn_connect is not available yet')
    await expect(shell.invoke('get_stats', {})).resolves.toEqual({ bytesIn: 1 })
    await expect(shell.invoke('get_state', {})).resolves.toMatchObject({ screen: 'login' })
  })
})

describe('removing a listener', () => {
  it('a refused unlisten is logged, not left as an unhandled rejection', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const core = installFakeShell({ replies: { 'plugin:event|unlisten': { error: 'Command plugin:event|unlisten not allowed by ACL' } } })
    const bridge = await initBridge()
    const unhandled: unknown[] = []
    const onUnhandled = (e: PromiseRejectionEvent) => unhandled.push(e.reason)
    window.addEventListener('unhandledrejection', onUnhandled)
    try {
      const early = bridge.onFlowVpn(() => {})
      early()
      const late = bridge.onFlowAuth(() => {})
      await settle()
      late()
      await settle()
      expect(core.commands().filter((c) => c === 'plugin:event|unlisten')).toHaveLength(2)
      expect(warn).toHaveBeenCalledWith('[bridge] flow:vpn unlisten failed:', 'Command plugin:event|unlisten not allowed by ACL')
      expect(warn).toHaveBeenCalledWith('[bridge] flow:auth unlisten failed:', 'Command plugin:event|unlisten not allowed by ACL')
      expect(unhandled).toEqual([])
    } finally {
      window.removeEventListener('unhandledrejection', onUnhandled)
    }
  })

  it('a refused unlisten after a download does not fail the download', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    installFakeShell({
      replies: {
        'plugin:updater|check': { data: { rid: 1, currentVersion: '0.13.0', version: '0.14.0', date: null, body: null, rawJson: {} } },
        'plugin:updater|download': { data: null },
        'plugin:event|unlisten': { error: 'refused' },
      },
    })
    const bridge = await initBridge()
    expect((await bridge.checkUpdate()).ok).toBe(true)
    expect(await bridge.downloadUpdate()).toEqual({ ok: true, data: 'downloaded' })
    expect(warn).toHaveBeenCalledWith('[updater] unlisten failed:', 'refused')
  })
})
