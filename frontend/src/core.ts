// The page's one way to the core: the bridge that boot installs as
// `window.vorlix`. This module is the only reader of that global; the store
// and the support screen reach the core through it, so that outside the shell
// (no bridge) every call answers the same failure instead of throwing.
import type { VorlixBridge } from './bridge'
import type { BrandConfig, BridgeResult, SecuritySnapshot } from './types'

export const NO_BRIDGE_ERROR = 'window.vorlix is not available'

/** The plain function that the bridge module exports beside the bridge. */
type SecuritySnapshotCall = () => Promise<BridgeResult<SecuritySnapshot>>

let snapshot: SecuritySnapshotCall | null = null

/** Boot: the bridge becomes `window.vorlix`, read-only from here on. */
export function installBridge(bridge: VorlixBridge, securitySnapshot: SecuritySnapshotCall): void {
  window.vorlix = bridge
  snapshot = securitySnapshot
}

/** The bridge, or undefined outside the shell. */
export function bridge(): VorlixBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.vorlix
}

/** Calls the bridge; outside the shell answers the failure a missing bridge gives. */
export function reach<T>(call: (bridge: VorlixBridge) => Promise<BridgeResult<T>>): Promise<BridgeResult<T>> {
  const b = bridge()
  if (!b) return Promise.resolve({ ok: false, error: NO_BRIDGE_ERROR })
  return call(b)
}

/** `security_snapshot`, which the bridge offers as a plain function and not as a member. */
export function securitySnapshot(): Promise<BridgeResult<SecuritySnapshot>> {
  if (!snapshot || !bridge()) return Promise.resolve({ ok: false, error: NO_BRIDGE_ERROR })
  return snapshot()
}

/** Brand data read once at boot; null outside the shell or when the core had none. */
export function brandData(): BrandConfig | null {
  return bridge()?.brandData ?? null
}

/** The program's version read once at boot; "" when absent. */
export function appVersion(): string {
  return bridge()?.appVersion ?? ''
}
