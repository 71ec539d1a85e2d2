// The page's one store: a mirror of the core's screen state, the four flows and
// the latest network sample. The core announces the screen; the store follows.
import { defineStore } from 'pinia'
import { computed, reactive, readonly, shallowRef } from 'vue'
import { bridge, reach } from './core'
import type { VorlixBridge } from './bridge'
import { isSignedIn } from './flowStates'
import type { Routing } from './routing'
import { writeStorage } from './storage'
import type {
  AuthFlowState,
  BridgeResult,
  NetworkTelemetry,
  PreflightFlowState,
  ScreenState,
  StateChange,
  UpdateFlowState,
  VpnFlowState,
} from './types'

export { targetRoute } from './routing'

const TAG = '[vorlix]'
/** Session-storage key of the signed-out mark, which holds back the automatic sign-in. */
export const SIGNED_OUT_KEY = 'zarn-has-logged-out'
/**
 * The sign-in slice until the core has reported one: a page that boots into a
 * running session goes from this straight to authenticated without a sign-in.
 */
export const AUTH_BEFORE_CORE: AuthFlowState = { state: 'logged_out' }

/** Equal as the core sends them: the same JSON text. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false
  return JSON.stringify(a) === JSON.stringify(b)
}

export const useVorlixStore = defineStore('vorlix', () => {
  const screenState = reactive<ScreenState>({ screen: 'login', user: null, apps: [], error: null })
  const updaterStartup = reactive({ pending: false })
  const auth = shallowRef<AuthFlowState>(AUTH_BEFORE_CORE)
  const vpn = shallowRef<VpnFlowState>({ state: 'disconnected' })
  const preflight = shallowRef<PreflightFlowState>({ state: 'idle' })
  const update = shallowRef<UpdateFlowState>({ state: 'idle' })
  const network = shallowRef<NetworkTelemetry>({ wanIp: null, latencyMs: null, updatedAt: 0 })

  let routing: Routing | null = null
  let inFlight: Promise<void> | null = null

  function merge(payload: StateChange | null | undefined): void {
    if (!payload || typeof payload !== 'object') return
    // Key by key, a null carried like any value. A token refresh announces the
    // same user and apps again: keeping the stored values spares every view
    // that shows them a render.
    const { screen, user, apps, error } = payload
    if (screen !== undefined && screen !== screenState.screen) screenState.screen = screen
    if (user !== undefined && !sameValue(screenState.user, user)) screenState.user = user
    if (apps !== undefined && !sameValue(screenState.apps, apps)) screenState.apps = apps
    if (error !== undefined && error !== screenState.error) screenState.error = error
    if (screen !== undefined || user !== undefined) routing?.reroute()
  }

  // Creation: subscribe first, then ask for the snapshot, so no transition falls between.
  const b = bridge()
  if (!b) {
    console.warn(`${TAG} window.vorlix is not available; running without the core`)
  } else {
    b.onStateChange(merge)
    b.onFlowAuth((p) => {
      // Every sign-out leaves the mark, wherever it was started; the sign-in
      // screen may not exist when this change arrives.
      if (p?.state === 'logged_out' && isSignedIn(auth.value.state)) {
        writeStorage('session', SIGNED_OUT_KEY, 'true')
      }
      auth.value = p
    })
    b.onFlowVpn((p) => (vpn.value = p))
    b.onFlowPreflight((p) => (preflight.value = p))
    b.onFlowUpdate((p) => (update.value = p))
    b.onNetworkTelemetry((p) => (network.value = p))
    void b.flowSnapshot().then((r) => {
      if (!r.ok || !r.data) return
      const snap = r.data
      // A live event may have overtaken the snapshot; it then wins.
      if (auth.value.state === 'logged_out') auth.value = snap.auth
      else console.debug(`${TAG} flowSnapshot ignored for auth — live event already updated`)
      if (vpn.value.state === 'disconnected') vpn.value = snap.vpn
      if (preflight.value.state === 'idle') preflight.value = snap.preflight
      if (update.value.state === 'idle') update.value = snap.update
    })
  }

  // Forwarders: outside the shell they answer a failure instead of throwing.
  function forward<A extends unknown[], T>(
    call: (bridge: VorlixBridge, ...args: A) => Promise<BridgeResult<T>>,
  ): (...args: A) => Promise<BridgeResult<T>> {
    return (...args: A) => reach((b) => call(b, ...args))
  }

  const vpnDisconnect = forward((b) => b.vpnDisconnect())
  const vpnConnect = forward((b) => b.vpnConnect())

  return {
    state: computed(() => readonly(screenState)),
    updaterStartup: computed(() => readonly(updaterStartup)),
    auth: computed(() => auth.value),
    vpn: computed(() => vpn.value),
    preflight: computed(() => preflight.value),
    update: computed(() => update.value),
    network: computed(() => network.value),

    /** Hands over the page's routing, which follows this store from now on. */
    setRouter(r: Routing): void {
      routing = r
      r.reroute()
    },
    setStartupUpdateCheckPending(flag: boolean): void {
      updaterStartup.pending = flag
    },
    setError(text: string | null): void {
      screenState.error = text
    },
    syncState(): Promise<void> {
      const b = bridge()
      if (!b) return Promise.resolve()
      if (inFlight) return inFlight
      inFlight = (async () => {
        try {
          const r = await b.getState()
          if (r.ok) merge(r.data)
        } finally {
          inFlight = null
        }
      })()
      return inFlight
    },
    async vpnReconnect(): Promise<BridgeResult<null>> {
      screenState.error = null
      const r = await vpnDisconnect()
      if (!r.ok) return r
      return vpnConnect()
    },
    beginLogin: forward((b, email?: string | null) => b.authBeginLogin(email)),
    cancelAuthLogin: forward((b) => b.authCancelLogin()),
    logout: forward((b) => b.logout()),
    preflightRun: forward((b) => b.preflightRun()),
    vpnConnect,
    vpnDisconnect,
    openExternal: forward((b, url: string) => b.openExternal(url)),
    launchRdp: forward((b, target: string) => b.launchRdp(target)),
    getStats: forward((b) => b.getStats()),
    getPing: forward((b) => b.getPing()),
    checkUpdate: forward((b) => b.checkUpdate()),
    downloadUpdate: forward((b) => b.downloadUpdate()),
    cancelDownload: forward((b) => b.cancelDownload()),
    installUpdate: forward((b) => b.installUpdate()),
    login: forward((b) => b.login()),
    reopenLoginBrowser: forward((b) => b.reopenLoginBrowser()),
    runPreflight: forward((b) => b.getPreflight()),
  }
})

export type VorlixStore = ReturnType<typeof useVorlixStore>
