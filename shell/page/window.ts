import { invoke } from './core'

export interface ShellWindow {
  minimize(): Promise<void>
  close(): Promise<void>
}

// The window commands act on the calling window, so the handle carries no label.
const current: ShellWindow = Object.freeze({
  minimize: () => invoke<void>('plugin:window|minimize'),
  close: () => invoke<void>('plugin:window|close'),
})

export function getCurrentWindow(): ShellWindow {
  return current
}
