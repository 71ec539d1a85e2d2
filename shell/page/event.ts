import { NOT_IN_SHELL, type EventHandler, type UnlistenFn } from './core'

export type { ShellEvent, EventHandler, UnlistenFn } from './core'

/**
 * Listens to a core event emitted to any target. Resolves with the function
 * that removes the listener again.
 */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const shell = typeof window === 'undefined' ? undefined : window.__ZARN_SHELL__
  if (!shell) return Promise.reject(NOT_IN_SHELL)
  try {
    return shell.listen(event, handler as EventHandler)
  } catch (err) {
    return Promise.reject(err)
  }
}
