import { invoke } from './core'
import { listen } from './event'

/** What `plugin:updater|check` answers when the manifest offers a newer version. */
export interface UpdateMetadata {
  rid: number
  currentVersion: string
  version: string
  date?: string | null
  body?: string | null
  rawJson: Record<string, unknown>
}

/** A progress record of a running download, as the updater streams it. */
export type DownloadEvent = Record<string, unknown>

let channelCounter = 0

export class Update {
  readonly rid: number
  readonly currentVersion: string
  readonly version: string
  readonly date: string | undefined
  readonly body: string | undefined
  readonly rawJson: Record<string, unknown>

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid
    this.currentVersion = meta.currentVersion
    this.version = meta.version
    this.date = meta.date ?? undefined
    this.body = meta.body ?? undefined
    this.rawJson = meta.rawJson
  }

  /**
   * Downloads and verifies the installer inside the updater. Progress records
   * arrive as events on a channel of this call's own; the bytes stay with the
   * updater's record of this update.
   */
  async download(onEvent?: (progress: DownloadEvent) => void): Promise<void> {
    const channel = `updater://download/${this.rid}/${++channelCounter}`
    const unlisten = await listen<DownloadEvent>(channel, (e) => onEvent?.(e.payload))
    try {
      await invoke<void>('plugin:updater|download', { rid: this.rid, onEvent: channel })
    } finally {
      // A refused removal must not turn a finished download into a failure.
      try {
        await unlisten()
      } catch (err) {
        console.warn('[updater] unlisten failed:', err)
      }
    }
  }
}

/** Asks the updater for the release manifest; null when no newer version is offered. */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>('plugin:updater|check', {})
  return meta ? new Update(meta) : null
}
