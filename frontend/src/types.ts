// Shapes the core sends to the page.

export interface UserInfo {
  sub: string
  name: string
  email: string
  groups: string[]
  rdpservers: string[]
  webapps: string[]
  sshservers: string[]
}

export interface AppEntry {
  type: 'web' | 'rdp' | 'ssh' | string
  name: string
  target: string
  group: string
}

/** A partial screen state: only the keys that the sender set are present. */
export interface StateChange {
  screen?: string
  user?: UserInfo | null
  apps?: AppEntry[]
  error?: string | null
  [other: string]: unknown
}

export interface ScreenState {
  screen: string
  user: UserInfo | null
  apps: AppEntry[]
  error: string | null
}

export type ConnectStep = 'resolving' | 'tls_handshake' | 'auth_pending' | 'tunnel_up'

export type VpnFlowState =
  | { state: 'disconnected' }
  | { state: 'connecting'; step: ConnectStep }
  | { state: 'auth_pending'; challenge_url: string }
  | { state: 'connected'; since: number; server: string; vpnIp: string; gateway: string | null }
  | { state: 'reconnecting'; attempt: number }
  | { state: 'disconnecting' }
  | { state: 'error'; message: string }

export type AuthFlowState =
  | { state: 'logged_out' }
  | { state: 'authenticating'; auth_url: string; port: number }
  | { state: 'authenticated'; email: string; acr: number | null; expires_at: number }
  | { state: 'refreshing'; email: string; acr: number | null }
  | { state: 'error'; message: string; recoverable: boolean }

export interface CheckResult {
  name: string
  ok: boolean
  detail: string | null
}

export type PreflightFlowState =
  | { state: 'idle' }
  | { state: 'running'; phase: 'auth' | 'network' | 'config'; completed: number; total: number }
  | { state: 'ready'; checks: CheckResult[] }
  | { state: 'failed'; checks: CheckResult[]; blocker: string }

export type UpdateFlowState =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'available'; version: string; notes: string }
  | { state: 'downloading'; percent: number; version: string }
  | { state: 'ready'; version: string }
  | { state: 'applying' }
  | { state: 'error'; phase: 'check' | 'download' | 'apply'; message: string }

export interface FlowSnapshot {
  auth: AuthFlowState
  preflight: PreflightFlowState
  vpn: VpnFlowState
  update: UpdateFlowState
}

/** The tunnel's counters (`get_stats`); the dashboard turns the byte counts into rates. */
export interface VpnStats {
  bytesIn: number
  bytesOut: number
  packetsIn: number
  packetsOut: number
  lastPacketReceived: number
}

/** One echo to the tunnel's gateway (`get_ping`). */
export interface PingReply {
  latencyMs: number
}

export interface NetworkTelemetry {
  wanIp: string | null
  latencyMs: number | null
  updatedAt: number
}

export interface BrandConfig {
  keycloak: { url: string; realm: string; clientId: string; redirectUri: string }
  vpn: { mode: string; configEndpoint: string }
  api: { ccdEndpoint: string }
  server?: { location?: { city: string; country: string } | null } | null
  rdp?: { zezHosts: string[] } | null
  [other: string]: unknown
}

/** The result of every page call into the core or the updater. */
export type BridgeResult<T = unknown> = { ok: true; data?: T } | { ok: false; error: string }

export interface UpdateCheckResult {
  available: boolean
  version?: string
  changelog?: string
  publishedAt?: string
}

export type HealthTarget = [label: string, url: string]

export interface HealthCheck {
  label: string
  url: string
  ok: boolean
  statusCode: number | null
  latencyMs: number | null
  error: string | null
}

export type LogFileKind = 'appLog' | 'installLog' | 'webView2Cache' | 'installDir' | 'logFolder'

export interface AppInfo {
  appVersion: string
  gitCommit: string
  buildDate: string
  shellVersion: string
  installDir: string
}

export interface ClientInfo {
  osName: string
  osVersion: string
  osEdition: string | null
  arch: string
  hostname: string
  username: string
  webview2Version: string | null
  localIp: string | null
  allIpv4: string[]
  wanIp: string | null
}

export interface AuthDiag {
  keycloakUrl: string
  realm: string
  clientId: string
  redirectUri: string
  expectedIssuer: string
  authenticated: boolean
  hasRefreshToken: boolean
  sub: string | null
  email: string | null
  iat: number | null
  exp: number | null
  iss: string | null
  azp: string | null
  jwtLifetimeSeconds: number | null
  groupCount: number | null
}

export interface VpnDiag {
  serviceState: string
  servicePid: number | null
  serviceBinaryPath: string | null
  wintunAdapterPresent: boolean
  wintunAdapterStatus: string | null
}

export interface LogPaths {
  appLog: string
  installLog: string
  serviceEventLog: string
  webview2Cache: string
  installDir: string
}

export interface SecuritySnapshot {
  loginMode: string
  clientId: string
  acrCurrent: number | null
  tokenExpiresIn: number | null
  refreshRotationEnabled: boolean
  dpopActive: boolean
  dpopKeyThumbprint: string
  dpopMode: string
  vpnState: string
  leaseId: string | null
  serviceHeartbeatOk: boolean
  binaryHash: string
  buildId: string
  cspDigest: string
}

export interface DiagnosticsBundle {
  path: string
  password: string
}
