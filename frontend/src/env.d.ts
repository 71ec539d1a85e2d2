/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

/** The release server of the updater's manifest, from the deployment file. */
declare const __ZV_RELEASE_HOST__: string
/** The compiled-in brand's sign-in and backend addresses, for when the bridge has none. */
declare const __ZV_BUILD_BRAND__: { keycloakUrl: string; realm: string; ccdEndpoint: string }
