// window.vorlix: the one object through which the screens reach the core.
// Every method resolves to a BridgeResult and never throws.
import { invoke, type JsonArgs } from '@shell/core'
import { listen, type UnlistenFn } from '@shell/event'
import { check, type Update } from '@shell/updater'
import type {
  BrandConfig,
  BridgeResult,
  FlowSnapshot,
  HealthCheck,
  HealthTarget,
  LogFileKind,
  NetworkTelemetry,
  StateChange,
  AuthFlowState,
  VpnFlowState,
  PreflightFlowState,
  UpdateFlowState,
  UpdateCheckResult,
} from './types'

const TAG = '[bridge]'
export const UPDATE_CHECK_TIMEOUT_MS = 15_000
export const UPDATE_CHECK_TIMEOUT_TEXT = 'Update-Server nicht erreichbar (Timeout 15s)'

export type Unsubscribe = () => void
type Subscribe<T> = (callback: (payload: T) => void) => Unsubscribe

export interface VorlixBridge {
  readonly brandData: BrandConfig | null
  readonly appVersion: string

  onStateChange: Subscribe<StateChange>
  onFlowAuth: Subscribe<AuthFlowState>
  onFlowVpn: Subscribe<VpnFlowState>
  onFlowPreflight: Subscribe<PreflightFlowState>
  onFlowUpdate: Subscribe<UpdateFlowState>
  onNetworkTelemetry: Subscribe<NetworkTelemetry>

  flowSnapshot(): Promise<BridgeResult<FlowSnapshot>>
  getState(): Promise<BridgeResult<StateChange>>
  authBeginLogin(email?: string | null): Promise<BridgeResult>
  authCancelLogin(): Promise<BridgeResult>
  logout(): Promise<BridgeResult>
  preflightRun(): Promise<BridgeResult>
  getPreflight(): Promise<BridgeResult>
  vpnConnect(): Promise<BridgeResult>
  vpnDisconnect(): Promise<BridgeResult>
  getStats(): Promise<BridgeResult>
  getPing(): Promise<BridgeResult>
  openExternal(url: string): Promise<BridgeResult>
  launchRdp(target: string): Promise<BridgeResult>
  getAppInfo(): Promise<BridgeResult>
  getClientInfo(): Promise<BridgeResult>
  getAuthDiag(): Promise<BridgeResult>
  getVpnDiag(): Promise<BridgeResult>
  getLogPaths(): Promise<BridgeResult>
  openLogPath(kind: LogFileKind): Promise<BridgeResult>
  openEventViewer(): Promise<BridgeResult>
  readServiceEvents(count?: number | null): Promise<BridgeResult>
  runHealthChecks(targets: HealthTarget[]): Promise<BridgeResult<HealthCheck[]>>
  createDiagnosticsBundle(healthResults: HealthCheck[]): Promise<BridgeResult>
  installUpdate(): Promise<BridgeResult>

  checkUpdate(): Promise<BridgeResult<UpdateCheckResult>>
  downloadUpdate(): Promise<BridgeResult<string>>
  cancelDownload(): Promise<BridgeResult>

  login(): Promise<BridgeResult>
  cancelLogin(): Promise<BridgeResult>
  reopenLoginBrowser(): Promise<BridgeResult>
}

/** Text form of a failure: the shell's text unchanged, an error object as "Name: message". */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return `${err.name}: ${err.message}`
  if (err && typeof err === 'object' && 'message' in err) {
    const e = err as { name?: unknown; message?: unknown }
    return `${String(e.name ?? 'Error')}: ${String(e.message)}`
  }
  return String(err)
}

export async function callCommand<T = unknown>(cmd: string, args: JsonArgs = {}): Promise<BridgeResult<T>> {
  try {
    const data = await invoke<T>(cmd, args)
    return { ok: true, data: (data === undefined ? null : data) as T }
  } catch (err) {
    return { ok: false, error: errorText(err) }
  }
}

/** Removes a listener; a refusal by the shell is only logged. */
function removeListener(event: string, fn: UnlistenFn): void {
  try {
    void Promise.resolve(fn()).catch((err) => console.warn(`${TAG} ${event} unlisten failed:`, err))
  } catch (err) {
    console.warn(`${TAG} ${event} unlisten failed:`, err)
  }
}

function subscription<T>(event: string, warnText: string): Subscribe<T> {
  return (callback) => {
    let cancelled = false
    let unlisten: UnlistenFn | null = null
    listen<T>(event, (e) => callback(e.payload)).then(
      (fn) => {
        if (cancelled) removeListener(event, fn)
        else unlisten = fn
      },
      (err) => console.warn(`${TAG} ${warnText}`, err),
    )
    return () => {
      cancelled = true
      const fn = unlisten
      unlisten = null
      if (fn) removeListener(event, fn)
    }
  }
}

function deprecated(consoleText: string, error: string): () => Promise<BridgeResult> {
  return async () => {
    console.error(`${TAG} ${consoleText}`)
    return { ok: false, error }
  }
}

