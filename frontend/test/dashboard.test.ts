import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick, type ComponentPublicInstance } from 'vue'
import ConnectionTimer from '@/components/ConnectionTimer.vue'
import { flagDataUri, flagSvg } from '@/dashboard/flags'
import { endpointText, formatSpeed, formatTotal, latencyText, latencyTone } from '@/dashboard/format'
import VpnStatusView from '@/components/VpnStatusView.vue'
import DashboardView from '@/views/DashboardView.vue'
import { removeFakeShell, type FakeCore, type FakeShellOptions } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const SINCE = 1_700_000_000
const CONNECTED = { state: 'connected', since: SINCE, server: 'wien-1.vpn.example.test:1194', vpnIp: '10.8.0.2', gateway: '10.8.0.1' }
const APPS = [
  { type: 'web', name: 'Wiki', target: 'https://wiki.example.test/', group: 'webapps' },
  { type: 'rdp', name: 'Buchhaltung', target: '10.20.0.10', group: 'rdpservers' },
  { type: 'ssh', name: 'Build-Host', target: '10.20.0.11', group: 'sshservers' },
  { type: 'web', name: 'Nextcloud', target: 'https://cloud.example.test/', group: 'webapps' },
]

let wrapper: VueWrapper | undefined

// The engine's page visibility, as when the window goes to the tray and back.
function setVisibility(state: 'hidden' | 'visible'): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' })
  document.dispatchEvent(new Event('visibilitychange'))
}

