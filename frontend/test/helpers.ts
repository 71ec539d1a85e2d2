import { flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { initBridge, securitySnapshot } from '@/bridge'
import { installBridge } from '@/core'
import { createRouting, routes } from '@/routing'
import { useVorlixStore } from '@/store'
import { vi } from 'vitest'
import { installFakeShell, removeFakeShell, type FakeShellOptions } from './fake-shell'

/** Loads every lazy view once, so later navigations settle within a flush. */
export async function preloadViews(): Promise<void> {
  for (const r of routes) {
    if (typeof r.component === 'function') await (r.component as () => Promise<unknown>)()
  }
}

/** Flushes promise callbacks and timers of zero delay a few rounds over. */
export async function settle(rounds = 4): Promise<void> {
  for (let i = 0; i < rounds; i++) await flushPromises()
}

/** Boots like the page does: bridge first, then store and router. */
export async function bootPage(options: FakeShellOptions & { withShell?: boolean } = {}) {
  const core = options.withShell === false ? null : installFakeShell(options)
  if (core) installBridge(await initBridge(), securitySnapshot)
  const pinia = createPinia()
  setActivePinia(pinia)
  const store = useVorlixStore()
  const routing = createRouting(() => store)
  store.setRouter(routing)
  await settle()
  return { core, pinia, routing, router: routing.router, store }
}

export const USER = {
  sub: 'u-1',
  name: 'Anna Muster',
  email: 'anna@example.test',
  groups: ['vpn-access'],
  rdpservers: [],
  webapps: [],
  sshservers: [],
}

/** The page's clocks under the test's hand: timers and animation frames. */
export function fakePageTimers(): void {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'],
  })
}

/** After a test of a booted page: no shell, no spies, real clocks again. */
export function endPage(): void {
  removeFakeShell()
  vi.restoreAllMocks()
  vi.useRealTimers()
}
