import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import {
  healthDetail,
  healthTargets,
  issuedAt,
  publishedAt,
  securityRows,
  serviceTone,
  tokenCountdown,
  tokenLifetime,
  updateStatus,
} from '@/support/format'
import type { BrandConfig, HealthCheck, SecuritySnapshot } from '@/types'
import SupportView from '@/views/SupportView.vue'
import { removeFakeShell, type FakeCore, type FakeShellOptions } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const NOW = Date.UTC(2026, 11, 16, 12, 0, 0)
const HEALTH: HealthCheck[] = [
  { label: 'Keycloak SSO', url: 'https://id.example.test/x', ok: true, statusCode: 200, latencyMs: 35, error: null },
  { label: 'CCD API', url: 'https://vpn.example.test/health', ok: false, statusCode: null, latencyMs: 3000, error: 'timeout' },
]
const AUTH_DIAG = {
  keycloakUrl: 'https://id.example.test',
  realm: 'zarn',
  clientId: 'vorlix',
  redirectUri: 'http://127.0.0.1/callback',
  expectedIssuer: 'https://id.example.test/realms/zarn',
  authenticated: true,
  hasRefreshToken: true,
  sub: 'u-1',
  email: null,
  iat: 1_700_000_000,
  exp: 1_700_000_300,
  iss: 'https://id.example.test/realms/zarn',
  azp: 'vorlix',
  jwtLifetimeSeconds: 300,
  groupCount: null,
}

