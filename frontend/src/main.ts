import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { isInsideShell } from '@shell/core'
import App from './App.vue'
import { installBridge } from './core'
import { prepareAhead } from './fontWarmup'
import { finishMotionWhenHidden } from './hiddenMotion'
import { createRouting, loadScreens } from './routing'
import { useVorlixStore } from './store'
import './styles/global.css'
import './styles/motion.css'

async function boot(): Promise<void> {
  // The bridge (and with it brand data and version) exists before the store subscribes.
  if (isInsideShell()) {
    const { initBridge, securitySnapshot } = await import('./bridge')
    installBridge(await initBridge(), securitySnapshot)
  }

  const app = createApp(App)
  app.use(createPinia())
  const store = useVorlixStore()
  const routing = createRouting(() => store)
  app.use(routing)
  store.setRouter(routing)

  // Each screen, once shown, prepares the screens it leads to.
  const { router } = routing
  const shown = () => String(router.currentRoute.value.name)
  router.afterEach((to) => prepareAhead(String(to.name), (screens) => loadScreens(screens), shown))
  app.mount('#app')
  finishMotionWhenHidden()
}

void boot()
