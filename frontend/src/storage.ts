// Browser storage of the page. A refused access (storage disabled, quota) is
// logged and otherwise changes nothing: the screens work without it.
export type StorageKind = 'local' | 'session'

function area(kind: StorageKind): Storage {
  return kind === 'local' ? window.localStorage : window.sessionStorage
}

export function readStorage(kind: StorageKind, key: string): string | null {
  try {
    return area(kind).getItem(key)
  } catch (err) {
    console.warn(`[vorlix] cannot read ${key}:`, err)
    return null
  }
}

export function writeStorage(kind: StorageKind, key: string, value: string): void {
  try {
    area(kind).setItem(key, value)
  } catch (err) {
    console.warn(`[vorlix] cannot store ${key}:`, err)
  }
}

export function removeStorage(kind: StorageKind, key: string): void {
  try {
    area(kind).removeItem(key)
  } catch (err) {
    console.warn(`[vorlix] cannot remove ${key}:`, err)
  }
}