beforeAll(preloadViews)
beforeEach(() => {
  vi.useFakeTimers({ now: (SINCE + 3_725) * 1000 })
})
afterEach(() => {
  setVisibility('visible')
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('formatting', () => {
  it.each([
    [0, '0 B/s'],
    [1023.4, '1023 B/s'],
    [1024, '1 KB/s'],
    [1_048_575, '1024 KB/s'],
    [1_572_864, '1.5 MB/s'],
  ])('rate %f reads %s', (rate, text) => expect(formatSpeed(rate)).toBe(text))

  it.each([
    [1023, '1023 B gesamt'],
    [1536, '1.5 KB gesamt'],
    [1_572_864, '1.5 MB gesamt'],
    [5_368_709_120, '5.00 GB gesamt'],
  ])('total %i reads %s', (bytes, text) => expect(formatTotal(bytes)).toBe(text))

  it.each([
    [49, 'good', '49 ms'],
    [50, 'warn', '50 ms'],
    [99, 'warn', '99 ms'],
    [100, 'bad', '100 ms'],
    [null, 'muted', '—'],
  ])('latency %s is %s and reads %s', (ms, tone, text) => {
    expect(latencyTone(ms)).toBe(tone)
    expect(latencyText(ms)).toBe(text)
  })

  it.each([
    ['wien-1.example.test:1194', 'wien-1.example.test'],
    ['[fd00::1]:443', '[fd00::1]'],
    ['host:port', 'host:port'],
    ['host:12a', 'host:12a'],
    ['host:', 'host:'],
    ['Wien 1', 'Wien 1'],
    ['', '—'],
    [null, '—'],
  ])('endpoint %s reads %s', (server, text) => expect(endpointText(server)).toBe(text))

  it.each([
    ['AT', 'viewBox="0 0 9 6"'],
    ['DE', 'fill="#FFCE00"'],
    ['CH', 'M13 6h6v7h7v6h-7v7h-6v-7H6v-6h7z'],
    ['US', 'viewBox="0 0 7410 3900"'],
  ])('the %s flag is a base64 vector image', (code, part) => {
    const uri = flagDataUri(code)
    expect(uri.startsWith('data:image/svg+xml;base64,')).toBe(true)
    const svg = atob(uri.slice('data:image/svg+xml;base64,'.length))
    expect(svg).toBe(flagSvg(code))
    expect(svg).toContain(part)
  })

  it.each(['at', 'FR', '', 'toString'])('country %j has no flag', (code) => expect(flagDataUri(code)).toBe(''))

  it('the timer rests while the page is hidden and is right again at once when shown', async () => {
    const since = Date.now() - 5_000
    const w = mount(ConnectionTimer, { props: { since } })
    await nextTick()
    setVisibility('hidden')
    const before = vi.getTimerCount()
    await vi.advanceTimersByTimeAsync(3_600_000)
    expect(vi.getTimerCount()).toBeLessThan(before)
    setVisibility('visible')
    await nextTick()
    expect(w.get('.timer-value').text()).toBe('01:00:05')
    await vi.advanceTimersByTimeAsync(1_000)
    expect(w.get('.timer-value').text()).toBe('01:00:06')
    w.unmount()
  })

  it('the timer does not cap the hours and counts once a second', async () => {
    const since = Date.now() - 100 * 3600 * 1000
    const w = mount(ConnectionTimer, { props: { since } })
    expect(w.get('.timer-value').text()).toBe('100:00:00')
    expect(w.get('.timer-label').text()).toBe('Verbunden seit')
    await vi.advanceTimersByTimeAsync(61_000)
    expect(w.get('.timer-value').text()).toBe('100:01:01')
    await w.setProps({ since: null })
    expect(w.find('.connection-timer').exists()).toBe(false)
    w.unmount()
  })
})

async function mountDashboard(options: FakeShellOptions & { vpn?: unknown; apps?: unknown[]; telemetry?: unknown } = {}) {
  const page = await bootPage(options)
  const core = page.core!
  core.emit('flow:vpn', options.vpn ?? CONNECTED)
  if (options.telemetry) core.emit('network:telemetry', options.telemetry)
  core.emit('vorlix:state-change', { screen: 'dashboard', user: USER, apps: options.apps ?? APPS })
  await settle()
  core.calls.length = 0
  wrapper = mount(DashboardView, { global: { plugins: [page.pinia, page.routing] } })
  await settle()
  return { ...page, core, w: wrapper }
}

const count = (core: FakeCore, cmd: string) => core.commands().filter((c) => c === cmd).length

describe('DashboardView', () => {
  it('shows the hero with its fixed texts, endpoint, addresses, flag and badges', async () => {
    const { w } = await mountDashboard({
      replies: { get_stats: { data: null }, get_ping: { data: { latencyMs: 42 } } },
      telemetry: { wanIp: '203.0.113.7', latencyMs: null, updatedAt: 1 },
    })
    expect(w.get('.timer-value').text()).toBe('01:02:05')
    expect(w.get('.hero-title').text()).toBe('VPN-Tunnel steht')
    expect(w.get('.endpoint').text()).toBe('wien-1.vpn.example.test')
    expect(w.get('.latency-pill').text()).toBe('42 ms')
    expect(w.get('.latency-pill').classes()).toContain('latency-good')
    expect(w.findAll('.badge').map((b) => b.text())).toEqual(['', 'TLS 1.3', 'AES-256-GCM', 'mTLS', 'ECDSA P-384'])
    const flag = w.get('.badge.location img')
    expect(flag.attributes('alt')).toBe('Wien')
    expect(flag.attributes('src')).toBe(flagDataUri('AT'))
    expect(w.findAll('.address').map((a) => a.text())).toEqual(['WAN203.0.113.7', 'VPN IP10.8.0.2', 'GW10.8.0.1'])
    expect(w.find('button[aria-label="VPN neu verbinden"]').exists()).toBe(true)
    expect(w.find('button[aria-label="VPN trennen"]').exists()).toBe(true)
    expect(w.findAll('.app-card').map((c) => [c.element.tagName, c.get('.app-sub').text(), c.attributes('data-icon')])).toEqual([
      ['BUTTON', 'Web App', 'globe'],
      ['BUTTON', 'Remote Desktop', 'monitor'],
      ['DIV', 'Aktiv', 'terminal'],
      ['BUTTON', 'Web App', 'cloud'],
    ])
  })

  it('with no applications shows the placeholder; a lower-case country no flag', async () => {
    const { w } = await mountDashboard({
      apps: [],
      replies: {
        get_brand: { data: { keycloak: {}, vpn: {}, api: {}, server: { location: { city: '', country: 'at' } } } },
      },
    })
    expect(w.get('.apps-empty').text()).toBe('Freigegebene Anwendungen erscheinen hier.')
    expect(w.find('.badge.location img').exists()).toBe(false)
    expect(w.get('.badge.location').text()).toBe('')
  })

  it('turns counters into rates: the first sample 0 B/s, a lower counter 0 B/s', async () => {
    const samples = [
      { bytesIn: 1_000, bytesOut: 500 },
      { bytesIn: 1_000 + 2 * 1_572_864, bytesOut: 500 + 2 * 1024 },
      { bytesIn: 10, bytesOut: 10 },
    ]
    let i = 0
    const { w } = await mountDashboard({
      replies: {
        get_stats: () => ({ ...samples[Math.min(i++, samples.length - 1)], packetsIn: 0, packetsOut: 0, lastPacketReceived: 0 }),
        get_ping: { data: null },
      },
    })
    const metrics = () => w.findAll('.metric').map((m) => [m.get('.metric-value').text(), m.get('.metric-total').text()])
    expect(metrics()).toEqual([
      ['0 B/s', '1000 B gesamt'],
      ['0 B/s', '500 B gesamt'],
    ])
    await vi.advanceTimersByTimeAsync(2_000)
    expect(metrics()).toEqual([
      ['1.5 MB/s', '3.0 MB gesamt'],
      ['1 KB/s', '2.5 KB gesamt'],
    ])
    await vi.advanceTimersByTimeAsync(2_000)
    expect(metrics()).toEqual([
      ['0 B/s', '10 B gesamt'],
      ['0 B/s', '10 B gesamt'],
    ])
    expect(w.get('.latency-pill').text()).toBe('—')
    expect(w.get('.latency-pill').classes()).toContain('latency-muted')
  })

  it('asks for stats every 2 s and for the latency every 5 s, each from the end of its run', async () => {
    let endStats: (() => void) | null = null
    const { core } = await mountDashboard({
      replies: {
        get_stats: () => new Promise((r) => (endStats = () => r(null))),
        get_ping: { data: { latencyMs: 20 } },
      },
    })
    expect([count(core, 'get_stats'), count(core, 'get_ping')]).toEqual([1, 1])
    await vi.advanceTimersByTimeAsync(4_000)
    expect(count(core, 'get_stats')).toBe(1)
    endStats!()
    await vi.advanceTimersByTimeAsync(1_900)
    expect(count(core, 'get_stats')).toBe(1)
    expect(count(core, 'get_ping')).toBe(2)
    await vi.advanceTimersByTimeAsync(200)
    expect(count(core, 'get_stats')).toBe(2)
  })

  it('telemetry fills a missing latency until the next poll answers', async () => {
    let latency: number | null = null
    const { core, w } = await mountDashboard({
      replies: { get_stats: { data: null }, get_ping: () => (latency === null ? null : { latencyMs: latency }) },
    })
    expect(w.get('.latency-pill').text()).toBe('—')
    core.emit('network:telemetry', { wanIp: null, latencyMs: 77, updatedAt: 2 })
    await settle()
    expect(w.get('.latency-pill').text()).toBe('77 ms')
    expect(w.get('.latency-pill').classes()).toContain('latency-warn')
    latency = 130
    await vi.advanceTimersByTimeAsync(5_000)
    expect(w.get('.latency-pill').text()).toBe('130 ms')
    core.emit('network:telemetry', { wanIp: null, latencyMs: 12, updatedAt: 3 })
    await settle()
    expect(w.get('.latency-pill').text()).toBe('130 ms')
  })

  // The dashboard mounted on the page's store and router, with a count of the
  // renders of the screen and of its hero from here on.
  async function mountCountingRenders(
    page: Awaited<ReturnType<typeof bootPage>>,
  ): Promise<{ view: VueWrapper; renders: () => number }> {
    let renders = 0
    const counted: unknown[] = [DashboardView, VpnStatusView]
    const view = mount(DashboardView, {
      global: {
        plugins: [page.pinia, page.routing],
        mixins: [
          {
            updated(this: ComponentPublicInstance) {
              if (counted.includes(this.$.type)) renders++
            },
          },
        ],
      },
    })
    wrapper = view
    await settle()
    renders = 0
    return { view, renders: () => renders }
  }

  it('a sample published again with only its time changed does not render the dashboard again', async () => {
    const page = await bootPage({ replies: { get_stats: { data: null }, get_ping: { data: null } } })
    const core = page.core!
    core.emit('flow:vpn', CONNECTED)
    core.emit('network:telemetry', { wanIp: '198.51.100.7', latencyMs: 20, updatedAt: 1 })
    core.emit('vorlix:state-change', { screen: 'dashboard', user: USER, apps: APPS })
    await settle()
    const { view, renders } = await mountCountingRenders(page)
    core.emit('network:telemetry', { wanIp: '198.51.100.7', latencyMs: 20, updatedAt: 61 })
    core.emit('network:telemetry', { wanIp: '198.51.100.7', latencyMs: 20, updatedAt: 121 })
    await settle()
    expect(page.store.network).toEqual({ wanIp: '198.51.100.7', latencyMs: 20, updatedAt: 121 })
    expect(renders()).toBe(0)
    core.emit('network:telemetry', { wanIp: '203.0.113.9', latencyMs: 20, updatedAt: 181 })
    await settle()
    expect(renders()).toBeGreaterThan(0)
    expect(view.text()).toContain('203.0.113.9')
  })

  it('the same user and apps announced again (a token refresh) do not render the dashboard again', async () => {
    const page = await bootPage({ replies: { get_stats: { data: null }, get_ping: { data: null } } })
    const core = page.core!
    core.emit('flow:vpn', CONNECTED)
    core.emit('vorlix:state-change', { screen: 'dashboard', user: USER, apps: APPS })
    await settle()
    const { view, renders } = await mountCountingRenders(page)
    core.emit('vorlix:state-change', { user: structuredClone(USER), apps: structuredClone(APPS), tokenExpiresAt: 1 })
    await settle()
    expect(renders()).toBe(0)
    core.emit('vorlix:state-change', { apps: APPS.slice(1) })
    await settle()
    expect(renders()).toBeGreaterThan(0)
    expect(view.findAll('.app-card')).toHaveLength(APPS.length - 1)
    expect(page.router.currentRoute.value.path).toBe('/dashboard')
  })

  it('opens a web app and an RDP target; failures show the prefixed text; an SSH card does nothing', async () => {
    const { core, store, w } = await mountDashboard({
      replies: {
        get_stats: { data: null },
        get_ping: { data: null },
        open_external: { error: 'Host not allowed' },
        launch_rdp: { data: null },
      },
    })
    const cards = w.findAll('.app-card')
    core.calls.length = 0
    await cards[0].trigger('click')
    await settle()
    expect(core.calls).toEqual([{ cmd: 'open_external', args: { url: 'https://wiki.example.test/' } }])
    expect(w.get('[role="alert"]').text()).toBe('Web-App konnte nicht geöffnet werden: Host not allowed')

    await cards[2].trigger('click')
    await settle()
    expect(core.calls).toHaveLength(1)
    expect(store.state.error).toBe('Web-App konnte nicht geöffnet werden: Host not allowed')

    await cards[1].trigger('click')
    await settle()
    expect(core.calls[1]).toEqual({ cmd: 'launch_rdp', args: { target: '10.20.0.10' } })
    expect(w.find('[role="alert"]').exists()).toBe(false)

    core.replies.launch_rdp = { error: 'RDP target not authorized' }
    await cards[1].trigger('click')
    await settle()
    expect(w.get('[role="alert"]').text()).toBe('RDP konnte nicht gestartet werden: RDP target not authorized')
  })

  it('shows application names and core texts as text', async () => {
    const { core, w } = await mountDashboard({
      apps: [{ type: 'web', name: '<img src=x onerror=alert(1)>', target: 'https://a.example.test/', group: 'g' }],
      replies: { get_stats: { data: null }, get_ping: { data: null } },
    })
    expect(w.get('.app-name').text()).toBe('<img src=x onerror=alert(1)>')
    expect(w.find('.app-card img').exists()).toBe(false)
    core.emit('vorlix:state-change', { error: '<i>x</i>' })
    await settle()
    expect(w.find('[role="alert"] i').exists()).toBe(false)
  })

  it('while disconnecting both buttons are disabled and only the disconnect one spins', async () => {
    const { core, w } = await mountDashboard({
      replies: { get_stats: { data: null }, get_ping: { data: null }, vpn_disconnect: { hang: true } },
    })
    await w.get('button[aria-label="VPN trennen"]').trigger('click')
    await settle()
    expect(core.commands()).toContain('vpn_disconnect')
    const reconnect = w.get('button[aria-label="VPN neu verbinden"]')
    const disconnect = w.get('button[aria-label="VPN trennen"]')
    expect([reconnect.attributes('disabled'), disconnect.attributes('disabled')]).toEqual(['', ''])
    expect([w.find('.reconnect .spinner').exists(), w.find('.disconnect .spinner').exists()]).toEqual([false, true])
  })

  it('while the page is hidden neither poll runs; shown again both run at once and the rate spans the pause', async () => {
    let bytesIn = 0
    const { core, w } = await mountDashboard({
      replies: { get_stats: () => ({ bytesIn, bytesOut: 0 }), get_ping: { data: { latencyMs: 20 } } },
    })
    const download = () => [w.findAll('.metric-value')[0].text(), w.findAll('.metric-total')[0].text()]
    expect(core.commands()).toEqual(['get_stats', 'get_ping'])
    setVisibility('hidden')
    core.calls.length = 0
    bytesIn = 60 * 2048
    await vi.advanceTimersByTimeAsync(60_000)
    expect(core.commands()).toEqual([])
    setVisibility('visible')
    await settle()
    expect(core.commands()).toEqual(['get_stats', 'get_ping'])
    expect(download()).toEqual(['2 KB/s', '120.0 KB gesamt'])
    await vi.advanceTimersByTimeAsync(2_000)
    expect(count(core, 'get_stats')).toBe(2)
    // A new connection made while hidden starts nothing until the page is shown.
    setVisibility('hidden')
    core.emit('flow:vpn', { state: 'disconnected' })
    await settle()
    core.emit('flow:vpn', CONNECTED)
    await settle()
    core.calls.length = 0
    await vi.advanceTimersByTimeAsync(10_000)
    expect(core.commands()).toEqual([])
    setVisibility('visible')
    await settle()
    expect(core.commands()).toEqual(['get_stats', 'get_ping'])
  })

  it('not connected shows "Getrennt" and stops polling; connected again starts from zero', async () => {
    const { core, w } = await mountDashboard({
      replies: { get_stats: { data: { bytesIn: 4096, bytesOut: 0 } }, get_ping: { data: { latencyMs: 30 } } },
    })
    expect(w.findAll('.metric-total')[0].text()).toBe('4.0 KB gesamt')
    core.emit('flow:vpn', { state: 'reconnecting', attempt: 1 })
    await settle()
    expect(w.get('.connection-status-card .label').text()).toBe('Getrennt')
    expect(w.find('.hero').exists()).toBe(false)
    core.calls.length = 0
    await vi.advanceTimersByTimeAsync(10_000)
    expect(core.commands()).toEqual([])
    core.replies.get_stats = { hang: true }
    core.emit('flow:vpn', CONNECTED)
    await settle()
    expect(w.findAll('.metric-total')[0].text()).toBe('0 B gesamt')
    expect(core.commands()).toEqual(['get_stats', 'get_ping'])
  })

  it('the hero on its own: the slice leaving connected stops both polls and resets, connected again starts from zero', async () => {
    const page = await bootPage({
      replies: { get_stats: { data: { bytesIn: 4096, bytesOut: 2048 } }, get_ping: { data: { latencyMs: 30 } } },
    })
    const core = page.core!
    core.emit('flow:vpn', CONNECTED)
    await settle()
    const hero = mount(VpnStatusView, {
      props: { disconnecting: false, reconnecting: false },
      global: { plugins: [page.pinia, page.routing] },
    })
    wrapper = hero
    await settle()
    const shown = () => [hero.findAll('.metric-total')[0].text(), hero.get('.latency-pill').text(), hero.get('.endpoint').text()]
    expect(shown()).toEqual(['4.0 KB gesamt', '30 ms', 'wien-1.vpn.example.test'])

    core.calls.length = 0
    core.emit('flow:vpn', { state: 'reconnecting', attempt: 1 })
    await settle()
    expect(shown()).toEqual(['0 B gesamt', '—', '—'])
    await vi.advanceTimersByTimeAsync(12_000)
    expect(core.commands()).toEqual([])

    core.replies.get_stats = { data: { bytesIn: 100, bytesOut: 0 } }
    core.emit('flow:vpn', CONNECTED)
    await settle()
    expect(core.commands()).toEqual(['get_stats', 'get_ping'])
    expect(shown()).toEqual(['100 B gesamt', '30 ms', 'wien-1.vpn.example.test'])
  })

  it('reconnect clears the error, disconnects and then connects', async () => {
    const { core, store, w } = await mountDashboard({
      replies: { get_stats: { data: null }, get_ping: { data: null }, vpn_disconnect: { data: null }, vpn_connect: { data: null } },
    })
    store.setError('Alt')
    core.calls.length = 0
    await w.get('button[aria-label="VPN neu verbinden"]').trigger('click')
    await settle()
    expect(core.commands()).toEqual(['vpn_disconnect', 'vpn_connect'])
    expect(store.state.error).toBeNull()
  })
})
