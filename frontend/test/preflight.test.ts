import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import PreflightView from '@/views/PreflightView.vue'
import { checkIcon, ringOffset, RING_CIRCUMFERENCE } from '@/views/preflight'
import { removeFakeShell, type FakeCore, type FakeShellOptions } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const CHECKS = [
  { name: 'VPN-Berechtigung', ok: true, detail: 'vpn-access Gruppe' },
  { name: 'VPN-Dienst', ok: true, detail: 'Bereit' },
  { name: 'VPN-Server', ok: true, detail: 'Erreichbar' },
  { name: 'VPN-Routen', ok: true, detail: null },
  { name: 'VPN-Konfiguration', ok: true, detail: null },
]
const READY = { state: 'ready', checks: CHECKS }
const FAILED = {
  state: 'failed',
  checks: CHECKS.map((c, i) => (i === 2 ? { ...c, ok: false, detail: 'Nicht erreichbar: Timeout' } : c)),
  blocker: 'VPN-Server: Nicht erreichbar: Timeout',
}

let wrapper: VueWrapper | undefined

beforeAll(preloadViews)
beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

async function mountPreflight(options: FakeShellOptions & { preflight?: unknown; vpn?: unknown } = {}) {
  const page = await bootPage({ ...options, replies: { preflight_run: { hang: true }, ...(options.replies ?? {}) } })
  const core = page.core!
  core.emit('vorlix:state-change', { screen: 'preflight', user: USER, apps: [] })
  if (options.preflight) core.emit('flow:preflight', options.preflight)
  if (options.vpn) core.emit('flow:vpn', options.vpn)
  await settle()
  core.calls.length = 0
  wrapper = mount(PreflightView, { global: { plugins: [page.pinia, page.routing] } })
  await settle()
  return { ...page, core, w: wrapper }
}

async function emit(core: FakeCore, event: string, payload: unknown) {
  core.emit(event, payload)
  await settle()
}

const text = (w: VueWrapper, sel: string) => (w.find(sel).exists() ? w.get(sel).text() : undefined)
const runs = (core: FakeCore) => core.commands().filter((c) => c === 'preflight_run').length

function view(w: VueWrapper) {
  const orb = w.get('button.orb')
  return {
    eyebrow: text(w, '.eyebrow'),
    title: text(w, '.head .title'),
    line: text(w, '.subtitle'),
    tone: orb.classes().find((c) => c.startsWith('tone-')),
    enabled: orb.attributes('disabled') === undefined,
    note: text(w, '.orb-note'),
    summary: text(w, '.checks-summary'),
  }
}

describe('tables', () => {
  it.each([
    [25, 433.54],
    [55, 260.124],
    [75, 144.513],
    [0, 578.053],
    [100, 0],
  ])('the ring at %i %% has the offset %f', (percent, offset) => {
    expect(RING_CIRCUMFERENCE).toBeCloseTo(578.053, 3)
    expect(ringOffset(percent)).toBeCloseTo(offset, 3)
  })

  it.each([
    ['VPN-Berechtigung', 'key'],
    ['VPN-Dienst', 'chip'],
    ['VPN-Server', 'server'],
    ['VPN-Routen', 'gear'],
    ['VPN-Konfiguration', 'gear'],
    ['Dienst-Berechtigung', 'key'],
  ])('the chip of %s shows the %s icon', (name, icon) => {
    expect(checkIcon(name)).toBe(icon)
  })
})