describe('formatting', () => {
  it.each([
    [NOW + 247_000, '"in 4m 7s"', 'in 4m 7s'],
    [NOW + 247_900, 'whole seconds', 'in 4m 7s'],
    [NOW, 'expired now', 'abgelaufen'],
    [NOW - 5_000, 'expired before', 'abgelaufen'],
    [null, 'no token', '—'],
  ])('countdown to %s (%s) reads %s', (expiry, _, text) => expect(tokenCountdown(expiry, NOW)).toBe(text))

  it.each([
    [59, '59s'],
    [300, '5m 0s'],
    [3600, '1h 0m'],
    [5430, '1h 30m'],
    [0, '—'],
    [null, '—'],
  ])('lifetime %s reads %s', (n, text) => expect(tokenLifetime(n)).toBe(text))

  it('writes dates the German way in local time', () => {
    const iat = new Date(2026, 2, 5, 7, 8, 9).getTime() / 1000
    expect(issuedAt(iat)).toBe('05.03.2026, 07:08:09')
    expect(issuedAt(null)).toBe('—')
    expect(publishedAt(new Date(2026, 10, 1, 16, 4).toISOString())).toBe('01.11.2026, 16:04')
    expect(publishedAt('bald')).toBe('bald')
    expect(publishedAt(undefined)).toBe('—')
  })

  it.each([
    [HEALTH[0], '200 · 35 ms'],
    [HEALTH[1], 'timeout'],
    [{ ...HEALTH[1], error: null }, 'Fehler'],
  ])('health row %#', (h, text) => expect(healthDetail(h)).toBe(text))

  it.each([
    ['Running', 'ok'],
    ['Stopped', 'error'],
    ['NotInstalled', 'error'],
    ['Paused', 'warn'],
    ['Unknown', 'warn'],
  ])('service %s has the %s dot', (state, tone) => expect(serviceTone(state)).toBe(tone))

  it.each([
    [true, { state: 'idle' }, 'Prüfung läuft', 'info', 'Update-Server wird geprüft'],
    [false, { state: 'checking' }, 'Prüfung läuft', 'info', 'Update-Server wird geprüft'],
    [false, { state: 'available', version: '0.14.0', notes: '' }, 'Update verfügbar', 'warn', 'v0.14.0 ist bereit zum Download'],
    [false, { state: 'downloading', version: '0.14.0', percent: 42 }, 'Download läuft', 'info', '42% geladen'],
    [false, { state: 'ready', version: '0.14.0' }, 'Install bereit', 'warn', 'v0.14.0 kann installiert werden'],
    [false, { state: 'applying' }, 'Installation läuft', 'info', 'Silent-Install wird ausgeführt'],
    [false, { state: 'error', phase: 'check', message: 'x' }, 'Prüfung fehlgeschlagen', 'error', 'Update-Server konnte nicht geprüft werden'],
    [false, { state: 'idle' }, 'Aktuell', 'ok', 'Installiert: v0.13.0'],
  ] as const)('update card (checking %s, %o): %s', (checking, slice, pill, tone, summary) => {
    const s = updateStatus(checking, slice as never, 'v0.14.0', 'v0.13.0')
    expect([s.pill, s.tone, s.summary]).toEqual([pill, tone, summary])
  })

  it('probes the four endpoints in order, the release host from the deployment', () => {
    const brand = {
      keycloak: { url: 'https://id.example.test/', realm: 'zarn', clientId: 'c', redirectUri: 'r' },
      vpn: { mode: 'backend', configEndpoint: 'x' },
      api: { ccdEndpoint: 'https://vpn.example.test/api/ccd' },
    } as BrandConfig
    expect(healthTargets(brand)).toEqual([
      ['Keycloak SSO', 'https://id.example.test/realms/zarn/.well-known/openid-configuration'],
      ['CCD API', 'https://vpn.example.test/health'],
      ['VPN Auth oauth2', 'https://vpn.example.test/ready'],
      ['Update Server', 'https://releases.velto.cloud/vorlix/latest.json'],
    ])
    // without brand data: the compiled-in brand
    expect(healthTargets(null)[0][1]).toBe('https://sso.velto.cloud/realms/velto/.well-known/openid-configuration')
  })

  it('summarises security in English with cut values', () => {
    const s: SecuritySnapshot = {
      loginMode: 'pkce',
      clientId: 'vorlix',
      acrCurrent: 2,
      tokenExpiresIn: 120,
      refreshRotationEnabled: true,
      dpopActive: true,
      dpopKeyThumbprint: 'abcdefghijklmnopqrstuvwxyz',
      dpopMode: 'fail-closed',
      vpnState: 'connected',
      leaseId: 'lease-0123456789',
      serviceHeartbeatOk: true,
      binaryHash: '0123456789abcdef0123',
      buildId: '1765886400',
      cspDigest: 'fedcba9876543210',
    }
    expect(securityRows(s)).toEqual([
      { label: 'Login', text: 'pkce (ACR 2) — expires in 120s', code: null },
      { label: 'DPoP', text: 'active (fail-closed)', code: 'jkt=abcdefghijkl…' },
      { label: 'VPN', text: 'connected', code: 'lease=lease-01…' },
      { label: 'Build', text: '1765886400', code: 'sha256=0123456789ab…' },
      { label: 'CSP', text: '', code: 'digest=fedcba987654…' },
    ])
    expect(securityRows({ ...s, acrCurrent: null, tokenExpiresIn: null, leaseId: null, dpopActive: false }).slice(0, 3)).toEqual([
      { label: 'Login', text: 'pkce', code: null },
      { label: 'DPoP', text: 'inactive (fail-closed)', code: 'jkt=abcdefghijkl…' },
      { label: 'VPN', text: 'connected', code: null },
    ])
  })
})

let wrapper: VueWrapper | undefined

beforeAll(preloadViews)
beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

async function mountSupport(options: FakeShellOptions & { before?: (core: FakeCore) => void } = {}) {
  const page = await bootPage(options)
  const core = page.core!
  options.before?.(core)
  await settle()
  core.calls.length = 0
  wrapper = mount(SupportView, { global: { plugins: [page.pinia, page.routing] } })
  await settle()
  return { ...page, core, w: wrapper }
}

const count = (core: FakeCore, cmd: string) => core.commands().filter((c) => c === cmd).length

