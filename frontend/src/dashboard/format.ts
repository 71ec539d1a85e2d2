// Number and text forms of the dashboard.

const KIB = 1024
const MIB = 1024 * 1024
const GIB = 1024 * 1024 * 1024

/** A rate in bytes per second; the unit is chosen on the exact rate, the decimals afterwards. */
export function formatSpeed(rate: number): string {
  if (rate < KIB) return `${rate.toFixed(0)} B/s`
  if (rate < MIB) return `${(rate / KIB).toFixed(0)} KB/s`
  return `${(rate / MIB).toFixed(1)} MB/s`
}

/** A byte count transferred since the tunnel came up. */
export function formatTotal(bytes: number): string {
  if (bytes < KIB) return `${bytes} B gesamt`
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB gesamt`
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MB gesamt`
  return `${(bytes / GIB).toFixed(2)} GB gesamt`
}

export type LatencyTone = 'muted' | 'good' | 'warn' | 'bad'

export function latencyTone(ms: number | null | undefined): LatencyTone {
  if (ms == null) return 'muted'
  if (ms < 50) return 'good'
  if (ms < 100) return 'warn'
  return 'bad'
}

export function latencyText(ms: number | null | undefined): string {
  return ms == null ? '—' : `${ms} ms`
}

/** The server's name without a trailing port. */
export function endpointText(server: string | null | undefined): string {
  if (!server) return '—'
  const colon = server.lastIndexOf(':')
  if (colon >= 0 && /^\d+$/.test(server.slice(colon + 1))) return server.slice(0, colon)
  return server
}

/** Elapsed whole seconds as hours:minutes:seconds; the hours are not capped. */
export function formatElapsed(seconds: number): string {
  const pad = (n: number) => String(n).padStart(2, '0')
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  return `${pad(h)}:${pad(m)}:${pad(seconds % 60)}`
}
