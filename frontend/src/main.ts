import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { isInsideShell } from '@shell/core'
import App from './App.vue'
import { prepareAhead } from './fontWarmup'
import { finishMotionWhenHidden } from './hiddenMotion'
import { createAppRouter, loadScreens } from './router'
import { useVorlixStore } from './store'
import './styles/global.css'

async function boot(): Promise<void> {
  // The bridge (and with it brand data and version) exists before the store subscribes.
  if (isInsideShell()) {
    const { initBridge } = await import('./bridge')
    window.vorlix = await initBridge()
  }

  const app = createApp(App)
  const router = createAppRouter()
  app.use(createPinia())
  app.use(router)

  const store = useVorlixStore()
  store.setRouter(router)

  // Each screen, once shown, prepares the screens it leads to.
  const shown = () => String(router.currentRoute.value.name)
  router.afterEach((to) => prepareAhead(String(to.name), (screens) => loadScreens(screens), shown))
  app.mount('#app')
  finishMotionWhenHidden()
}

void boot()
