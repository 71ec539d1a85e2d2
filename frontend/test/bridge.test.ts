import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { initBridge, securitySnapshot, type VorlixBridge } from '@/bridge'
import { installFakeShell, removeFakeShell, type FakeCore } from './fake-shell'

const UPDATE = {
  rid: 7,
  currentVersion: '0.13.0',
  version: '0.14.0',
  date: '2025-03-01T10:00:00Z',
  body: 'Fehlerbehebungen',
  rawJson: {},
}

let core: FakeCore
let bridge: VorlixBridge

beforeEach(async () => {
  core = installFakeShell()
  bridge = await initBridge()
  core.calls.length = 0
})

afterEach(() => {
  removeFakeShell()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('boot', () => {
  it('reads brand data and then the version, one after the other', async () => {
    core = installFakeShell()
    const b = await initBridge()
    expect(core.commands()).toEqual(['get_brand', 'get_version'])
    expect(b.appVersion).toBe('0.13.0')
    expect(b.brandData?.keycloak.realm).toBe('zarn')
  })

  it.each([
    ['get_brand', 'get_brand failed:', (b: VorlixBridge) => expect(b.brandData).toBeNull()],
    ['get_version', 'get_version failed:', (b: VorlixBridge) => expect(b.appVersion).toBe('')],
  ])('a failing %s only warns and leaves the value absent', async (cmd, warning, check) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    core = installFakeShell({ replies: { [cmd]: { error: 'boom' } } })
    const b = await initBridge()
    check(b)
    expect(warn).toHaveBeenCalledWith(`[bridge] ${warning}`, 'boom')
    expect(core.commands()).toEqual(['get_brand', 'get_version'])
  })

  it('keeps brand data and version read-only', () => {
    expect(() => {
      ;(bridge as unknown as { appVersion: string }).appVersion = '9'
    }).toThrow()
    expect(bridge.appVersion).toBe('0.13.0')
  })
})

describe('command methods', () => {
  const cases: [string, (b: VorlixBridge) => Promise<unknown>, string, Record<string, unknown>][] = [
    ['flowSnapshot', (b) => b.flowSnapshot(), 'flow_snapshot', {}],
    ['getState', (b) => b.getState(), 'get_state', {}],
    ['authBeginLogin with blanks', (b) => b.authBeginLogin('  anna@example.test \t'), 'auth_begin_login', { email: 'anna@example.test' }],
    ['authBeginLogin with blanks only', (b) => b.authBeginLogin('   '), 'auth_begin_login', {}],
    ['authBeginLogin with empty text', (b) => b.authBeginLogin(''), 'auth_begin_login', {}],
    ['authBeginLogin without value', (b) => b.authBeginLogin(), 'auth_begin_login', {}],
    ['authCancelLogin', (b) => b.authCancelLogin(), 'auth_cancel_login', {}],
    ['logout', (b) => b.logout(), 'logout', {}],
    ['preflightRun', (b) => b.preflightRun(), 'preflight_run', {}],
    ['getPreflight', (b) => b.getPreflight(), 'preflight', {}],
    ['vpnConnect', (b) => b.vpnConnect(), 'vpn_connect', {}],
    ['vpnDisconnect', (b) => b.vpnDisconnect(), 'vpn_disconnect', {}],
    ['getStats', (b) => b.getStats(), 'get_stats', {}],
    ['getPing', (b) => b.getPing(), 'get_ping', {}],
    ['openExternal', (b) => b.openExternal('https://wiki.example.test/'), 'open_external', { url: 'https://wiki.example.test/' }],
    ['launchRdp', (b) => b.launchRdp('rdp1.example.test'), 'launch_rdp', { target: 'rdp1.example.test' }],
    ['getAppInfo', (b) => b.getAppInfo(), 'get_app_info', {}],
    ['getClientInfo', (b) => b.getClientInfo(), 'get_client_info', {}],
    ['getAuthDiag', (b) => b.getAuthDiag(), 'get_auth_diag', {}],
    ['getVpnDiag', (b) => b.getVpnDiag(), 'get_vpn_diag', {}],
    ['getLogPaths', (b) => b.getLogPaths(), 'get_log_paths', {}],
    ['openLogPath', (b) => b.openLogPath('appLog'), 'open_log_path', { kind: 'appLog' }],
    ['openEventViewer', (b) => b.openEventViewer(), 'open_event_viewer', {}],
    ['readServiceEvents without count', (b) => b.readServiceEvents(), 'read_service_events', { maxCount: 50 }],
    ['readServiceEvents with null', (b) => b.readServiceEvents(null), 'read_service_events', { maxCount: 50 }],
    ['readServiceEvents with 80', (b) => b.readServiceEvents(80), 'read_service_events', { maxCount: 80 }],
    ['readServiceEvents with 0', (b) => b.readServiceEvents(0), 'read_service_events', { maxCount: 0 }],
    [
      'runHealthChecks',
      (b) => b.runHealthChecks([['IdP', 'https://id.example.test/'], ['API', 'https://vpn.example.test/health']]),
      'run_health_checks',
      { targets: [['IdP', 'https://id.example.test/'], ['API', 'https://vpn.example.test/health']] },
    ],
    [
      'createDiagnosticsBundle',
      (b) => b.createDiagnosticsBundle([{ label: 'API', url: 'https://x.test', ok: true, statusCode: 200, latencyMs: 3, error: null }]),
      'create_diagnostics_bundle',
      { healthResults: [{ label: 'API', url: 'https://x.test', ok: true, statusCode: 200, latencyMs: 3, error: null }] },
    ],
    ['installUpdate', (b) => b.installUpdate(), 'install_update', {}],
    ['securitySnapshot (module export)', () => securitySnapshot(), 'security_snapshot', {}],
  ]

  it.each(cases)('%s sends its argument object exactly', async (_name, call, cmd, args) => {
    await call(bridge)
    expect(core.calls).toEqual([{ cmd, args }])
  })

  it('is not a member for securitySnapshot, nor a pkce subscription', () => {
    expect('securitySnapshot' in bridge).toBe(false)
    expect(Object.keys(bridge).filter((k) => /pkce/i.test(k))).toEqual([])
  })

  it.each([
    ['a result', { data: { screen: 'login' } }, { ok: true, data: { screen: 'login' } }],
    ['nothing', { data: null }, { ok: true, data: null }],
    ['a refusal, text unchanged', { error: 'Command plugin:window|maximize not allowed by ACL' }, { ok: false, error: 'Command plugin:window|maximize not allowed by ACL' }],
    ['a thrown TypeError', () => { throw new TypeError('bad input') }, { ok: false, error: 'TypeError: bad input' }],
    ['a rejected Error', () => Promise.reject(new Error('gone')), { ok: false, error: 'Error: gone' }],
  ] as const)('turns %s into a BridgeResult', async (_name, reply, expected) => {
    core.replies.get_state = reply as never
    await expect(bridge.getState()).resolves.toEqual(expected)
  })

  it.each([
    ['login', (b: VorlixBridge) => b.login(), 'login() deprecated; migrate LoginView to authBeginLogin'],
    ['cancelLogin', (b: VorlixBridge) => b.cancelLogin(), 'cancelLogin() deprecated; migrate LoginView to authCancelLogin'],
    ['reopenLoginBrowser', (b: VorlixBridge) => b.reopenLoginBrowser(), 'reopenLoginBrowser() removed'],
  ])('%s fails with its fixed text and calls nothing', async (_name, call, error) => {
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(call(bridge)).resolves.toEqual({ ok: false, error })
    expect(consoleError).toHaveBeenCalledTimes(1)
    expect(String(consoleError.mock.calls[0][0])).toMatch(/^\[bridge\] .*(deprecated|removed)/)
    expect(core.calls).toEqual([])
  })
})

describe('subscriptions', () => {
  it.each([
    ['onStateChange', 'vorlix:state-change'],
    ['onFlowAuth', 'flow:auth'],
    ['onFlowVpn', 'flow:vpn'],
    ['onFlowPreflight', 'flow:preflight'],
    ['onFlowUpdate', 'flow:update'],
    ['onNetworkTelemetry', 'network:telemetry'],
  ] as const)('%s passes the payload of %s', async (member, event) => {
    const seen: unknown[] = []
    bridge[member]((p: unknown) => seen.push(p))
    await flushPromises()
    core.emit(event, { state: 'x' })
    core.emit('other:event', { state: 'y' })
    expect(seen).toEqual([{ state: 'x' }])
  })

  it('an unsubscribe before the listen resolves still removes the listener', async () => {
    const seen: unknown[] = []
    const unsubscribe = bridge.onFlowVpn((p) => seen.push(p))
    unsubscribe()
    await flushPromises()
    core.emit('flow:vpn', { state: 'connected' })
    expect(seen).toEqual([])
    expect(core.listeners('flow:vpn')).toBe(0)
    expect(core.commands()).toEqual(['plugin:event|listen', 'plugin:event|unlisten'])
  })

  it('an unsubscribe after the listen resolved removes the listener', async () => {
    const unsubscribe = bridge.onFlowAuth(() => {})
    await flushPromises()
    expect(core.listeners('flow:auth')).toBe(1)
    unsubscribe()
    expect(core.listeners('flow:auth')).toBe(0)
  })

  it.each([
    ['onStateChange', '[bridge] listen failed:'],
    ['onFlowVpn', '[bridge] flow:vpn listen failed:'],
    ['onNetworkTelemetry', '[bridge] network:telemetry listen failed:'],
  ] as const)('a failed listen of %s only warns', async (member, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    core.replies['plugin:event|listen'] = { error: 'Command plugin:event|listen not allowed by ACL' }
    const unsubscribe = bridge[member](() => {})
    await flushPromises()
    expect(warn).toHaveBeenCalledWith(warning, 'Command plugin:event|listen not allowed by ACL')
    expect(() => unsubscribe()).not.toThrow()
  })
})

describe('updates', () => {
  it('a found update becomes pending and is what downloadUpdate downloads', async () => {
    core.replies['plugin:updater|check'] = { data: UPDATE }
    await expect(bridge.checkUpdate()).resolves.toEqual({
      ok: true,
      data: { available: true, version: '0.14.0', changelog: 'Fehlerbehebungen', publishedAt: '2025-03-01T10:00:00Z' },
    })
    core.replies['plugin:updater|check'] = { data: null }
    await expect(bridge.checkUpdate()).resolves.toEqual({ ok: true, data: { available: false } })

    await expect(bridge.downloadUpdate()).resolves.toEqual({ ok: true, data: 'downloaded' })
    const download = core.calls.find((c) => c.cmd === 'plugin:updater|download')
    expect(download?.args).toMatchObject({ rid: 7 })
    expect(typeof download?.args.onEvent).toBe('string')
    // the progress channel is released after the download
    expect(core.listeners(download?.args.onEvent as string)).toBe(0)
  })

  it('leaves publishedAt out when the manifest gives no date', async () => {
    core.replies['plugin:updater|check'] = { data: { ...UPDATE, date: null } }
    const r = await bridge.checkUpdate()
    expect(r.ok && r.data).toEqual({ available: true, version: '0.14.0', changelog: 'Fehlerbehebungen' })
  })

  it('downloadUpdate without a pending update fails without calling anything', async () => {
    await expect(bridge.downloadUpdate()).resolves.toEqual({ ok: false, error: 'No pending update' })
    expect(core.calls).toEqual([])
  })

  it.each([
    ['cancelDownload', (b: VorlixBridge) => b.cancelDownload(), { ok: true }, []],
    ['installUpdate', (b: VorlixBridge) => b.installUpdate(), { ok: true, data: null }, ['install_update']],
  ])('%s forgets the pending update', async (_name, call, result, commands) => {
    core.replies['plugin:updater|check'] = { data: UPDATE }
    await bridge.checkUpdate()
    core.calls.length = 0
    const r = await call(bridge)
    expect(r).toStrictEqual(result)
    expect(core.commands()).toEqual(commands)
    await expect(bridge.downloadUpdate()).resolves.toEqual({ ok: false, error: 'No pending update' })
  })

  it('a failing download warns and returns its text', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    core.replies['plugin:updater|check'] = { data: UPDATE }
    core.replies['plugin:updater|download'] = { error: 'signature verification failed' }
    await bridge.checkUpdate()
    await expect(bridge.downloadUpdate()).resolves.toEqual({ ok: false, error: 'signature verification failed' })
    expect(warn).toHaveBeenCalledWith('[bridge] download update failed:', 'signature verification failed')
  })

  it('a check that does not answer within 15 s fails with the time-out text', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    core.replies['plugin:updater|check'] = { hang: true }
    let result: unknown
    void bridge.checkUpdate().then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(14_999)
    expect(result).toBeUndefined()
    await vi.advanceTimersByTimeAsync(1)
    expect(result).toEqual({ ok: false, error: 'Error: Update-Server nicht erreichbar (Timeout 15s)' })
    expect(warn).toHaveBeenCalledWith('[bridge] check update failed:', expect.any(Error))
  })

  it('a check that answers after the timer is ignored', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    let answer!: (v: unknown) => void
    core.replies['plugin:updater|check'] = () => new Promise((resolve) => (answer = resolve))
    const pending = bridge.checkUpdate()
    await vi.advanceTimersByTimeAsync(15_000)
    answer(UPDATE)
    await expect(pending).resolves.toMatchObject({ ok: false })
    await expect(bridge.downloadUpdate()).resolves.toEqual({ ok: false, error: 'No pending update' })
  })

  it('a failing check returns the updater text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    core.replies['plugin:updater|check'] = { error: 'invalid manifest' }
    await expect(bridge.checkUpdate()).resolves.toEqual({ ok: false, error: 'invalid manifest' })
  })
})
