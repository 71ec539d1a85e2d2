/**
 * The engine looks a font up (through fontconfig, family by family of the
 * page's stack) the first time it lays out text in a size, weight and numeral
 * form it has not met before, and again for the same with letter-spacing
 * (which turns ligatures off): 10-25 ms each on Linux, where the stack's
 * first families are not installed. The sign-in screen meets only a few of
 * them; the screens after it two dozen more, which their first layout paid in
 * the frame that should show them (the preflight screen after the sign-in
 * callback, the dashboard after the connect).
 *
 * prepareAhead moves that work before it is needed, one step ahead: once a
 * screen has painted, it lays out one short run of each face the screens it
 * leads to add (AHEAD) in idle time, a few per turn, in a hidden box that is
 * taken out again at once, and then loads those screens' code. Only one step:
 * each face and each screen's code costs memory from then on, so the sign-in
 * screen prepares the preflight screen and not yet the dashboard. Each face is
 * laid out once per page, and only while the page is on screen.
 */

/**
 * One face as the screens' styles give it: font-size, font-weight,
 * font-variant-numeric, and 'spaced' where letter-spacing is set (any
 * amount: the engine only tells spaced text from unspaced).
 */
export type Face = readonly [size: string, weight: number, numerals: 'normal' | 'tabular-nums', spacing?: 'spaced']

/**
 * The faces of the preflight screen (checks loading, running and in; ready,
 * connecting, failed) beyond what the sign-in screen shows itself. A browser
 * test checks that every face the screen lays out is here or on the sign-in
 * screen.
 */
export const PREFLIGHT_FACES: readonly Face[] = [
  ['0.66rem', 400, 'normal', 'spaced'],
  ['0.66rem', 400, 'normal'],
  ['0.72rem', 400, 'normal'],
  ['0.72rem', 700, 'normal'],
  ['0.72rem', 400, 'tabular-nums'],
  ['0.74rem', 400, 'normal'],
  ['0.78rem', 400, 'normal'],
  ['0.78rem', 500, 'normal'],
  ['0.78rem', 600, 'normal'],
  ['0.85rem', 700, 'normal'],
  ['1.1rem', 700, 'normal'],
  ['1.35rem', 700, 'tabular-nums'],
]

/** The faces only the dashboard adds (connected, reconnecting); checked likewise. */
export const DASHBOARD_FACES: readonly Face[] = [
  ['0.62rem', 600, 'normal'],
  ['0.66rem', 600, 'tabular-nums'],
  ['0.74rem', 600, 'normal'],
  ['0.85rem', 600, 'normal'],
  ['0.95rem', 700, 'normal'],
  ['0.95rem', 700, 'tabular-nums'],
  ['1.95rem', 700, 'tabular-nums', 'spaced'],
  ['0.62rem', 400, 'normal', 'spaced'],
  ['0.62rem', 600, 'normal', 'spaced'],
]

/**
 * What each screen (route name) prepares: the faces and the code (route
 * names) of the screens it leads to. A session that starts on the dashboard
 * prepares the preflight screen it returns to after a disconnect.
 */
export const AHEAD: Readonly<Record<string, { faces: readonly Face[]; screens: readonly string[] }>> = {
  login: { faces: PREFLIGHT_FACES, screens: ['preflight'] },
  preflight: { faces: DASHBOARD_FACES, screens: ['dashboard', 'disconnecting'] },
  dashboard: { faces: PREFLIGHT_FACES, screens: ['disconnecting', 'preflight'] },
}

/** Loads the code of the named screens (route names). */
export type LoadScreens = (screens: readonly string[]) => Promise<unknown>

interface Deadline {
  timeRemaining(): number
}

// Letters, digits and the marks the screens write, so that shaping meets them too.
const SAMPLE = 'Verbindung 0123456789 % äöüß —'
// Without requestIdleCallback: a timer, and this much work per turn.
const FALLBACK_SLICE_MS = 8

/**
 * Lays out one run of each face in turn, as many as the deadline allows (at
 * least one), in a hidden box under host that is removed before it returns.
 * Returns how many it laid out.
 */
export function layOutFaces(host: HTMLElement, faces: readonly Face[], deadline: Deadline): number {
  const box = document.createElement('div')
  box.setAttribute('aria-hidden', 'true')
  box.style.cssText =
    'position:absolute;left:0;top:0;width:1px;height:1px;overflow:hidden;visibility:hidden;contain:strict;pointer-events:none'
  host.append(box)
  let next = 0
  try {
    do {
      const [size, weight, numerals, spacing] = faces[next]
      const run = document.createElement('span')
      run.style.fontSize = size
      run.style.fontWeight = String(weight)
      run.style.setProperty('font-variant-numeric', numerals)
      if (spacing) run.style.letterSpacing = '1px'
      run.textContent = SAMPLE
      box.append(run)
      void run.offsetWidth // the layout that looks the font up
      next += 1
    } while (next < faces.length && deadline.timeRemaining() > 0)
  } finally {
    box.remove()
  }
  return next
}

function whenIdle(work: (deadline: Deadline) => void): void {
  if (typeof window.requestIdleCallback === 'function') {
    window.requestIdleCallback(work)
    return
  }
  setTimeout(() => {
    const start = performance.now()
    work({ timeRemaining: () => FALLBACK_SLICE_MS - (performance.now() - start) })
  }, 0)
}

function afterNextPaint(then: () => void): void {
  // The frame's callbacks run before it paints; a task queued there runs after.
  requestAnimationFrame(() => setTimeout(then, 0))
}

const laidOut = new Set<string>()
const prepared = new Set<string>()
const keyOf = (face: Face): string => face.join(' ')

/**
 * Prepares what `screen` leads to (see above), once per page and screen;
 * later calls do nothing. `current` names the screen shown: one left before
 * its first paint (the sign-in screen a stored session passes through)
 * prepares nothing, until it is shown again.
 */
export function prepareAhead(screen: string, load: LoadScreens, current: () => string): void {
  const ahead = AHEAD[screen]
  if (!ahead || prepared.has(screen)) return
  prepared.add(screen)
  let begun = false

  const step = (deadline: Deadline): void => {
    if (document.visibilityState === 'hidden') {
      resumeWhenShown()
      return
    }
    if (!begun && current() !== screen) {
      prepared.delete(screen)
      return
    }
    begun = true
    // Another screen's preparation may have laid some of them out meanwhile.
    const faces = ahead.faces.filter((face) => !laidOut.has(keyOf(face)))
    if (faces.length > 0) {
      const done = layOutFaces(document.body, faces, deadline)
      for (const face of faces.slice(0, done)) laidOut.add(keyOf(face))
      if (done < faces.length) {
        whenIdle(step)
        return
      }
    }
    load(ahead.screens).catch(() => {
      // what did not load is loaded again when its screen opens
    })
  }

  const resumeWhenShown = (): void => {
    const shown = (): void => {
      if (document.visibilityState === 'hidden') return
      document.removeEventListener('visibilitychange', shown)
      afterNextPaint(() => whenIdle(step))
    }
    document.addEventListener('visibilitychange', shown)
  }

  afterNextPaint(() => whenIdle(step))
}
