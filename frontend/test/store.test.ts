import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
import { NO_BRIDGE_ERROR } from '@/core'
import type { VpnStateName } from '@/flowStates'
import { createRouting } from '@/routing'
import { targetRoute, useVorlixStore } from '@/store'
import { removeFakeShell, type FakeCore } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const CONNECTED = { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: null }
const APP = { type: 'web', name: 'Wiki', target: 'https://wiki.example.test', group: 'webapps' }

beforeAll(preloadViews)

afterEach(() => {
  removeFakeShell()
  vi.restoreAllMocks()
})

async function announce(core: FakeCore, event: string, payload: unknown) {
  core.emit(event, payload)
  await settle()
}

describe('targetRoute', () => {
  it.each([
    [{ screen: 'dashboard', user: null }, 'connected', '/login'],
    [{ screen: 'dashboard' }, 'connected', '/login'],
    [{ screen: 'disconnecting', user: USER }, 'connected', '/disconnecting'],
    [{ screen: 'dashboard', user: USER }, 'error', '/dashboard'],
    [{ screen: 'preflight', user: USER }, 'connected', '/dashboard'],
    [{ screen: 'preflight', user: USER }, 'disconnected', '/preflight'],
    [{ screen: 'connecting', user: USER }, 'connecting', '/preflight'],
    [{ screen: 'login', user: USER }, 'disconnected', '/preflight'],
  ] satisfies [object, VpnStateName, string][])('%o with VPN %s goes to %s', (state, vpn, route) => {
    expect(targetRoute(state, vpn)).toBe(route)
  })
})

