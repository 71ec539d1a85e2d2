import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { isInsideShell } from '@shell/core'
import App from './App.vue'
import { warmFontsWhenIdle } from './fontWarmup'
import { createAppRouter, loadSignedInScreens } from './router'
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

  app.mount('#app')
  warmFontsWhenIdle({ load: () => loadSignedInScreens() })
}

void boot()
