// The page interface of the ZARN Vorlix shell (see PROTOCOL.md).
export { isInsideShell, invoke, NOT_IN_SHELL } from './core'
export type { JsonArgs, ShellEvent, EventHandler, UnlistenFn, ShellInternals } from './core'
export { listen } from './event'
export { getCurrentWindow, type ShellWindow } from './window'
export { check, Update, type UpdateMetadata, type DownloadEvent } from './updater'