describe('screen-state announcements', () => {
  async function signedIn() {
    const page = await bootPage()
    await announce(page.core!, 'vorlix:state-change', { screen: 'preflight', user: USER, apps: [APP], error: 'Alt' })
    expect(page.router.currentRoute.value.path).toBe('/preflight')
    return page
  }

  it.each([
    ['{error: null} clears the error and stays', {}, { error: null }, { error: null }, '/preflight'],
    ['{apps: []} empties the list and stays', {}, { apps: [] }, { apps: [] }, '/preflight'],
    ['{user: null} clears the user and signs out', {}, { user: null }, { user: null, screen: 'preflight' }, '/login'],
    ['connecting maps to the preflight route', { state: 'connecting', step: 'resolving' }, { screen: 'connecting' }, { screen: 'connecting' }, '/preflight'],
    ['disconnecting has a route of its own', CONNECTED, { screen: 'disconnecting' }, { screen: 'disconnecting' }, '/disconnecting'],
    ['dashboard with a connected VPN', CONNECTED, { screen: 'dashboard', apps: [] }, { screen: 'dashboard', apps: [] }, '/dashboard'],
    [
      'sign-in and update records are ignored',
      {},
      { hasLoggedOut: true, tokenExpiresAt: 1, authPhase: 'waiting', updateProgress: { percent: 5 } },
      { screen: 'preflight', user: USER, apps: [APP], error: 'Alt' },
      '/preflight',
    ],
  ])('%s', async (_name, vpn, payload, expected, route) => {
    const { core, router, store } = await signedIn()
    if ('state' in vpn) await announce(core!, 'flow:vpn', vpn)
    await announce(core!, 'vorlix:state-change', payload)
    expect(store.state).toMatchObject(expected)
    expect(Object.keys(store.state).sort()).toEqual(['apps', 'error', 'screen', 'user'])
    expect(router.currentRoute.value.path).toBe(route)
  })

  it('merges but does not navigate while support is shown', async () => {
    const { core, router, store } = await signedIn()
    await router.push('/support')
    await announce(core!, 'vorlix:state-change', { screen: 'disconnecting', user: null })
    expect(store.state).toMatchObject({ screen: 'disconnecting', user: null })
    expect(router.currentRoute.value.path).toBe('/support')
  })

  it('flow and telemetry events replace their slice and never re-route', async () => {
    const { core, router, store } = await signedIn()
    await announce(core!, 'flow:vpn', CONNECTED)
    await announce(core!, 'network:telemetry', { wanIp: '203.0.113.9', latencyMs: 12, updatedAt: 5 })
    await announce(core!, 'flow:auth', { state: 'authenticated', email: USER.email, acr: null, expires_at: 1 })
    await announce(core!, 'flow:preflight', { state: 'ready', checks: [] })
    await announce(core!, 'flow:update', { state: 'ready', version: '0.14.0' })
    expect(router.currentRoute.value.path).toBe('/preflight')

    // whole values: nothing of the previous state survives
    await announce(core!, 'flow:vpn', { state: 'disconnecting' })
    await announce(core!, 'network:telemetry', { wanIp: null, latencyMs: null, updatedAt: 6 })
    expect(store.vpn).toEqual({ state: 'disconnecting' })
    expect(store.network).toEqual({ wanIp: null, latencyMs: null, updatedAt: 6 })

    // the next announcement that names a screen routes by the VPN state
    await announce(core!, 'flow:vpn', CONNECTED)
    await announce(core!, 'vorlix:state-change', { screen: 'preflight' })
    expect(router.currentRoute.value.path).toBe('/dashboard')
  })

  it('starts on the route the state requires, whatever the first address', async () => {
    const { router, store } = await bootPage()
    expect(store.state).toEqual({ screen: 'login', user: null, apps: [], error: null })
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('exposes its state read-only', async () => {
    const { store } = await bootPage()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    ;(store.state as { screen: string }).screen = 'dashboard'
    expect(store.state.screen).toBe('login')
    expect(warn).toHaveBeenCalled()
  })
})

describe('flow snapshot', () => {
  const SNAPSHOT = {
    auth: { state: 'authenticated', email: USER.email, acr: 2, expires_at: 99 },
    preflight: { state: 'ready', checks: [] },
    vpn: CONNECTED,
    update: { state: 'available', version: '0.14.0', notes: '' },
  }

  it('a live event that overtook the snapshot wins; the other slices are taken', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    let answer!: (v: unknown) => void
    const { core, store } = await bootPage({
      replies: { flow_snapshot: () => new Promise((resolve) => (answer = resolve)) },
    })
    const live = { state: 'authenticating', auth_url: 'https://id.example.test/auth', port: 41234 }
    await announce(core!, 'flow:auth', live)
    answer(SNAPSHOT)
    await settle()
    expect(store.auth).toEqual(live)
    expect(debug).toHaveBeenCalledWith('[vorlix] flowSnapshot ignored for auth — live event already updated')
    expect(store.vpn).toEqual(SNAPSHOT.vpn)
    expect(store.preflight).toEqual(SNAPSHOT.preflight)
    expect(store.update).toEqual(SNAPSHOT.update)
  })

  it('is requested after the six subscriptions', async () => {
    const { core } = await bootPage()
    const listens = core!.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event)
    expect(listens).toEqual(['vorlix:state-change', 'flow:auth', 'flow:vpn', 'flow:preflight', 'flow:update', 'network:telemetry'])
    const cmds = core!.commands()
    expect(cmds.indexOf('flow_snapshot')).toBeGreaterThan(cmds.lastIndexOf('plugin:event|listen'))
  })

  it('a failed snapshot changes nothing and logs nothing', async () => {
    const spies = (['debug', 'warn', 'error', 'log'] as const).map((m) => vi.spyOn(console, m))
    const { store } = await bootPage({ replies: { flow_snapshot: { error: 'boom' } } })
    expect(store.auth).toEqual({ state: 'logged_out' })
    expect(store.vpn).toEqual({ state: 'disconnected' })
    for (const spy of spies) expect(spy).not.toHaveBeenCalled()
  })
})