describe('SupportView', () => {
  it('at mount asks for everything once, health again every 30 s, and stops when removed', async () => {
    const { core, w } = await mountSupport({ replies: { run_health_checks: { data: HEALTH } } })
    expect(core.calls.map((c) => c.cmd).sort()).toEqual(
      [
        'get_app_info',
        'get_client_info',
        'get_auth_diag',
        'get_vpn_diag',
        'get_log_paths',
        'run_health_checks',
        'read_service_events',
        'security_snapshot',
      ].sort(),
    )
    const health = core.calls.find((c) => c.cmd === 'run_health_checks')!
    expect((health.args.targets as string[][]).map((t) => t[0])).toEqual([
      'Keycloak SSO',
      'CCD API',
      'VPN Auth oauth2',
      'Update Server',
    ])
    expect(core.calls.find((c) => c.cmd === 'read_service_events')!.args).toEqual({ maxCount: 80 })
    expect(w.findAll('.health-row').map((r) => r.text())).toEqual(['Keycloak SSO200 · 35 ms', 'CCD APItimeout'])

    await vi.advanceTimersByTimeAsync(29_900)
    expect(count(core, 'run_health_checks')).toBe(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(count(core, 'run_health_checks')).toBe(2)
    expect(count(core, 'security_snapshot')).toBe(1)
    w.unmount()
    wrapper = undefined
    await vi.advanceTimersByTimeAsync(60_000)
    expect(count(core, 'run_health_checks')).toBe(2)
  })

  it('a health run still in progress makes the interval tick do nothing', async () => {
    const { core } = await mountSupport({ replies: { run_health_checks: { hang: true } } })
    await vi.advanceTimersByTimeAsync(90_000)
    expect(count(core, 'run_health_checks')).toBe(1)
  })

  it('with every information call failing shows the red notice and the placeholders', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { w } = await mountSupport({ unfinished: true })
    expect(w.get('.static-failed').text()).toMatch(/^Diagnose-Daten konnten nicht geladen werden\./)
    expect(warn).toHaveBeenCalledWith('[support] all static info calls failed')
    expect(error).toHaveBeenCalledWith(
      '[SupportView] security_snapshot failed:',
      'command security_snapshot is not available yet',
    )
    expect(w.get('[data-card="logs"] .placeholder').text()).toBe('Pfade werden geladen...')
    expect(w.get('[data-card="service"] .placeholder').text()).toBe('Wird geladen...')
    expect(w.get('[data-card="account"] .placeholder').text()).toBe('Wird geladen...')
    expect(w.get('[data-card="health"] .placeholder').text()).toBe('Wird geprüft...')
    expect(w.get('[data-card="events"] .placeholder').text()).toBe(
      'Service-Events konnten nicht geladen werden: command read_service_events is not available yet',
    )
    expect(w.get('[data-card="app"] dd').text()).toBe('—')
  })

  it('one failing information call shows no notice', async () => {
    const { w } = await mountSupport({ unfinished: true, replies: { get_app_info: { data: { appVersion: '0.13.0' } } } })
    expect(w.find('.static-failed').exists()).toBe(false)
    expect(w.get('[data-card="app"] dd').text()).toBe('0.13.0')
  })

  it('counts the token down once a second and warns on a foreign issuer or azp', async () => {
    const { core, w } = await mountSupport({
      replies: {
        get_auth_diag: { data: { ...AUTH_DIAG, iss: 'https://evil.example.test/realms/zarn', azp: 'other' } },
      },
      before: (c) => {
        c.emit('vorlix:state-change', { screen: 'preflight', user: USER })
        c.emit('flow:auth', { state: 'authenticated', email: USER.email, acr: null, expires_at: NOW + 248_000 })
      },
    })
    expect(w.get('.countdown').text()).toBe('in 4m 8s')
    await vi.advanceTimersByTimeAsync(1_000)
    expect(w.get('.countdown').text()).toBe('in 4m 7s')
    await vi.advanceTimersByTimeAsync(247_000)
    expect(w.get('.countdown').text()).toBe('abgelaufen')
    expect(w.get('.lifetime').text()).toBe('5m 0s')
    expect(w.get('.issuer').classes()).toContain('mismatch')
    expect(w.get('.issuer .expected').text()).toBe('⚠ erwartet: https://id.example.test/realms/zarn')
    expect(w.get('.azp .expected').text()).toBe('⚠ erwartet: vorlix')
    const rows = w.get('[data-card="account"]').findAll('dt').map((d) => d.text())
    expect(rows).toContain('Gruppen (0)')
    expect(w.get('[data-card="account"]').text()).toContain(USER.email)
    core.emit('flow:auth', { state: 'logged_out' })
    await settle()
    expect(w.get('.countdown').text()).toBe('—')
  })

  it('a matching issuer and azp show no warning', async () => {
    const { w } = await mountSupport({ replies: { get_auth_diag: { data: AUTH_DIAG } } })
    expect(w.find('.expected').exists()).toBe(false)
    expect(w.get('.issuer').classes()).not.toContain('mismatch')
  })

  it('reads the events again on "Aktualisieren": the text trimmed, a failure with its text', async () => {
    const { core, w } = await mountSupport({ replies: { read_service_events: { data: '\n 2026-12-16 12:00:00 [Info] #4 up \n' } } })
    expect(w.get('pre.events').text()).toBe('2026-12-16 12:00:00 [Info] #4 up')
    core.replies.read_service_events = { error: 'journalctl failed: exit code 1' }
    await w.get('[data-card="events"] .action').trigger('click')
    await settle()
    expect(w.find('pre.events').exists()).toBe(false)
    expect(w.get('[data-card="events"] .placeholder').text()).toBe(
      'Service-Events konnten nicht geladen werden: journalctl failed: exit code 1',
    )
  })

  it('shows service and adapter state with the PID only when set', async () => {
    const diag = { serviceState: 'Paused', servicePid: 0, serviceBinaryPath: null, wintunAdapterPresent: true, wintunAdapterStatus: null }
    const { w } = await mountSupport({ replies: { get_vpn_diag: { data: diag } } })
    const service = w.get('[data-card="service"]')
    expect(service.findAll('dd')[0].text()).toBe('Paused')
    expect(service.find('.dot-warn').exists()).toBe(true)
    expect(service.findAll('dd')[1].text()).toBe('present')
    expect(service.findAll('dt').map((d) => d.text())).toEqual(['Service', 'Tunnel-Adapter', 'VPN-State'])
  })

  it('names the Linux facilities that stand in for the service log, the webview and the system', async () => {
    const { w } = await mountSupport({
      replies: {
        get_log_paths: {
          data: {
            appLog: '/home/anna/.local/share/zarn/logs/ZARN Vorlix.log',
            installLog: '/var/log/zarn-vorlix/install.log',
            serviceEventLog: 'systemd journal → ZAZERADIvureri',
            webview2Cache: '/home/anna/.local/share/zarn/webview',
            installDir: '/usr/lib/zarn-vorlix',
          },
        },
        get_client_info: { data: { osName: 'Debian GNU/Linux 12 (bookworm)', webview2Version: '2.44.3' } },
        get_vpn_diag: {
          data: { serviceState: 'Running', servicePid: 7, serviceBinaryPath: null, wintunAdapterPresent: false, wintunAdapterStatus: null },
        },
      },
    })
    const rows = w.findAll('.log-row').map((r) => [r.get('.scope').text(), r.get('.log-label').text(), r.get('.log-description').text()])
    expect(rows).toEqual([
      ['Runtime', 'App-Log', 'Oberfläche, Shell, OIDC- und Renderer-Fehler'],
      ['Installer', 'Install-Log', 'Silent-Install, Service-Start und Post-Update-Relaunch'],
      ['systemd', 'Service-Log (Systemjournal)', 'VPN-Service, IPC und TUN-Adapter-Laufzeitereignisse'],
      ['Runtime', 'WebKitGTK Cache', 'WebKitGTK-Profil und Browser-Sessiondaten'],
      ['Bundle', 'Install-Verzeichnis', 'Aktuelle App-, Service- und Script-Binaries'],
    ])
    expect(w.get('[data-card="logs"] .notice').text()).toContain('für laufende Tunnel-/Service-Probleme die Systemjournal-Events.')
    expect(w.get('[data-card="events"] .hint').text()).toBe(
      'Letzte Systemjournal-Events der Kennung ZAZERADIvureri. Für Upgrade-/Startprobleme zuerst install.log, für laufende ' +
        'VPN- und IPC-Probleme diese Events. Ist das MESSAGE-Feld kein gültiges UTF-8, wird es mit Ersatzzeichen angezeigt.',
    )
    const system = w.get('[data-card="system"]')
    expect(system.get('.card-title').text()).toBe('Linux')
    expect(system.findAll('dd')[0].text()).toBe('Debian GNU/Linux 12 (bookworm)')
    // Nothing on the screen names a facility this system does not have.
    expect(w.text()).not.toMatch(/Windows|Wintun|WebView2|Edge|EventData|UAC|Event Viewer/)
    expect(updateStatus(false, { state: 'available', version: '0.14.0', notes: '' } as never, 'v0.14.0', 'v0.13.0').detail).toBe(
      'Silent-Install läuft danach über den VPN-Service ohne polkit-Abfrage.',
    )
  })

  it('shows outside text as text', async () => {
    const evil = '<img src=x onerror=alert(1)>'
    const { w } = await mountSupport({
      replies: {
        read_service_events: { data: evil },
        run_health_checks: { data: [{ ...HEALTH[1], label: evil, error: evil }] },
        get_log_paths: { data: { appLog: evil, installLog: 'a', serviceEventLog: 'b', webview2Cache: 'c', installDir: 'd' } },
      },
    })
    expect(w.find('[data-view="support"] img').exists()).toBe(false)
    expect(w.get('pre.events').text()).toBe(evil)
    expect(w.get('.health-label').text()).toBe(evil)
  })

  it('the archive: the dialog opens with the password, the inside keeps it, the backdrop clears it', async () => {
    const { core, w } = await mountSupport({
      replies: {
        run_health_checks: { hang: true },
        create_diagnostics_bundle: { data: { path: '/home/anna/Desktop/zarn-diag-20261216-120000.zip', password: 'Pw3xQ9aZ7bC1dE5fG2hJ' } },
      },
    })
    await w.get('.bundle-button').trigger('click')
    await settle()
    // built before the first health run has ended: an empty list
    expect(core.calls.find((c) => c.cmd === 'create_diagnostics_bundle')!.args).toEqual({ healthResults: [] })
    expect(w.get('.password').text()).toBe('Pw3xQ9aZ7bC1dE5fG2hJ')
    // the dialog's content fills the element: a click on the element itself is one on the backdrop
    await w.get('.dialog-warning').trigger('click')
    expect(w.find('.dialog').exists()).toBe(true)
    await w.get('.dialog').trigger('click')
    expect(w.find('.dialog').exists()).toBe(false)
    expect(w.html()).not.toContain('Pw3xQ9aZ7bC1dE5fG2hJ')
    expect(w.get('.bundle-saved').text()).toBe('Gespeichert: /home/anna/Desktop/zarn-diag-20261216-120000.zip')
  })

  it('ignores a second archive click while one is written; a failure shows "Fehler:"', async () => {
    let fail!: (e: string) => void
    const { core, w } = await mountSupport({
      replies: { create_diagnostics_bundle: () => new Promise((_, reject) => (fail = reject)) },
    })
    await w.get('.bundle-button').trigger('click')
    await settle()
    expect(w.get('.bundle-button').text()).toBe('Erstelle Bundle…')
    await w.get('.bundle-button').trigger('click')
    expect(count(core, 'create_diagnostics_bundle')).toBe(1)
    fail('zip create failed: Permission denied')
    await settle()
    expect(w.get('.bundle-error').text()).toBe('Fehler: zip create failed: Permission denied')
    expect(w.find('.dialog').exists()).toBe(false)
  })
})
