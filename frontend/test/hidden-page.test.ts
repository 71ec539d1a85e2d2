// A hidden page does no work of its own: with the window in the tray its
// polls and timers rest (the shell holds its events meanwhile, and every call
// would release them), and each runs once when the page is shown again.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from '@/App.vue'
import { type FakeCore, type FakeEvent } from './fake-shell'
import { bootPage, endPage, fakePageTimers, preloadViews, settle, USER } from './helpers'

const CONNECTED = { state: 'connected', since: 1_700_000_000, server: 'Wien 1', vpnIp: '10.8.0.2', gateway: null }
const HIDDEN_FOR_MS = 120_000
// More than the shell holds for a hidden window before it lets them go.
const FILLER = 70

let wrapper: VueWrapper | undefined

beforeAll(preloadViews)
beforeEach(fakePageTimers)
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  endPage()
})

const count = (core: FakeCore, cmd: string) => core.commands().filter((c) => c === cmd).length

describe('a hidden page', () => {
  it.each<{ screen: string; path: string; reach: FakeEvent[]; openSupport?: boolean; polls: string[] }>([
    {
      screen: 'preflight, reached while hidden',
      path: '/preflight',
      reach: [['vorlix:state-change', { screen: 'preflight', user: USER, apps: [] }]],
      polls: ['preflight_run'],
    },
    {
      screen: 'dashboard, reached while hidden',
      path: '/dashboard',
      reach: [
        ['flow:vpn', CONNECTED],
        ['vorlix:state-change', { screen: 'dashboard', user: USER, apps: [] }],
      ],
      polls: ['get_stats', 'get_ping'],
    },
    { screen: 'support, opened before', path: '/support', reach: [], openSupport: true, polls: ['run_health_checks'] },
  ])('$screen: no call while hidden with more than 64 events held, each poll once when shown', async (row) => {
    const page = await bootPage({
      replies: { preflight_run: { data: null }, get_stats: { data: null }, get_ping: { data: null } },
    })
    const core = page.core!
    wrapper = mount(App, { global: { plugins: [page.pinia, page.routing] } })
    await settle()
    await vi.advanceTimersByTimeAsync(20)
    await settle()
    if (row.openSupport) {
      await wrapper.get('button[aria-label="Support und Diagnose öffnen"]').trigger('click')
      await settle()
    }

    core.hide()
    core.calls.length = 0
    for (const [event, payload] of row.reach) core.emit(event, payload)
    for (let i = 1; i <= FILLER; i++) core.emit('network:telemetry', { wanIp: null, latencyMs: i, updatedAt: i })
    await settle()
    await vi.advanceTimersByTimeAsync(HIDDEN_FOR_MS)
    await settle()
    // The 64 that the shell let go took the page to its screen; it called nothing,
    // so what came after them still waits.
    expect(page.router.currentRoute.value.path).toBe(row.path)
    expect(core.commands()).toEqual([])
    expect(core.held()).toBe(FILLER + row.reach.length - 64)

    core.show()
    await settle()
    expect(core.held()).toBe(0)
    expect(row.polls.map((cmd) => count(core, cmd))).toEqual(row.polls.map(() => 1))
    expect(page.store.network.latencyMs).toBe(FILLER)
  })

  it('the periodic update check that falls due while hidden runs once when shown', async () => {
    const page = await bootPage()
    const core = page.core!
    wrapper = mount(App, { global: { plugins: [page.pinia, page.routing] } })
    await settle()
    await vi.advanceTimersByTimeAsync(20)
    await settle()
    core.hide()
    core.calls.length = 0
    await vi.advanceTimersByTimeAsync(3 * 1_800_000)
    expect(core.commands()).toEqual([])
    core.show()
    await settle()
    expect(core.commands()).toEqual(['plugin:updater|check'])
    await vi.advanceTimersByTimeAsync(1_800_000)
    expect(count(core, 'plugin:updater|check')).toBe(2)
  })
})
