// The status ring's pulse, drawn in steps by a timer instead of as a CSS
// animation: a running CSS animation keeps the engine producing a frame at
// the display's rate even when the value only changes in steps, and where the
// page is drawn in software each of those frames costs the whole window. A
// timer changes the ring 15 times a second (smooth enough at 8 to 19 pixels)
// and between two changes nothing is drawn at all.

/** One pulse: 2 s, ease-out, from opacity 0.6 at scale 1 to opacity 0 at scale 2.4. */
export const RING_PERIOD_MS = 2000
export const RING_STEPS_PER_SECOND = 15

/** A CSS cubic-bezier easing (x1, y1, x2, y2) as a function of progress 0..1. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (p: number) => number {
  const at = (t: number, a: number, b: number): number => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3
  return (p) => {
    if (p <= 0) return 0
    if (p >= 1) return 1
    let lo = 0
    let hi = 1
    for (let i = 0; i < 40; i += 1) {
      const mid = (lo + hi) / 2
      if (at(mid, x1, x2) < p) lo = mid
      else hi = mid
    }
    return at((lo + hi) / 2, y1, y2)
  }
}

const easeOut = cubicBezier(0, 0, 0.58, 1)

/** The ring at `ms` into the pulse, held from one step to the next. */
export function ringAt(ms: number): { opacity: number; scale: number } {
  const stepMs = 1000 / RING_STEPS_PER_SECOND
  const into = ((ms % RING_PERIOD_MS) + RING_PERIOD_MS) % RING_PERIOD_MS
  const y = easeOut((Math.floor(into / stepMs + 1e-9) * stepMs) / RING_PERIOD_MS)
  return { opacity: 0.6 * (1 - y), scale: 1 + 1.4 * y }
}

/**
 * Pulses `el` until the returned stop is called: a step at once and one every
 * fifteenth of a second, resting while the page is hidden (and starting the
 * pulse anew when it is shown) and leaving the ring still, as it is drawn
 * without the pulse, while the user asks for reduced motion.
 */
export function pulseRing(el: HTMLElement): () => void {
  const stepMs = 1000 / RING_STEPS_PER_SECOND
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)')
  let timer: ReturnType<typeof setTimeout> | null = null
  let origin = 0
  const rest = (): void => {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }
  const still = (): void => {
    el.style.removeProperty('opacity')
    el.style.removeProperty('transform')
  }
  const step = (): void => {
    const { opacity, scale } = ringAt(performance.now() - origin)
    el.style.opacity = opacity.toFixed(3)
    el.style.transform = `scale(${scale.toFixed(3)})`
    // The next step on the step grid, so that late timers do not drift.
    timer = setTimeout(step, Math.max(1, stepMs - ((performance.now() - origin) % stepMs)))
  }
  const update = (): void => {
    if (document.visibilityState === 'hidden') {
      rest()
    } else if (reduced?.matches) {
      rest()
      still()
    } else if (timer === null) {
      origin = performance.now()
      step()
    }
  }
  document.addEventListener('visibilitychange', update)
  reduced?.addEventListener?.('change', update)
  update()
  return () => {
    document.removeEventListener('visibilitychange', update)
    reduced?.removeEventListener?.('change', update)
    rest()
    still()
  }
}
