import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import LoginView from '@/views/LoginView.vue'
import { removeFakeShell, type FakeCore, type FakeShellOptions } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const AUTH_URL = 'https://sso.example.test/realms/zarn/protocol/openid-connect/auth?client_id=vorlix&state=s1'
const AUTHENTICATING = { state: 'authenticating', auth_url: AUTH_URL, port: 49152 }
const AUTHENTICATED = { state: 'authenticated', email: USER.email, acr: null, expires_at: 1_900_000_000_000 }

let wrapper: VueWrapper | undefined

beforeAll(preloadViews)
beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'],
  })
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  localStorage.clear()
  sessionStorage.clear()
  vi.restoreAllMocks()
  vi.useRealTimers()
})

interface Setup extends FakeShellOptions {
  local?: Record<string, string>
  session?: Record<string, string>
  updatePending?: boolean
  update?: unknown
}

/** Mounts the sign-in screen after the stored values are in place, and lets its mount sequence run. */
async function mountLogin(setup: Setup = {}) {
  for (const [k, v] of Object.entries(setup.local ?? {})) localStorage.setItem(k, v)
  for (const [k, v] of Object.entries(setup.session ?? {})) sessionStorage.setItem(k, v)
  const page = await bootPage(setup)
  const core = page.core!
  if (setup.update) core.emit('flow:update', setup.update)
  if (setup.updatePending) page.store.setStartupUpdateCheckPending(true)
  core.calls.length = 0
  wrapper = mount(LoginView, { global: { plugins: [page.pinia, page.routing] } })
  await settle()
  // the first animation frame, where the screen state is synced
  await vi.advanceTimersByTimeAsync(20)
  await settle()
  return { ...page, core, w: wrapper }
}

const sent = (core: { calls: { cmd: string; args: unknown }[] }) =>
  core.calls.filter((c) => c.cmd === 'auth_begin_login')

