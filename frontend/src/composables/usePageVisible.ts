import { getCurrentScope, onScopeDispose, readonly, ref, type Ref } from 'vue'

/**
 * Whether the page is on screen. The engine hides the page while the window
 * sits in the tray or is minimised; work that only feeds the screen rests
 * meanwhile and catches up when the page is shown again.
 */
export function usePageVisible(): Readonly<Ref<boolean>> {
  const visible = ref(document.visibilityState !== 'hidden')
  const update = (): void => {
    visible.value = document.visibilityState !== 'hidden'
  }
  document.addEventListener('visibilitychange', update)
  if (getCurrentScope()) onScopeDispose(() => document.removeEventListener('visibilitychange', update))
  return readonly(visible)
}
