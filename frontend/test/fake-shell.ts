// A scripted stand-in for the shell's injected internals object and the core
// behind it, for unit tests (jsdom) and browser tests (injected before load).
// It speaks the page/shell protocol: invoke(cmd, args) and listen(event, handler)
// with the listen round trip through `plugin:event|listen`, and __deliver for
// events. It must stay self-contained: browser tests inject its source text.

/** An event a scripted reply emits, as [event name, payload]. */
export type FakeEvent = [event: string, payload: unknown]

/**
 * A scripted answer. `events` are delivered one per task, as the shell delivers
 * what a command emits while it runs; the reply follows in the task after the last.
 */
export type FakeReply =
  | { data: unknown; events?: FakeEvent[] }
  | { error: string; events?: FakeEvent[] }
  | { hang: true; events?: FakeEvent[] }
  | ((args: Record<string, unknown>) => unknown)

export interface FakeCall {
  cmd: string
  args: Record<string, unknown>
}

export interface FakeCore {
  calls: FakeCall[]
  replies: Record<string, FakeReply>
  /**
   * Delivers an event the way the shell does: one evaluation per event. For a
   * hidden window the shell holds it instead, in order, until the window is
   * shown, the page calls, or 64 wait; while a call of the page is unanswered
   * nothing waits. (Released events go out here within one task.)
   */
  emit(event: string, payload: unknown): void
  /** The window goes to the tray: the page is hidden and its events are held. */
  hide(): void
  /** The window is shown again: what was held goes out, then the page is visible. */
  show(): void
  /** How many events wait for the hidden window. */
  held(): number
  listeners(event: string): number
  commands(): string[]
}

export interface FakeShellOptions {
  replies?: Record<string, FakeReply>
  /**
   * Answer the commands whose bodies the core does not have yet the way it
   * does: rejected with "command {name} is not available yet", unless scripted.
   */
  unfinished?: boolean
  /**
   * Settle every answer in a task of its own, as the shell's replies arrive (a
   * message from the core), instead of within the caller's task.
   */
  replyInTask?: boolean
}

