// Small helpers the support panels share.
import { reach } from '@/core'

export const show = (v: string | null | undefined) => (v == null || v === '' ? '—' : v)

export async function openEventViewer(): Promise<void> {
  const r = await reach((b) => b.openEventViewer())
  if (!r.ok) console.warn('[support] open event viewer failed:', r.error)
}
