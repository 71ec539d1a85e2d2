import { readonly, ref, type Ref } from 'vue'

export interface AsyncAction<A extends unknown[]> {
  pending: Readonly<Ref<boolean>>
  run(...args: A): Promise<void>
}

/** Wraps an action with a pending flag; failures are swallowed. */
export function useAsyncAction<A extends unknown[]>(action: (...args: A) => unknown): AsyncAction<A> {
  const pending = ref(false)
  async function run(...args: A): Promise<void> {
    pending.value = true
    try {
      await action(...args)
    } catch {
      // the screen shows failures through the state it follows
    } finally {
      pending.value = false
    }
  }
  return { pending: readonly(pending), run }
}