export function installFakeShell(options: FakeShellOptions = {}): FakeCore {
  const w = window as unknown as Record<string, unknown>
  const handlers = new Map<number, { event: string; fn: (e: unknown) => void }>()
  let nextHandler = 1
  let nextEvent = 1
  const HELD_LIMIT = 64
  let hidden = false
  let callsInFlight = 0
  const heldEvents: [string, unknown][] = []
  const deliver = (event: string, payload: unknown) => {
    for (const h of Array.from(handlers.values())) {
      if (h.event === event) h.fn({ event, id: nextEvent, payload })
    }
    nextEvent += 1
  }
  const release = () => {
    for (const [event, payload] of heldEvents.splice(0)) deliver(event, payload)
  }
  const setVisibility = (state: 'hidden' | 'visible') => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' })
    document.dispatchEvent(new Event('visibilitychange'))
  }
  // Kept inside: browser tests inject this function's source text alone.
  const UNFINISHED = [
    'auth_begin_login', 'auth_cancel_login', 'logout', 'vpn_connect', 'vpn_disconnect', 'get_stats',
    'get_ping', 'preflight_run', 'preflight', 'launch_rdp', 'open_external', 'get_app_info',
    'get_client_info', 'get_auth_diag', 'get_vpn_diag', 'get_log_paths', 'open_log_path',
    'open_event_viewer', 'read_service_events', 'run_health_checks', 'create_diagnostics_bundle',
    'security_snapshot', 'install_update',
  ]
  const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

  const core: FakeCore = {
    calls: [],
    replies: {
      get_brand: {
        data: {
          keycloak: { url: 'https://id.example.test', realm: 'zarn', clientId: 'vorlix', redirectUri: 'http://127.0.0.1/callback' },
          vpn: { mode: 'backend', configEndpoint: 'https://vpn.example.test/api/config' },
          api: { ccdEndpoint: 'https://vpn.example.test/api/ccd' },
          server: { location: { city: 'Wien', country: 'AT' } },
          rdp: { zezHosts: [] },
        },
      },
      get_version: { data: '0.13.0' },
      flow_snapshot: {
        data: {
          auth: { state: 'logged_out' },
          preflight: { state: 'idle' },
          vpn: { state: 'disconnected' },
          update: { state: 'idle' },
        },
      },
      get_state: { data: { screen: 'login', user: null, apps: [] } },
      'plugin:updater|check': { data: null },
      ...(options.replies ?? {}),
    },
    emit(event, payload) {
      if (!hidden || callsInFlight > 0) return deliver(event, payload)
      heldEvents.push([event, payload])
      if (heldEvents.length >= HELD_LIMIT) release()
    },
    hide() {
      hidden = true
      setVisibility('hidden')
    },
    show() {
      hidden = false
      release()
      setVisibility('visible')
    },
    held() {
      return heldEvents.length
    },
    listeners(event) {
      return Array.from(handlers.values()).filter((h) => h.event === event).length
    },
    commands() {
      return core.calls.map((c) => c.cmd)
    },
  }

  function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    // What waited for the page reaches it before anything its call brings.
    release()
    callsInFlight += 1
    const settled = () => {
      callsInFlight -= 1
    }
    const replied = reply(cmd, args)
    const answered = options.replyInTask
      ? replied.then(
          (value) => nextTask().then(() => value),
          (err) => nextTask().then(() => Promise.reject(err)),
        )
      : replied
    answered.then(settled, settled)
    return answered
  }

  function reply(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    core.calls.push({ cmd, args })
    if (cmd === 'plugin:event|listen' && !core.replies[cmd]) return Promise.resolve(args.handler)
    if (cmd === 'plugin:event|unlisten') handlers.delete(args.eventId as number)
    const scripted = core.replies[cmd]
    if (scripted === undefined) {
      if (options.unfinished && UNFINISHED.includes(cmd)) {
        return Promise.reject(`command ${cmd} is not available yet`)
      }
      return Promise.resolve(null)
    }
    if (typeof scripted === 'function') {
      try {
        return Promise.resolve(scripted(args))
      } catch (err) {
        return Promise.reject(err)
      }
    }
    const settle = (): Promise<unknown> => {
      if ('hang' in scripted) return new Promise(() => {})
      if ('error' in scripted) return Promise.reject(scripted.error)
      // Each call gets its own copy, as a reply decoded from JSON would be.
      return Promise.resolve(scripted.data === undefined ? null : JSON.parse(JSON.stringify(scripted.data)))
    }
    const events = scripted.events ?? []
    if (events.length === 0) return settle()
    return (async () => {
      for (const [event, payload] of events) {
        await nextTask()
        core.emit(event, JSON.parse(JSON.stringify(payload ?? null)))
      }
      await nextTask()
      return settle()
    })()
  }

  const internals = Object.freeze({
    invoke(cmd: string, args: Record<string, unknown>) {
      return answer(cmd, args ?? {})
    },
    listen(event: string, fn: (e: unknown) => void) {
      const id = nextHandler++
      handlers.set(id, { event, fn })
      // As in the shell, unlisten answers with the core's reply, which may be a refusal.
      return answer('plugin:event|listen', { event, handler: id }).then(
        () => () => answer('plugin:event|unlisten', { event, eventId: id }),
        (err) => {
          handlers.delete(id)
          throw err
        },
      )
    },
    __deliver(event: string, payload: unknown) {
      core.emit(event, payload)
    },
  })

  w.__ZARN_SHELL__ = internals
  w.__fakeCore = core
  return core
}

export function removeFakeShell(): void {
  const w = window as unknown as Record<string, unknown>
  delete w.__ZARN_SHELL__
  delete w.__fakeCore
  delete w.vorlix
}
