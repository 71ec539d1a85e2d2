import { getCurrentScope, onScopeDispose } from 'vue'

export interface Polling {
  /** Starts (or starts again): the first run at once, or after one delay with `firstAfterDelay`. */
  start(options?: { firstAfterDelay?: boolean }): void
  stop(): void
}

const pageHidden = (): boolean => document.visibilityState === 'hidden'

/**
 * Runs `run` now and then again `delayMs` after each run has finished, so runs
 * never overlap. A failing run does not end the poll.
 *
 * The page's one rule for a hidden page (the window in the tray or
 * minimised), kept here for every poll and timer of the page: while the page
 * is hidden no run starts. A run that falls due meanwhile waits and runs once
 * when the page is shown again, and the schedule goes on from there. Nobody
 * watches the screen meanwhile, and every call would wake the core and release
 * the events the shell holds for the hidden window.
 */
export function usePolling(run: () => unknown, delayMs: number): Polling {
  let active = false
  let running = false
  // A run fell due while the page was hidden.
  let due = false
  let timer: ReturnType<typeof setTimeout> | null = null

  async function tick(): Promise<void> {
    timer = null
    if (!active || running) return
    if (pageHidden()) {
      // Nothing is scheduled from here on until the page is shown.
      due = true
      return
    }
    due = false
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

  function onVisibility(): void {
    if (due && !pageHidden()) void tick()
  }

  function stop(): void {
    active = false
    due = false
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
  }

  function start(options: { firstAfterDelay?: boolean } = {}): void {
    stop()
    active = true
    if (options.firstAfterDelay) timer = setTimeout(tick, delayMs)
    else void tick()
  }

  document.addEventListener('visibilitychange', onVisibility)
  const dispose = (): void => {
    stop()
    document.removeEventListener('visibilitychange', onVisibility)
  }
  if (getCurrentScope()) onScopeDispose(dispose)
  return { start, stop }
}
