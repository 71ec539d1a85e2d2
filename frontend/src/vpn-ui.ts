export type IndicatorStatus = 'connecting' | 'connected' | 'error' | 'disconnected'
export type Tone = 'warning' | 'success' | 'error' | 'neutral'

export interface VpnUiState {
  indicatorStatus: IndicatorStatus
  tone: Tone
  footerLabel: string
  progressPercent: number
}

const STATES: Record<string, VpnUiState> = {
  connecting: { indicatorStatus: 'connecting', tone: 'warning', footerLabel: 'VPN-Server wird kontaktiert', progressPercent: 25 },
  auth_pending: { indicatorStatus: 'connecting', tone: 'warning', footerLabel: 'SSO-Freigabe wird bestätigt', progressPercent: 55 },
  reconnecting: { indicatorStatus: 'connecting', tone: 'warning', footerLabel: 'Tunnel wird aufgebaut', progressPercent: 75 },
  connected: { indicatorStatus: 'connected', tone: 'success', footerLabel: 'Verbunden', progressPercent: 100 },
  error: { indicatorStatus: 'error', tone: 'error', footerLabel: 'Fehler beim Aufbau', progressPercent: 0 },
}

const IDLE: VpnUiState = { indicatorStatus: 'disconnected', tone: 'neutral', footerLabel: 'Getrennt', progressPercent: 0 }

/** How a VPN flow state name looks on screen. */
export function describeVpnState(state: string | null | undefined): VpnUiState {
  const found = state != null && Object.prototype.hasOwnProperty.call(STATES, state) ? STATES[state] : IDLE
  return { ...found }
}
