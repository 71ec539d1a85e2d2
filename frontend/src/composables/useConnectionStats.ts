import { ref, watch } from 'vue'
import { formatSpeed, formatTotal } from '@/dashboard/format'
import { useVorlixStore } from '@/store'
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

/**
 * Traffic rates, totals and latency of the tunnel while it is up. Both polls
 * follow the page's rule for a hidden page (usePolling): the previous sample
 * stays meanwhile, so the first rate after it spans the pause.
 */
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
      const { bytesIn, bytesOut } = r.data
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
      latencyMs.value = r.ok ? (r.data?.latencyMs ?? null) : null
    } catch {
      latencyMs.value = null
    }
  }

  const stats = usePolling(statsRun, STATS_MS)
  const ping = usePolling(pingRun, PING_MS)

  function reset(connected: boolean): void {
    previous = null
    downloadSpeed.value = 0
    uploadSpeed.value = 0
    totalDown.value = 0
    totalUp.value = 0
    const initial = connected ? options.initialLatencyMs() : null
    latencyMs.value = initial ?? null
  }

  // Synchronous: the polls stop in the very change that ends the connection,
  // before any render, whoever removes the hero afterwards.
  watch(
    options.isConnected,
    (connected) => {
      if (connected) {
        reset(true)
        stats.start()
        ping.start()
      } else {
        stats.stop()
        ping.stop()
        reset(false)
      }
    },
    { immediate: true, flush: 'sync' },
  )

  // Telemetry fills a missing latency; a measured one is never replaced by it.
  watch(options.initialLatencyMs, (value) => {
    if (value != null && latencyMs.value == null) latencyMs.value = value
  })

  return { downloadSpeed, uploadSpeed, totalDown, totalUp, latencyMs, formatSpeed, formatTotal }
}
