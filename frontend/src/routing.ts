// Which screen the page shows, in one place. The core announces the screen and
// the page follows it (`reroute`), except while the support screen is open; a
// guard keeps every route consistent with the sign-in and VPN state.
//
// The router keeps its history in memory. The window has no address bar and
// no back button, and a screen change must never reach the document's
// history: WebKit refuses history calls past its rate limit, and the router's
// web history then falls back to loading the document anew, which drops
// everything the page holds (an open dialog, a typed address).
import { inject, type App, type InjectionKey } from 'vue'
import { createMemoryHistory, createRouter, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router'
import { isDashboardVpn, type VpnStateName } from './flowStates'
// Loaded with the page: a logout announces the sign-in screen one task before the
// flow reports logged_out, and the screen must exist by then to see that change.
import LoginView from './views/LoginView.vue'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    requiresVpn?: boolean
    noAuth?: boolean
  }
}

export type RoutePath = '/login' | '/preflight' | '/dashboard' | '/disconnecting' | '/support'
const SUPPORT: RoutePath = '/support'

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/login' },
  { path: '/login', name: 'login', component: LoginView },
  {
    path: '/preflight',
    name: 'preflight',
    component: () => import('./views/PreflightView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/dashboard',
    name: 'dashboard',
    component: () => import('./views/DashboardView.vue'),
    meta: { requiresAuth: true, requiresVpn: true },
  },
  {
    path: '/disconnecting',
    name: 'disconnecting',
    component: () => import('./views/DisconnectingView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: SUPPORT,
    name: 'support',
    component: () => import('./views/SupportView.vue'),
    meta: { noAuth: true },
  },
]

/** What routing decides by: the store's screen state and VPN slice. */
export interface RouteFacts {
  readonly state: { readonly screen?: string; readonly user?: unknown }
  readonly vpn: { readonly state: VpnStateName }
}

/** The route that a screen state and VPN state require. */
export function targetRoute(
  state: { readonly screen?: string; readonly user?: unknown },
  vpnState: VpnStateName | undefined,
): RoutePath {
  if (state.user == null) return '/login'
  if (state.screen === 'disconnecting') return '/disconnecting'
  if (state.screen === 'dashboard' || vpnState === 'connected') return '/dashboard'
  return '/preflight'
}

/** Loads the code of the named screens, otherwise fetched when each is first entered. */
export function loadScreens(names: readonly string[], table: RouteRecordRaw[] = routes): Promise<unknown> {
  const loaders = table
    .filter((r) => names.includes(String(r.name)) && typeof r.component === 'function')
    .map((r) => (r.component as () => Promise<unknown>)())
  return Promise.all(loaders)
}

export interface Routing {
  readonly router: Router
  /** Follows the core: shows the route the facts require, unless support is open. */
  reroute(): void
  /** The help toggle: opens the support screen. */
  openSupport(): Promise<unknown>
  /** The help toggle on the support screen: back to the route the facts require. */
  leaveSupport(): Promise<unknown>
  /** Installs the router and makes this object available to the screens. */
  install(app: App): void
}

const ROUTING: InjectionKey<Routing> = Symbol('routing')

/** The page's routing, inside a component of the app. */
export function useRouting(): Routing {
  const routing = inject(ROUTING)
  if (!routing) throw new Error('routing is not installed')
  return routing
}

export function createRouting(
  facts: () => RouteFacts,
  history: RouterHistory = createMemoryHistory(),
  table: RouteRecordRaw[] = routes,
): Routing {
  const router = createRouter({ history, routes: table })
  const target = (): RoutePath => {
    const f = facts()
    return targetRoute(f.state, f.vpn.state)
  }
  // The target of a navigation still under way (a screen's module may still be
  // loading): re-routing compares against it, not against the route still shown.
  let pendingPath: string | null = null

  router.beforeEach((to) => {
    const f = facts()
    const required = target()
    // The target may be the route being entered (the dashboard announced while
    // the VPN flow sits in error): redirecting there again would never end.
    const redirect = () => (required === to.path ? true : required)

    if (to.meta.noAuth) return true
    const hasUser = f.state.user != null
    if (to.path === '/login' && hasUser) return redirect()
    if (to.meta.requiresAuth && !hasUser) return '/login'
    if (to.meta.requiresVpn && !isDashboardVpn(f.vpn.state)) return redirect()
    return true
  })
  // After the guard: a redirected navigation is tracked by the one it starts.
  router.beforeEach((to) => {
    pendingPath = to.path
  })
  router.afterEach((to) => {
    if (pendingPath === to.path) pendingPath = null
  })
  router.onError(() => {
    pendingPath = null
  })

  const routing: Routing = {
    router,
    reroute() {
      const current = pendingPath ?? router.currentRoute.value.path
      if (current === SUPPORT) return
      const required = target()
      if (required === current) return
      // Set before the call: a replace to the route shown ends a pending
      // navigation without passing the guards.
      pendingPath = required
      void router.replace(required)
    },
    openSupport: () => router.replace(SUPPORT),
    leaveSupport: () => router.replace(target()),
    install(app) {
      app.use(router)
      app.provide(ROUTING, routing)
    },
  }
  return routing
}
