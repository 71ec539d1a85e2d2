// The core's commands as the page calls them: each name with the argument
// object it takes and the JSON it answers. The bridge is the one place that
// turns a reply into these types; everything above it reads them as typed.
import type {
  AppInfo,
  AuthDiag,
  BrandConfig,
  ClientInfo,
  DiagnosticsBundle,
  FlowSnapshot,
  HealthCheck,
  HealthTarget,
  LogFileKind,
  LogPaths,
  PingReply,
  SecuritySnapshot,
  StateChange,
  VpnDiag,
  VpnStats,
} from './types'

type NoArgs = Record<string, never>

export interface CommandMap {
  get_brand: { args: NoArgs; reply: BrandConfig }
  get_version: { args: NoArgs; reply: string }
  flow_snapshot: { args: NoArgs; reply: FlowSnapshot }
  get_state: { args: NoArgs; reply: StateChange }
  auth_begin_login: { args: { email?: string }; reply: string | null }
  auth_cancel_login: { args: NoArgs; reply: null }
  logout: { args: NoArgs; reply: null }
  preflight_run: { args: NoArgs; reply: null }
  preflight: { args: NoArgs; reply: unknown[] }
  vpn_connect: { args: NoArgs; reply: null }
  vpn_disconnect: { args: NoArgs; reply: null }
  get_stats: { args: NoArgs; reply: VpnStats | null }
  get_ping: { args: NoArgs; reply: PingReply | null }
  open_external: { args: { url: string }; reply: null }
  launch_rdp: { args: { target: string }; reply: null }
  get_app_info: { args: NoArgs; reply: AppInfo }
  get_client_info: { args: NoArgs; reply: ClientInfo }
  get_auth_diag: { args: NoArgs; reply: AuthDiag }
  get_vpn_diag: { args: NoArgs; reply: VpnDiag }
  get_log_paths: { args: NoArgs; reply: LogPaths }
  open_log_path: { args: { kind: LogFileKind }; reply: null }
  open_event_viewer: { args: NoArgs; reply: null }
  read_service_events: { args: { maxCount: number }; reply: string }
  run_health_checks: { args: { targets: HealthTarget[] }; reply: HealthCheck[] }
  create_diagnostics_bundle: { args: { healthResults: HealthCheck[] }; reply: DiagnosticsBundle }
  security_snapshot: { args: NoArgs; reply: SecuritySnapshot }
  install_update: { args: NoArgs; reply: null }
}

export type Command = keyof CommandMap
export type CommandArgs<C extends Command> = CommandMap[C]['args']
export type CommandReply<C extends Command> = CommandMap[C]['reply']
