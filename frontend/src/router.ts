import { createRouter, createWebHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import { targetRoute, useVorlixStore } from './store'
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
    path: '/support',
    name: 'support',
    component: () => import('./views/SupportView.vue'),
    meta: { noAuth: true },
  },
]

/** Loads the code of the named screens, otherwise fetched when each is first entered. */
export function loadScreens(names: readonly string[], table: RouteRecordRaw[] = routes): Promise<unknown> {
  const loaders = table
    .filter((r) => names.includes(String(r.name)) && typeof r.component === 'function')
    .map((r) => (r.component as () => Promise<unknown>)())
  return Promise.all(loaders)
}

export function createAppRouter(history: RouterHistory = createWebHistory('/'), table: RouteRecordRaw[] = routes) {
  const router = createRouter({ history, routes: table })

  router.beforeEach((to) => {
    const store = useVorlixStore()
    const target = targetRoute(store.state, store.vpn.state)
    // The target may be the route being entered (the dashboard announced while
    // the VPN flow sits in error): redirecting there again would never end.
    const redirect = () => (target === to.path ? true : target)

    if (to.meta.noAuth) return true
    const hasUser = store.state.user != null
    if (to.path === '/login' && hasUser) return redirect()
    if (to.meta.requiresAuth && !hasUser) return '/login'
    if (to.meta.requiresVpn && store.vpn.state !== 'connected' && store.vpn.state !== 'reconnecting') {
      return redirect()
    }
    return true
  })

  return router
}