describe('PreflightView', () => {
  it('ready and disconnected: a green enabled orb, "Bereit", no second line or note', async () => {
    const { w } = await mountPreflight({ preflight: READY, replies: { preflight_run: { data: null } } })
    expect(view(w)).toEqual({
      eyebrow: 'Verbindung',
      title: 'Bereit',
      line: undefined,
      tone: 'tone-ready',
      enabled: true,
      note: undefined,
      summary: '5/5 bereit',
    })
    expect(w.findAll('.chip').map((c) => [c.text(), c.get('.chip-icon').attributes('data-icon')])).toEqual([
      ['VPN-Berechtigung', 'key'],
      ['VPN-Dienst', 'chip'],
      ['VPN-Server', 'server'],
      ['VPN-Routen', 'gear'],
      ['VPN-Konfiguration', 'gear'],
    ])
    expect(w.findAll('[aria-label="Bereit"]')).toHaveLength(5)
  })

  it('idle: checking texts, the empty box and 0/0; running: the phase with its count', async () => {
    const { core, w } = await mountPreflight()
    expect(view(w)).toMatchObject({
      title: 'System wird geprüft',
      line: 'Voraussetzungen werden geladen.',
      note: 'Bitte warten',
      tone: 'tone-blocked',
      enabled: false,
      summary: '0/0 bereit',
    })
    expect(text(w, '.empty-box')).toBe('Prüfungen werden geladen.')
    await emit(core, 'flow:preflight', { state: 'running', phase: 'auth', completed: 0, total: 3 })
    expect(text(w, '.progress-box')).toBe('Prüfe Berechtigung… (0/3)')
    expect(view(w).summary).toBe('0/3 bereit')
    await emit(core, 'flow:preflight', { state: 'running', phase: 'network', completed: 1, total: 3 })
    expect(text(w, '.progress-box')).toBe('Prüfe Netzwerkverbindung… (1/3)')
    await emit(core, 'flow:preflight', { state: 'running', phase: 'config', completed: 2, total: 3 })
    expect(text(w, '.progress-box')).toBe('Prüfe Konfiguration… (2/3)')
    await emit(core, 'flow:preflight', { state: 'ready', checks: [] })
    expect(text(w, '.empty-box')).toBe('Prüfungen werden geladen.')
  })

  it('failed with four of five: 4/5, a red chip with a cross, "Nicht bereit"', async () => {
    const { w } = await mountPreflight({ preflight: FAILED, replies: { preflight_run: { data: null } } })
    expect(view(w)).toMatchObject({
      title: 'Verbindung blockiert',
      line: 'Eine Voraussetzung ist noch nicht erfüllt.',
      note: 'Nicht bereit',
      tone: 'tone-blocked',
      enabled: false,
      summary: '4/5 bereit',
    })
    const failed = w.findAll('.chip.failed')
    expect(failed.map((c) => c.text())).toEqual(['VPN-Server'])
    expect(failed[0].find('[aria-label="Problem"]').exists()).toBe(true)
  })

  it('a run on a ready screen blocks the orb without a note', async () => {
    const { w } = await mountPreflight({ preflight: READY })
    // the first polling step is still running
    expect(view(w)).toMatchObject({ title: 'Bereit', tone: 'tone-blocked', enabled: false, note: undefined })
    expect(text(w, '.rerun-button')).toBe('Prüfe...')
    expect(w.get('.rerun-button').attributes('disabled')).toBeDefined()
  })

  it('a click connects: 0 % until connecting, then the ring, the steps and the texts follow the flow', async () => {
    const { core, w } = await mountPreflight({
      preflight: READY,
      replies: { preflight_run: { data: null }, vpn_connect: { hang: true } },
    })
    await w.get('button.orb').trigger('click')
    await settle()
    expect(core.commands()).toContain('vpn_connect')
    const marks = () => w.findAll('.step').map((s) => s.classes().filter((c) => c !== 'step').join(''))
    const bar = () => Number(w.get('.ring-bar').attributes('stroke-dashoffset'))
    expect(text(w, '.orb-percent')).toBe('0%')
    expect(w.find('.orb-core [data-icon="shield"]').exists()).toBe(true)
    expect(bar()).toBeCloseTo(578.053, 3)
    expect(marks()).toEqual(['', '', ''])
    expect(view(w)).toMatchObject({ eyebrow: 'Verbindungsaufbau', title: 'Verbindung läuft', tone: 'tone-active' })
    expect(w.get('.ring-bar').attributes('stroke-dasharray')).toBe(`${RING_CIRCUMFERENCE} ${RING_CIRCUMFERENCE}`)

    const steps: [unknown, string, string, string, number, string[]][] = [
      [{ state: 'connecting', step: 'resolving' }, 'Verbindung läuft', 'Verbindung zum VPN-Server wird aufgebaut.', '25%', 433.54, ['active', '', '']],
      [{ state: 'auth_pending', challenge_url: '' }, 'SSO wird bestätigt', 'SSO-Freigabe wird automatisch bestätigt.', '55%', 260.124, ['done', 'active', '']],
      [{ state: 'reconnecting', attempt: 1 }, 'Tunnel wird aktiviert', 'Tunnel wird neu aktiviert.', '75%', 144.513, ['done', 'done', 'active']],
      [{ state: 'connecting', step: 'tls_handshake' }, 'Verbindung läuft', 'Verbindung zum VPN-Server wird aufgebaut.', '25%', 433.54, ['active', '', '']],
    ]
    for (const [state, title, line, percent, offset, stepMarks] of steps) {
      await emit(core, 'flow:vpn', state)
      expect([text(w, '.head .title'), text(w, '.subtitle'), text(w, '.orb-percent')]).toEqual([title, line, percent])
      expect(bar()).toBeCloseTo(offset, 3)
      expect(marks()).toEqual(stepMarks)
      expect(w.find('.spinner').exists()).toBe(true)
      expect(w.get('.cancel-button').text()).toBe('Abbrechen')
    }
    expect(w.get('.rerun-button').attributes('disabled')).toBeDefined()
  })

  it('"Abbrechen" reads "Abbrechen..." until the disconnect and the following run have ended', async () => {
    let endDisconnect!: () => void
    let endRun!: () => void
    const { core, w } = await mountPreflight({
      vpn: { state: 'connecting', step: 'resolving' },
      replies: {
        preflight_run: () => new Promise((r) => (endRun = () => r(null))),
        vpn_disconnect: () => new Promise((r) => (endDisconnect = () => r(null))),
      },
    })
    // the first step is skipped: a connection is being built
    expect(runs(core)).toBe(0)
    await w.get('.cancel-button').trigger('click')
    await settle()
    expect(w.get('.cancel-button').text()).toBe('Abbrechen...')
    expect(w.get('.cancel-button').attributes('disabled')).toBeDefined()
    expect(core.commands()).toEqual(['vpn_disconnect'])
    endDisconnect()
    await settle()
    expect(core.commands()).toEqual(['vpn_disconnect', 'preflight_run'])
    expect(w.get('.cancel-button').text()).toBe('Abbrechen...')
    endRun()
    await settle()
    expect(w.get('.cancel-button').text()).toBe('Abbrechen')
  })

  it('without a user the cancel sends no run', async () => {
    const { core, w } = await mountPreflight({ vpn: { state: 'connecting', step: 'resolving' } })
    core.emit('vorlix:state-change', { user: null })
    await settle()
    await w.get('.cancel-button').trigger('click')
    await settle()
    expect(core.commands()).toEqual(['vpn_disconnect'])
  })

  it('in VPN state error the orb stays red and disabled, and "Abbrechen" ends the attempt', async () => {
    const { core, w } = await mountPreflight({
      preflight: READY,
      vpn: { state: 'error', message: 'Verbindungs-Timeout nach 60s' },
      replies: { preflight_run: { data: null } },
    })
    expect(view(w)).toMatchObject({ tone: 'tone-blocked', enabled: false })
    expect(w.get('.status-row').classes()).not.toContain('hidden')
    core.calls.length = 0
    await w.get('.cancel-button').trigger('click')
    await settle()
    expect(core.commands()).toEqual(['vpn_disconnect', 'preflight_run'])
  })

  it('polls 15 s after each run ends, and skips while connecting; the next step 15 s after the skipped one', async () => {
    let endRun: (() => void) | null = null
    const { core, w } = await mountPreflight({
      preflight: READY,
      replies: {
        preflight_run: () => new Promise((r) => (endRun = () => r(null))),
        vpn_connect: { data: null },
      },
    })
    expect(runs(core)).toBe(1)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(runs(core)).toBe(1)
    endRun!()
    await settle()
    await vi.advanceTimersByTimeAsync(14_900)
    expect(runs(core)).toBe(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(runs(core)).toBe(2)
    endRun!()
    await settle()

    await w.get('button.orb').trigger('click')
    await emit(core, 'flow:vpn', { state: 'connecting', step: 'resolving' })
    await vi.advanceTimersByTimeAsync(15_100)
    expect(runs(core)).toBe(2)
    await emit(core, 'flow:vpn', { state: 'disconnected' })
    await vi.advanceTimersByTimeAsync(14_700)
    expect(runs(core)).toBe(2)
    await vi.advanceTimersByTimeAsync(300)
    expect(runs(core)).toBe(3)
  })

  it('shows the core error text as text', async () => {
    const { core, w } = await mountPreflight({ preflight: READY, replies: { preflight_run: { data: null } } })
    await emit(core, 'vorlix:state-change', { error: '<b>VPN: refused</b>' })
    expect(w.get('[role="alert"]').text()).toBe('<b>VPN: refused</b>')
    expect(w.find('[role="alert"] b').exists()).toBe(false)
  })
})
