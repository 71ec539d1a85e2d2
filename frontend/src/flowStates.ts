// Groups of flow state names that the screens decide by. Each list is typed
// against its flow's union, so a misspelt or retired state name fails to build.
import type { AuthFlowState, UpdateFlowState, VpnFlowState } from './types'

export type AuthStateName = AuthFlowState['state']
export type VpnStateName = VpnFlowState['state']
export type UpdateStateName = UpdateFlowState['state']

function oneOf<N extends string>(names: readonly N[]): (state: N) => boolean {
  return (state) => names.includes(state)
}

/** A session the core holds: a sign-out from here leaves the signed-out mark. */
export const isSignedIn = oneOf<AuthStateName>(['authenticated', 'refreshing'])

/** A connection attempt under way: the preflight screen shows its progress. */
export const isConnectInFlow = oneOf<VpnStateName>(['connecting', 'auth_pending', 'reconnecting'])

/** The VPN states the dashboard route admits. */
export const isDashboardVpn = oneOf<VpnStateName>(['connected', 'reconnecting'])

/**
 * An update under way: the frame's periodic check skips its turn, and the
 * sign-in screen starts no automatic sign-in that the update would cut short.
 */
export const isUpdateUnderWay = oneOf<UpdateStateName>(['checking', 'available', 'downloading', 'ready', 'applying'])

/** The update banner shows the update (or its failure) in place of the version. */
export const isUpdateShown = oneOf<UpdateStateName>(['available', 'downloading', 'ready', 'applying', 'error'])

/** The support card's "Prüfen" waits: the core is checking or installing. */
export const isUpdateCheckBlocked = oneOf<UpdateStateName>(['checking', 'downloading', 'ready', 'applying'])
