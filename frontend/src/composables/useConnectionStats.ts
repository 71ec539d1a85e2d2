import { ref, watch } from 'vue'
import { formatSpeed, formatTotal } from '@/dashboard/format'
import { useVorlixStore } from '@/store'
import { usePageVisible } from './usePageVisible'
import { usePolling } from './usePolling'

const STATS_MS = 2_000
const PING_MS = 5_000

export interface ConnectionStatsOptions {
  isConnected: () => boolean
  /** The telemetry latency of the store, or null. */
  initialLatencyMs: () => number | null
}

interface Sample {
  bytesIn: number
  bytesOut: number
  timestamp: number
}

/** Traffic rates, totals and latency of the tunnel while it is up. */
export function useConnectionStats(options: ConnectionStatsOptions) {
  const store = useVorlixStore()
  const downloadSpeed = ref(0)
  const uploadSpeed = ref(0)
  const totalDown = ref(0)
  const totalUp = ref(0)
  const latencyMs = ref<number | null>(null)
  let previous: Sample | null = null

  async function statsRun(): Promise<void> {
    if (!options.isConnected()) return
    try {
      const r = await store.getStats()
      // A failed reply keeps the previous sample, so the next rate spans the gap.
      if (!r.ok || r.data == null) return
      const { bytesIn, bytesOut } = r.data as { bytesIn: number; bytesOut: number }
      const now = Date.now()
      totalDown.value = bytesIn
      totalUp.value = bytesOut
      if (previous) {
        const elapsed = (now - previous.timestamp) / 1000
        if (elapsed > 0) {
          // A restarted tunnel counts from zero again: never a negative rate.
          downloadSpeed.value = Math.max(0, (bytesIn - previous.bytesIn) / elapsed)
          uploadSpeed.value = Math.max(0, (bytesOut - previous.bytesOut) / elapsed)
        }
      }
      previous = { bytesIn, bytesOut, timestamp: now }
    } catch {
      // the next run may succeed
    }
  }

  async function pingRun(): Promise<void> {
    if (!options.isConnected()) return
    try {
      const r = await store.getPing()
      const data = r.ok ? (r.data as { latencyMs?: number } | null | undefined) : null
      latencyMs.value = data == null ? null : (data.latencyMs ?? null)
    } catch {
      latencyMs.value = null
    }
  }

  const stats = usePolling(statsRun, STATS_MS)
  const ping = usePolling(pingRun, PING_MS)
  // Nobody sees the numbers while the page is hidden (the window in the tray):
  // both polls rest and run at once when it is shown again. The previous
  // sample stays, so the first rate after that spans the pause.
  const visible = usePageVisible()

  function startPolls(): void {
    if (!visible.value) return
    stats.start()
    ping.start()
  }

  function reset(connected: boolean): void {
    previous = null
    downloadSpeed.value = 0
    uploadSpeed.value = 0
    totalDown.value = 0
    totalUp.value = 0
    const initial = connected ? options.initialLatencyMs() : null
    latencyMs.value = initial ?? null
  }

  watch(
    options.isConnected,
    (connected) => {
      if (connected) {
        reset(true)
        startPolls()
      } else {
        stats.stop()
        ping.stop()
        reset(false)
      }
    },
    { immediate: true },
  )

  watch(visible, (shown) => {
    if (!options.isConnected()) return
    if (shown) {
      startPolls()
    } else {
      stats.stop()
      ping.stop()
    }
  })

  // Telemetry fills a missing latency; a measured one is never replaced by it.
  watch(options.initialLatencyMs, (value) => {
    if (value != null && latencyMs.value == null) latencyMs.value = value
  })

  return { downloadSpeed, uploadSpeed, totalDown, totalUp, latencyMs, formatSpeed, formatTotal }
}