describe('automatic sign-in', () => {
  it('starts with the stored address, then shows the browser step, and "Abbrechen" brings the form back', async () => {
    const { core, w } = await mountLogin({
      local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'true' },
      replies: { auth_begin_login: { hang: true } },
    })
    expect(sent(core)).toEqual([{ cmd: 'auth_begin_login', args: { email: 'anna@example.test' } }])
    expect(w.find('form').exists()).toBe(false)
    expect(w.get('.status-text').text()).toBe('Verbindung wird hergestellt …')
    expect(w.find('.browser-link').exists()).toBe(false)

    core.emit('flow:auth', AUTHENTICATING)
    await settle()
    expect(w.get('.status-text').text()).toBe('Authentifizierung im Browser abschließen …')
    const link = w.get('a.browser-link')
    expect(link.text()).toBe('Browser-Login öffnen')
    expect(link.attributes()).toMatchObject({ href: AUTH_URL, target: '_blank', rel: 'noopener noreferrer' })

    core.calls.length = 0
    await w.get('button.cancel-button').trigger('click')
    expect(w.find('form').exists()).toBe(true)
    expect(w.find('a.browser-link').exists()).toBe(false)
    expect(core.commands()).toEqual(['auth_cancel_login'])
    // The flow is still authenticating: the field stays disabled until it ends.
    expect(w.get('#login-email').attributes('disabled')).toBeDefined()
    expect(w.get('button[type="submit"]').text()).toBe('Anmeldung...')

    core.emit('flow:auth', { state: 'logged_out' })
    await settle()
    expect(w.get('.signed-out').text()).toBe('Sitzung beendet')
    expect(sessionStorage.getItem('zarn-has-logged-out')).toBe('true')
  })

  it.each<{
    name: string
    local?: Record<string, string>
    session?: Record<string, string>
    field: string
    remember: boolean
    note?: string
    submit: boolean
  }>([
    {
      name: 'the signed-out mark set: pre-filled, nothing sent, "Sitzung beendet"',
      local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'true' },
      session: { 'zarn-has-logged-out': 'true' },
      field: 'anna@example.test',
      remember: true,
      note: 'Sitzung beendet',
      submit: true,
    },
    {
      name: 'remember "false": the checkbox starts off',
      local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'false' },
      field: 'anna@example.test',
      remember: false,
      submit: true,
    },
    {
      name: 'no remember key: the checkbox stays on',
      local: { 'zarn-last-email': 'anna@example.test' },
      field: 'anna@example.test',
      remember: true,
      submit: true,
    },
    {
      name: 'a stored "a@b": pre-filled and the button disabled',
      local: { 'zarn-last-email': 'a@b', 'zarn-remember-me': 'true' },
      field: 'a@b',
      remember: true,
      submit: false,
    },
    { name: 'nothing stored: an empty form', field: '', remember: true, submit: false },
  ])('$name', async ({ local, session, field, remember, note, submit }) => {
    const { core, w } = await mountLogin({ local, session })
    expect(sent(core)).toEqual([])
    expect(w.find('form').exists()).toBe(true)
    expect((w.get('#login-email').element as HTMLInputElement).value).toBe(field)
    expect((w.get('input[type="checkbox"]').element as HTMLInputElement).checked).toBe(remember)
    expect(w.find('.signed-out').exists() ? w.get('.signed-out').text() : undefined).toBe(note)
    expect(w.get('button[type="submit"]').attributes('disabled') === undefined).toBe(submit)
  })

  it.each(['checking', 'available', 'downloading', 'ready', 'applying'])(
    'an update in state %s leaves the field empty and signs nobody in',
    async (state) => {
      const { core, w } = await mountLogin({
        local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'true' },
        update: { state, version: '0.14.0', percent: 10, notes: '' },
      })
      expect(sent(core)).toEqual([])
      expect(w.find('form').exists()).toBe(true)
      expect((w.get('#login-email').element as HTMLInputElement).value).toBe('')
    },
  )

  it('waits for the start-up update check, and after 20 s forces the form without pre-filling', async () => {
    const { core, store, w } = await mountLogin({
      local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'true' },
      updatePending: true,
    })
    await vi.advanceTimersByTimeAsync(19_000)
    expect((w.get('#login-email').element as HTMLInputElement).value).toBe('')
    await vi.advanceTimersByTimeAsync(1_500)
    await settle()
    expect(store.updaterStartup.pending).toBe(true)
    expect(sent(core)).toEqual([])
    expect((w.get('#login-email').element as HTMLInputElement).value).toBe('')
    // forced: a sign-in already running in the browser would not hide the form
    core.emit('flow:auth', AUTHENTICATING)
    await settle()
    expect(w.find('form').exists()).toBe(true)
  })

  it('goes on once the start-up check has ended', async () => {
    const { core, store } = await mountLogin({
      local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'true' },
      updatePending: true,
      replies: { auth_begin_login: { hang: true } },
    })
    await vi.advanceTimersByTimeAsync(500)
    expect(sent(core)).toEqual([])
    store.setStartupUpdateCheckPending(false)
    await vi.advanceTimersByTimeAsync(150)
    await settle()
    expect(sent(core)).toHaveLength(1)
  })

  // With the start-up check pending the form waits; a user who meanwhile
  // types another address, or whose sign-in is already under way, leads from
  // then on: the automatic sign-in would start a second one for the other account.
  it.each<{ name: string; act: (w: VueWrapper, core: FakeCore) => Promise<void>; sent: unknown[]; field: string }>([
    {
      name: 'a hand sign-in with another address is the only one',
      act: async (w) => {
        await w.get('#login-email').setValue('new@example.test')
        await w.get('form').trigger('submit')
      },
      sent: [{ email: 'new@example.test' }],
      field: 'new@example.test',
    },
    {
      name: 'an edited address is kept and nobody is signed in',
      act: async (w) => {
        await w.get('#login-email').setValue('new@example.test')
      },
      sent: [],
      field: 'new@example.test',
    },
    {
      name: 'a sign-in the flow reports under way gets no second one',
      act: async (_w, core) => {
        core.emit('flow:auth', AUTHENTICATING)
      },
      sent: [],
      field: '',
    },
  ])('during the start-up update wait: $name', async ({ act, sent: expected, field }) => {
    const { core, store, w } = await mountLogin({
      local: { 'zarn-last-email': 'old@example.test', 'zarn-remember-me': 'true' },
      updatePending: true,
      // as the core answers: the browser step opens and the command returns
      replies: { auth_begin_login: { data: AUTH_URL, events: [['flow:auth', AUTHENTICATING]] } },
    })
    await vi.advanceTimersByTimeAsync(500)
    await act(w, core)
    await settle()
    store.setStartupUpdateCheckPending(false)
    await vi.advanceTimersByTimeAsync(21_000)
    await settle()
    expect(sent(core).map((c) => c.args)).toEqual(expected)
    if (w.find('#login-email').exists()) {
      expect((w.get('#login-email').element as HTMLInputElement).value).toBe(field)
    }
  })

  it('does nothing when the store already holds a user', async () => {
    const { core } = await mountLogin({
      local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'true' },
      replies: { get_state: { data: { screen: 'preflight', user: USER, apps: [] } } },
    })
    expect(sent(core)).toEqual([])
  })
})

