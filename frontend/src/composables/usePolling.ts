import { getCurrentScope, onScopeDispose } from 'vue'

export interface Polling {
  start(): void
  stop(): void
}

/**
 * Runs `run` now and then again `delayMs` after each run has finished, so runs
 * never overlap. A failing run does not end the poll.
 */
export function usePolling(run: () => unknown, delayMs: number): Polling {
  let active = false
  let running = false
  let timer: ReturnType<typeof setTimeout> | null = null

  async function tick(): Promise<void> {
    timer = null
    if (!active || running) return
    running = true
    try {
      await run()
    } catch {
      // the next run may succeed
    } finally {
      running = false
    }
    if (active) timer = setTimeout(tick, delayMs)
  }

  function stop(): void {
    active = false
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
  }

  function start(): void {
    stop()
    active = true
    void tick()
  }

  if (getCurrentScope()) onScopeDispose(stop)
  return { start, stop }
}