/** Invokes security_snapshot; the support screen imports this directly. */
export function securitySnapshot(): Promise<BridgeResult> {
  return callCommand('security_snapshot')
}

/** Reads brand data and version (strictly one after the other) and builds the bridge. */
export async function initBridge(): Promise<VorlixBridge> {
  let brandData: BrandConfig | null = null
  let appVersion = ''
  let pendingUpdate: Update | null = null

  const brand = await callCommand<BrandConfig>('get_brand')
  if (brand.ok) brandData = brand.data ?? null
  else console.warn(`${TAG} get_brand failed:`, brand.error)

  const version = await callCommand<string>('get_version')
  if (version.ok) appVersion = typeof version.data === 'string' ? version.data : ''
  else console.warn(`${TAG} get_version failed:`, version.error)

  const bridge: VorlixBridge = {
    get brandData() {
      return brandData
    },
    get appVersion() {
      return appVersion
    },

    onStateChange: subscription('vorlix:state-change', 'listen failed:'),
    onFlowAuth: subscription('flow:auth', 'flow:auth listen failed:'),
    onFlowVpn: subscription('flow:vpn', 'flow:vpn listen failed:'),
    onFlowPreflight: subscription('flow:preflight', 'flow:preflight listen failed:'),
    onFlowUpdate: subscription('flow:update', 'flow:update listen failed:'),
    onNetworkTelemetry: subscription('network:telemetry', 'network:telemetry listen failed:'),

    flowSnapshot: () => callCommand('flow_snapshot'),
    getState: () => callCommand('get_state'),
    authBeginLogin: (email) => {
      const trimmed = typeof email === 'string' ? email.trim() : ''
      return callCommand('auth_begin_login', trimmed ? { email: trimmed } : {})
    },
    authCancelLogin: () => callCommand('auth_cancel_login'),
    logout: () => callCommand('logout'),
    preflightRun: () => callCommand('preflight_run'),
    getPreflight: () => callCommand('preflight'),
    vpnConnect: () => callCommand('vpn_connect'),
    vpnDisconnect: () => callCommand('vpn_disconnect'),
    getStats: () => callCommand('get_stats'),
    getPing: () => callCommand('get_ping'),
    openExternal: (url) => callCommand('open_external', { url }),
    launchRdp: (target) => callCommand('launch_rdp', { target }),
    getAppInfo: () => callCommand('get_app_info'),
    getClientInfo: () => callCommand('get_client_info'),
    getAuthDiag: () => callCommand('get_auth_diag'),
    getVpnDiag: () => callCommand('get_vpn_diag'),
    getLogPaths: () => callCommand('get_log_paths'),
    openLogPath: (kind) => callCommand('open_log_path', { kind }),
    openEventViewer: () => callCommand('open_event_viewer'),
    readServiceEvents: (count) => callCommand('read_service_events', { maxCount: count ?? 50 }),
    runHealthChecks: (targets) => callCommand('run_health_checks', { targets }),
    createDiagnosticsBundle: (healthResults) => callCommand('create_diagnostics_bundle', { healthResults }),
    installUpdate: () => {
      // The core checks, downloads and verifies the installer itself.
      pendingUpdate = null
      return callCommand('install_update')
    },

    async checkUpdate() {
      const timeout = new Promise<never>((_, reject) =>
        setTimeout(() => reject(new Error(UPDATE_CHECK_TIMEOUT_TEXT)), UPDATE_CHECK_TIMEOUT_MS),
      )
      try {
        const update = await Promise.race([check(), timeout])
        if (!update) return { ok: true, data: { available: false } }
        pendingUpdate = update
        const data: UpdateCheckResult = {
          available: true,
          version: update.version,
          changelog: update.body ?? '',
        }
        if (update.date != null) data.publishedAt = update.date
        return { ok: true, data }
      } catch (err) {
        console.warn(`${TAG} check update failed:`, err)
        return { ok: false, error: errorText(err) }
      }
    },
    async downloadUpdate() {
      const update = pendingUpdate
      if (!update) return { ok: false, error: 'No pending update' }
      try {
        await update.download(() => {})
        return { ok: true, data: 'downloaded' }
      } catch (err) {
        console.warn(`${TAG} download update failed:`, err)
        return { ok: false, error: errorText(err) }
      }
    },
    async cancelDownload() {
      pendingUpdate = null
      return { ok: true }
    },

    login: deprecated(
      'login() is deprecated; use authBeginLogin()',
      'login() deprecated; migrate LoginView to authBeginLogin',
    ),
    cancelLogin: deprecated(
      'cancelLogin() is deprecated; use authCancelLogin()',
      'cancelLogin() deprecated; migrate LoginView to authCancelLogin',
    ),
    reopenLoginBrowser: deprecated(
      'reopenLoginBrowser() has been removed; the sign-in screen links the address itself',
      'reopenLoginBrowser() removed',
    ),
  }
  return Object.freeze(bridge)
}

declare global {
  interface Window {
    vorlix?: VorlixBridge
  }
}
