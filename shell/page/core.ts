// Page side of the shell's command channel. Everything goes through the
// internals object that the shell injects into the top frame of window `main`.

export type JsonArgs = Record<string, unknown>

export interface ShellEvent<T = unknown> {
  event: string
  id: number
  payload: T
}

export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void
/** Removes a listener; the shell answers the removal like any call, so it may refuse. */
export type UnlistenFn = () => void | Promise<unknown>

export interface ShellInternals {
  invoke(cmd: string, args: JsonArgs): Promise<unknown>
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>
}

declare global {
  interface Window {
    __ZARN_SHELL__?: ShellInternals
  }
}

export const NOT_IN_SHELL = 'not running inside the ZARN Vorlix shell'

function internals(): ShellInternals | undefined {
  return typeof window === 'undefined' ? undefined : window.__ZARN_SHELL__
}

/** True only inside the shell's window: the shell alone defines the marker. */
export function isInsideShell(): boolean {
  return internals() !== undefined
}

/**
 * Calls a core or plug-in command. Resolves with the command's JSON result and
 * rejects with the shell's error text (a plain string, never an Error).
 */
export function invoke<T = unknown>(cmd: string, args: JsonArgs = {}): Promise<T> {
  const shell = internals()
  if (!shell) return Promise.reject(NOT_IN_SHELL)
  try {
    return shell.invoke(cmd, args) as Promise<T>
  } catch (err) {
    return Promise.reject(err)
  }
}
