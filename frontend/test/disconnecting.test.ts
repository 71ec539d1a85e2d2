import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { RouterView } from 'vue-router'
import { removeFakeShell } from './fake-shell'
import { bootPage, preloadViews, settle, USER } from './helpers'

const connected = (server: string) => ({ state: 'connected', since: 1, server, vpnIp: '10.8.0.2', gateway: '10.8.0.1' })

let wrapper: VueWrapper | undefined
beforeAll(preloadViews)
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeShell()
  vi.restoreAllMocks()
})

/** Shows the route with the given store state, as the frame's router view does. */
async function showDisconnecting(screen: string, vpn: unknown) {
  const page = await bootPage()
  const core = page.core!
  core.emit('flow:vpn', vpn)
  core.emit('vorlix:state-change', { screen: 'disconnecting', user: USER })
  await settle()
  expect(page.router.currentRoute.value.path).toBe('/disconnecting')
  // The announcement moves on before the view has mounted.
  if (screen !== 'disconnecting') {
    await page.router.push('/support')
    core.emit('vorlix:state-change', { screen })
    await settle()
    await page.router.push('/disconnecting')
  }
  wrapper = mount(RouterView, { global: { plugins: [page.pinia, page.routing] } })
  await settle()
  return { ...page, w: wrapper }
}

describe('DisconnectingView', () => {
  it('shows its texts and stays while the core announces disconnecting', async () => {
    const { router, w } = await showDisconnecting('disconnecting', { state: 'disconnecting' })
    expect(router.currentRoute.value.path).toBe('/disconnecting')
    expect(w.get('.eyebrow').text()).toBe('Verbindung')
    expect(w.get('h1').text()).toBe('VPN wird beendet')
    expect(w.get('.subtitle').text()).toBe('Firewall, DNS und Routen werden zurückgesetzt.')
    expect(w.get('.orb-title').text()).toBe('Trennen')
    expect(w.get('.orb-note').text()).toBe('bitte warten')
    expect(w.get('.server-label').text()).toBe('Server')
  })

  it('replaces itself at once when the announcement has moved on', async () => {
    const { router, w } = await showDisconnecting('preflight', { state: 'disconnected' })
    expect(router.currentRoute.value.path).toBe('/preflight')
    expect(w.find('[data-view="preflight"]').exists()).toBe(true)
  })

  it.each([
    ['connected', connected('Wien 1'), 'Wien 1'],
    ['disconnecting', { state: 'disconnecting' }, '—'],
    ['error', { state: 'error', message: 'x' }, '—'],
    ['reconnecting', { state: 'reconnecting', attempt: 1 }, '—'],
  ])('names the server only while the VPN is connected (%s)', async (_name, vpn, shown) => {
    const { w } = await showDisconnecting('disconnecting', vpn)
    expect(w.get('.server-name').text()).toBe(shown)
  })

  it('follows the VPN slice and shows the service-given name as text', async () => {
    const { core, w } = await showDisconnecting('disconnecting', connected('Wien 1'))
    const name = '<a href="https://evil.test">Wien</a>'
    core!.emit('flow:vpn', connected(name))
    await settle()
    expect(w.get('.server-name').text()).toBe(name)
    expect(w.find('.server-name a').exists()).toBe(false)
    core!.emit('flow:vpn', { state: 'disconnecting' })
    await settle()
    expect(w.get('.server-name').text()).toBe('—')
  })

  it('is not entered without a user', async () => {
    const { router } = await bootPage()
    await router.push('/disconnecting')
    expect(router.currentRoute.value.path).toBe('/login')
  })
})