describe('signing in by hand', () => {
  async function typeAndEnter(w: VueWrapper, text: string) {
    const input = w.get('#login-email')
    const form = w.get('form')
    await input.setValue(text)
    // One Enter: the key handler and the form's submit both fire.
    await input.trigger('keydown', { key: 'Enter' })
    await form.trigger('submit')
    await settle()
  }

  it('one Enter sends one command, with the blanks trimmed off', async () => {
    const { core, w } = await mountLogin({ replies: { auth_begin_login: { hang: true } } })
    await typeAndEnter(w, '  anna@example.test  ')
    expect(sent(core)).toEqual([{ cmd: 'auth_begin_login', args: { email: 'anna@example.test' } }])
    expect(w.get('.status-text').text()).toBe('Verbindung wird hergestellt …')
  })

  it('takes the text the browser filled into the field', async () => {
    const { core, w } = await mountLogin({ replies: { auth_begin_login: { hang: true } } })
    ;(w.get('#login-email').element as HTMLInputElement).value = 'filled@example.test'
    await w.get('form').trigger('submit')
    await settle()
    expect(sent(core)[0]?.args).toEqual({ email: 'filled@example.test' })
  })

  it('a failed start shows the core text in the alert box', async () => {
    const { w } = await mountLogin({ unfinished: true })
    await typeAndEnter(w, 'anna@example.test')
    expect(w.get('[role="alert"]').text()).toBe('command auth_begin_login is not available yet')
    expect(w.find('form').exists()).toBe(true)
    expect(w.find('.signed-out').exists()).toBe(false)
  })

  it('"Mit anderem Konto anmelden" forgets only the address', async () => {
    const { w } = await mountLogin({ local: { 'zarn-last-email': 'anna@example.test', 'zarn-remember-me': 'false' } })
    await w.get('.switch-account').trigger('click')
    expect(localStorage.getItem('zarn-last-email')).toBeNull()
    expect(localStorage.getItem('zarn-remember-me')).toBe('false')
    expect((w.get('#login-email').element as HTMLInputElement).value).toBe('')
    expect((w.get('input[type="checkbox"]').element as HTMLInputElement).checked).toBe(true)
    expect(w.find('.switch-account').exists()).toBe(false)
  })
})

describe('storage at the change into authenticated', () => {
  it.each([
    { name: 'remember on, user held: the user address', remember: true, user: true, email: USER.email, flag: 'true' },
    { name: 'remember on, no user yet: the typed address', remember: true, user: false, email: 'typed@example.test', flag: 'true' },
    { name: 'remember off: address removed', remember: false, user: true, email: null, flag: 'false' },
  ])('$name', async ({ remember, user, email, flag }) => {
    const { core, w } = await mountLogin({
      local: { 'zarn-last-email': 'old@example.test' },
      replies: { auth_begin_login: { hang: true } },
    })
    if (!remember) await w.get('input[type="checkbox"]').setValue(false)
    await w.get('#login-email').setValue('typed@example.test')
    await w.get('form').trigger('submit')
    await settle()
    core.emit('flow:auth', AUTHENTICATING)
    if (user) core.emit('vorlix:state-change', { user: USER })
    core.emit('flow:auth', AUTHENTICATED)
    await settle()
    expect(localStorage.getItem('zarn-last-email')).toBe(email)
    expect(localStorage.getItem('zarn-remember-me')).toBe(flag)
  })

  it('a sign-in clears the signed-out mark', async () => {
    const { core, w } = await mountLogin({ session: { 'zarn-has-logged-out': 'true' } })
    expect(w.get('.signed-out').text()).toBe('Sitzung beendet')
    core.emit('flow:auth', AUTHENTICATED)
    await settle()
    expect(sessionStorage.getItem('zarn-has-logged-out')).toBeNull()
  })
})
