// The bridge as the support panels call it: outside the shell a call answers
// a failure instead of throwing.
import type { VorlixBridge } from '@/bridge'
import type { BridgeResult } from '@/types'

export const NO_BRIDGE = 'window.vorlix is not available'

/** A bridge call that answers a failure outside the shell instead of throwing. */
export function call<T>(fn: (b: VorlixBridge) => Promise<BridgeResult>): Promise<BridgeResult<T>> {
  const b = window.vorlix
  if (!b) return Promise.resolve({ ok: false, error: NO_BRIDGE })
  return fn(b) as Promise<BridgeResult<T>>
}

export const show = (v: string | null | undefined) => (v == null || v === '' ? '—' : v)

export async function openEventViewer(): Promise<void> {
  const r = await call((b) => b.openEventViewer())
  if (!r.ok) console.warn('[support] open event viewer failed:', r.error)
}
