// Texts and tables of the support screen.
import type { BrandConfig, HealthCheck, HealthTarget, SecuritySnapshot, UpdateFlowState } from '@/types'

/** The four endpoints probed, in this order: sign-in discovery, backend health and readiness, update manifest. */
export function healthTargets(
  brand: BrandConfig | null | undefined,
  releaseHost: string = __ZV_RELEASE_HOST__,
): HealthTarget[] {
  const keycloakUrl = brand?.keycloak?.url ?? __ZV_BUILD_BRAND__.keycloakUrl
  const realm = brand?.keycloak?.realm ?? __ZV_BUILD_BRAND__.realm
  const ccd = brand?.api?.ccdEndpoint ?? __ZV_BUILD_BRAND__.ccdEndpoint
  let backendHost = ''
  try {
    backendHost = new URL(ccd).host
  } catch {
    backendHost = ''
  }
  const base = keycloakUrl.replace(/\/+$/, '')
  return [
    ['Keycloak SSO', `${base}/realms/${encodeURIComponent(realm)}/.well-known/openid-configuration`],
    ['CCD API', `https://${backendHost}/health`],
    ['VPN Auth oauth2', `https://${backendHost}/ready`],
    ['Update Server', `https://${releaseHost}/vorlix/latest.json`],
  ]
}

const pad = (n: number) => String(n).padStart(2, '0')

/** Time left of the access token: "in 4m 7s", "abgelaufen", or "—" without one. */
export function tokenCountdown(expiresAtMs: number | null | undefined, nowMs: number): string {
  if (expiresAtMs == null) return '—'
  const remaining = Math.max(0, expiresAtMs - nowMs)
  if (remaining === 0) return 'abgelaufen'
  const seconds = Math.floor(remaining / 1000)
  return `in ${Math.floor(seconds / 60)}m ${seconds % 60}s`
}

export function tokenLifetime(seconds: number | null | undefined): string {
  if (seconds == null || seconds === 0) return '—'
  if (seconds < 60) return `${seconds}s`
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`
}

function germanDate(d: Date): string {
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`
}

/** Issue time of the token (Unix seconds) in local time, as day.month.year, hours:minutes:seconds. */
export function issuedAt(iat: number | null | undefined): string {
  if (iat == null) return '—'
  const d = new Date(iat * 1000)
  return `${germanDate(d)}, ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

/** Publication date of an update; a text that is no date is shown as it is. */
export function publishedAt(text: string | null | undefined): string {
  if (text == null || text === '') return '—'
  const d = new Date(text)
  if (Number.isNaN(d.getTime())) return text
  return `${germanDate(d)}, ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

export function healthDetail(h: HealthCheck): string {
  if (h.ok) return `${h.statusCode} · ${h.latencyMs} ms`
  return h.error || 'Fehler'
}

export type DotTone = 'ok' | 'warn' | 'error'

export function serviceTone(state: string | null | undefined): DotTone {
  if (state === 'Running') return 'ok'
  if (state === 'NotInstalled' || state === 'Stopped') return 'error'
  return 'warn'
}

export interface UpdateStatus {
  pill: string
  tone: 'info' | 'warn' | 'error' | 'ok'
  summary: string
  detail: string
}

/** The update card's status, decided in this order. */
export function updateStatus(
  checking: boolean,
  slice: UpdateFlowState,
  availableLabel: string,
  installedLabel: string,
): UpdateStatus {
  if (checking || slice.state === 'checking') {
    return {
      pill: 'Prüfung läuft',
      tone: 'info',
      summary: 'Update-Server wird geprüft',
      detail: 'Manifest und Release-Metadaten werden geladen.',
    }
  }
  switch (slice.state) {
    case 'available':
      return {
        pill: 'Update verfügbar',
        tone: 'warn',
        summary: `${availableLabel} ist bereit zum Download`,
        detail: 'Silent-Install läuft danach über den VPN-Service ohne polkit-Abfrage.',
      }
    case 'downloading':
      return {
        pill: 'Download läuft',
        tone: 'info',
        summary: `${slice.percent}% geladen`,
        detail: 'Größe unbekannt, Download läuft im Hintergrund.',
      }
    case 'ready':
      return {
        pill: 'Install bereit',
        tone: 'warn',
        summary: `${availableLabel} kann installiert werden`,
        detail: 'Die App beendet sich kurz und startet nach erfolgreichem Update automatisch neu.',
      }
    case 'applying':
      return {
        pill: 'Installation läuft',
        tone: 'info',
        summary: 'Silent-Install wird ausgeführt',
        detail: 'Der VPN-Service übernimmt das Update und startet die App danach wieder.',
      }
    case 'error':
      return {
        pill: 'Prüfung fehlgeschlagen',
        tone: 'error',
        summary: 'Update-Server konnte nicht geprüft werden',
        detail: 'Fehlerdetails siehe unten.',
      }
    default:
      return {
        pill: 'Aktuell',
        tone: 'ok',
        summary: `Installiert: ${installedLabel}`,
        detail: 'Keine neuere Version gemeldet.',
      }
  }
}

export interface SecurityRow {
  label: string
  text: string
  code: string | null
}

const cut = (text: string | null | undefined, n: number) => `${(text ?? '').slice(0, n)}…`

/** The English security summary. */
export function securityRows(s: SecuritySnapshot): SecurityRow[] {
  let login = s.loginMode
  if (s.acrCurrent != null) login += ` (ACR ${s.acrCurrent})`
  if (s.tokenExpiresIn != null) login += ` — expires in ${s.tokenExpiresIn}s`
  return [
    { label: 'Login', text: login, code: null },
    {
      label: 'DPoP',
      text: `${s.dpopActive ? 'active' : 'inactive'} (${s.dpopMode})`,
      code: `jkt=${cut(s.dpopKeyThumbprint, 12)}`,
    },
    { label: 'VPN', text: s.vpnState, code: s.leaseId ? `lease=${cut(s.leaseId, 8)}` : null },
    { label: 'Build', text: s.buildId, code: `sha256=${cut(s.binaryHash, 12)}` },
    { label: 'CSP', text: '', code: `digest=${cut(s.cspDigest, 12)}` },
  ]
}
