// Tables of the preflight screen: texts by flow state, the steps and the ring.

export const RING_RADIUS = 92
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS

/** Dash offset that lets the ring's bar cover `percent` of the circle. */
export function ringOffset(percent: number): number {
  return RING_CIRCUMFERENCE - (percent / 100) * RING_CIRCUMFERENCE
}

export const PHASE_TEXTS: Record<string, string> = {
  auth: 'Prüfe Berechtigung…',
  network: 'Prüfe Netzwerkverbindung…',
  config: 'Prüfe Konfiguration…',
}

/** Header and orb note while no connection is being built, by preflight state. */
export function orbHeader(state: string) {
  return Object.hasOwn(ORB_HEADERS, state) ? ORB_HEADERS[state] : ORB_HEADERS.idle
}

const ORB_HEADERS: Record<string, { title: string; line: string | null; note: string | null }> = {
  failed: { title: 'Verbindung blockiert', line: 'Eine Voraussetzung ist noch nicht erfüllt.', note: 'Nicht bereit' },
  ready: { title: 'Bereit', line: null, note: null },
  running: { title: 'System wird geprüft', line: 'Voraussetzungen werden geladen.', note: 'Bitte warten' },
  idle: { title: 'System wird geprüft', line: 'Voraussetzungen werden geladen.', note: 'Bitte warten' },
}

export type StepMark = '' | 'active' | 'done'

const STEPS: Record<string, [StepMark, StepMark, StepMark]> = {
  connecting: ['active', '', ''],
  auth_pending: ['done', 'active', ''],
  reconnecting: ['done', 'done', 'active'],
  connected: ['done', 'done', 'done'],
}

/** Marks of the steps "VPN-Server", "SSO" and "Tunnel" by VPN flow state. */
export function stepMarks(vpnState: string): [StepMark, StepMark, StepMark] {
  return Object.hasOwn(STEPS, vpnState) ? STEPS[vpnState] : ['', '', '']
}

export type CheckIcon = 'key' | 'chip' | 'server' | 'gear'

export function checkIcon(name: string): CheckIcon {
  if (name.includes('Berechtigung')) return 'key'
  if (name.includes('Dienst')) return 'chip'
  if (name.includes('Server')) return 'server'
  return 'gear'
}
