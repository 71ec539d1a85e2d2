// window.vorlix: the one object through which the screens reach the core.
// Every method resolves to a BridgeResult and never throws.
import { invoke } from '@shell/core'
import { listen, type UnlistenFn } from '@shell/event'
import { check, type Update } from '@shell/updater'
import type { Command, CommandArgs, CommandReply } from './commands'
import type {
  AuthFlowState,
  BrandConfig,
  BridgeResult,
  HealthCheck,
  HealthTarget,
  LogFileKind,
  NetworkTelemetry,
  PreflightFlowState,
  StateChange,
  UpdateCheckResult,
  UpdateFlowState,
  VpnFlowState,
} from './types'

const TAG = '[bridge]'
export const UPDATE_CHECK_TIMEOUT_MS = 15_000
export const UPDATE_CHECK_TIMEOUT_TEXT = 'Update-Server nicht erreichbar (Timeout 15s)'

export type Unsubscribe = () => void
type Subscribe<T> = (callback: (payload: T) => void) => Unsubscribe
/** What a command method resolves to: its command's reply, typed by the command map. */
type Reply<C extends Command> = Promise<BridgeResult<CommandReply<C>>>
/** The argument object, optional where the command takes none that are required. */
type ArgList<C extends Command> = Record<never, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]

export interface VorlixBridge {
  readonly brandData: BrandConfig | null
  readonly appVersion: string

  onStateChange: Subscribe<StateChange>
  onFlowAuth: Subscribe<AuthFlowState>
  onFlowVpn: Subscribe<VpnFlowState>
  onFlowPreflight: Subscribe<PreflightFlowState>
  onFlowUpdate: Subscribe<UpdateFlowState>
  onNetworkTelemetry: Subscribe<NetworkTelemetry>

  flowSnapshot(): Reply<'flow_snapshot'>
  getState(): Reply<'get_state'>
  authBeginLogin(email?: string | null): Reply<'auth_begin_login'>
  authCancelLogin(): Reply<'auth_cancel_login'>
  logout(): Reply<'logout'>
  preflightRun(): Reply<'preflight_run'>
  getPreflight(): Reply<'preflight'>
  vpnConnect(): Reply<'vpn_connect'>
  vpnDisconnect(): Reply<'vpn_disconnect'>
  getStats(): Reply<'get_stats'>
  getPing(): Reply<'get_ping'>
  openExternal(url: string): Reply<'open_external'>
  launchRdp(target: string): Reply<'launch_rdp'>
  getAppInfo(): Reply<'get_app_info'>
  getClientInfo(): Reply<'get_client_info'>
  getAuthDiag(): Reply<'get_auth_diag'>
  getVpnDiag(): Reply<'get_vpn_diag'>
  getLogPaths(): Reply<'get_log_paths'>
  openLogPath(kind: LogFileKind): Reply<'open_log_path'>
  openEventViewer(): Reply<'open_event_viewer'>
  readServiceEvents(count?: number | null): Reply<'read_service_events'>
  runHealthChecks(targets: HealthTarget[]): Reply<'run_health_checks'>
  createDiagnosticsBundle(healthResults: HealthCheck[]): Reply<'create_diagnostics_bundle'>
  installUpdate(): Reply<'install_update'>

  checkUpdate(): Promise<BridgeResult<UpdateCheckResult>>
  downloadUpdate(): Promise<BridgeResult<string>>
  cancelDownload(): Promise<BridgeResult<null>>

  login(): Promise<BridgeResult<never>>
  cancelLogin(): Promise<BridgeResult<never>>
  reopenLoginBrowser(): Promise<BridgeResult<never>>
}

/** Text form of a failure: the shell's text unchanged, an error object as "Name: message". */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return `${err.name}: ${err.message}`
  if (err && typeof err === 'object' && 'message' in err) {
    const name = 'name' in err ? err.name : undefined
    return `${String(name ?? 'Error')}: ${String(err.message)}`
  }
  return String(err)
}

/**
 * Invokes a command and answers its result; never throws. The one place where
 * a reply is taken as its command's type: the core answers each command with
 * the JSON that the command map names.
 */
export async function callCommand<C extends Command>(cmd: C, ...args: ArgList<C>): Reply<C> {
  try {
    const data = await invoke<CommandReply<C>>(cmd, args[0] ?? {})
    return { ok: true, data: data === undefined ? null : data }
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

function deprecated(consoleText: string, error: string): () => Promise<BridgeResult<never>> {
  return async () => {
    console.error(`${TAG} ${consoleText}`)
    return { ok: false, error }
  }
}

/** Invokes security_snapshot; the support screen imports this directly. */
export function securitySnapshot(): Reply<'security_snapshot'> {
  return callCommand('security_snapshot')
}

/** Reads brand data and version (strictly one after the other) and builds the bridge. */
export async function initBridge(): Promise<VorlixBridge> {
  let brandData: BrandConfig | null = null
  let appVersion = ''
  let pendingUpdate: Update | null = null

  const brand = await callCommand('get_brand')
  if (brand.ok) brandData = brand.data ?? null
  else console.warn(`${TAG} get_brand failed:`, brand.error)

  const version = await callCommand('get_version')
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