describe('actions', () => {
  it('concurrent syncState calls share one get_state', async () => {
    let answer!: (v: unknown) => void
    const { core, store, router } = await bootPage({
      replies: { get_state: () => new Promise((resolve) => (answer = resolve)) },
    })
    const first = store.syncState()
    const second = store.syncState()
    answer({ screen: 'preflight', user: USER, apps: [] })
    await Promise.all([first, second])
    await settle()
    expect(core!.commands().filter((c) => c === 'get_state')).toHaveLength(1)
    expect(store.state.user?.email).toBe(USER.email)
    expect(router.currentRoute.value.path).toBe('/preflight')

    // once settled, a new call asks again
    core!.replies.get_state = { data: {} }
    await store.syncState()
    expect(core!.commands().filter((c) => c === 'get_state')).toHaveLength(2)
  })

  it('a failed get_state merges nothing', async () => {
    const { store } = await bootPage({ replies: { get_state: { error: 'not ready' } } })
    await store.syncState()
    expect(store.state).toEqual({ screen: 'login', user: null, apps: [], error: null })
  })

  it.each([
    ['a failed disconnect stops the reconnect', { vpn_disconnect: { error: 'service unavailable' } }, ['vpn_disconnect'], { ok: false, error: 'service unavailable' }],
    ['a disconnect that succeeds is followed by a connect', { vpn_connect: { data: 'ok' } }, ['vpn_disconnect', 'vpn_connect'], { ok: true, data: 'ok' }],
  ])('vpnReconnect: %s', async (_name, replies, commands, result) => {
    const { core, store } = await bootPage({ replies })
    await announce(core!, 'vorlix:state-change', { error: 'Verbindung verloren' })
    core!.calls.length = 0
    await expect(store.vpnReconnect()).resolves.toEqual(result)
    expect(core!.commands()).toEqual(commands)
    expect(store.state.error).toBeNull()
  })

  it.each([
    ['beginLogin', (s: ReturnType<typeof useVorlixStore>) => s.beginLogin(' a@b.test '), 'auth_begin_login', { email: 'a@b.test' }],
    ['cancelAuthLogin', (s: ReturnType<typeof useVorlixStore>) => s.cancelAuthLogin(), 'auth_cancel_login', {}],
    ['openExternal', (s: ReturnType<typeof useVorlixStore>) => s.openExternal('https://wiki.example.test'), 'open_external', { url: 'https://wiki.example.test' }],
    ['launchRdp', (s: ReturnType<typeof useVorlixStore>) => s.launchRdp('rdp1'), 'launch_rdp', { target: 'rdp1' }],
    ['runPreflight', (s: ReturnType<typeof useVorlixStore>) => s.runPreflight(), 'preflight', {}],
  ])('%s forwards to the bridge unchanged', async (_name, call, cmd, args) => {
    const { core, store } = await bootPage()
    core!.calls.length = 0
    await call(store)
    expect(core!.calls).toEqual([{ cmd, args }])
  })
})

describe('route guard', () => {
  it.each([
    ['the dashboard without a user', null, 'disconnected', '/dashboard', '/login'],
    ['the disconnecting screen without a user', null, 'disconnected', '/disconnecting', '/login'],
    ['support without a user', null, 'disconnected', '/support', '/support'],
    ['sign-in with a user', 'preflight', 'disconnected', '/login', '/preflight'],
    ['the dashboard with the VPN down', 'preflight', 'disconnected', '/dashboard', '/preflight'],
    ['the dashboard while reconnecting', 'preflight', 'reconnecting', '/dashboard', '/dashboard'],
    // the target is the route itself: the navigation goes through instead of redirecting forever
    ['the announced dashboard while the VPN flow is in error', 'dashboard', 'error', '/dashboard', '/dashboard'],
  ])('entering %s', async (_name, screen, vpn, path, expected) => {
    const { core, router } = await bootPage()
    // announcements made on the support screen do not navigate by themselves
    if (path !== '/support') await router.push('/support')
    if (screen) core!.emit('vorlix:state-change', { screen, user: USER })
    if (vpn === 'reconnecting') core!.emit('flow:vpn', { state: 'reconnecting', attempt: 1 })
    if (vpn === 'error') core!.emit('flow:vpn', { state: 'error', message: 'Zeitüberschreitung' })
    await settle()
    const failure = await router.push(path)
    expect(failure).toBeUndefined()
    expect(router.currentRoute.value.path).toBe(expected)
  })
})

describe('without the bridge', () => {
  it('warns once, subscribes to nothing and answers failures instead of throwing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    setActivePinia(createPinia())
    const store = useVorlixStore()
    const routing = createRouting(() => store, createMemoryHistory())
    const { router } = routing
    store.setRouter(routing)
    await settle()
    expect(warn).toHaveBeenCalledTimes(1)
    expect(String(warn.mock.calls[0][0])).toContain('window.vorlix is not available')
    await expect(store.syncState()).resolves.toBeUndefined()
    await expect(store.checkUpdate()).resolves.toEqual({ ok: false, error: NO_BRIDGE_ERROR })
    await expect(store.vpnReconnect()).resolves.toEqual({ ok: false, error: NO_BRIDGE_ERROR })
    expect(router.currentRoute.value.path).toBe('/login')
  })
})
