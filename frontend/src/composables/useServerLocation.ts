import { computed } from 'vue'
import { flagDataUri } from '@/dashboard/flags'
import type { BrandConfig } from '@/types'

/** The server location that the brand configuration names, with its flag. */
export function useServerLocation(brandData: () => BrandConfig | null | undefined, fallbackCity: string) {
  const location = computed(() => brandData()?.server?.location ?? null)
  const cityName = computed(() => {
    const city = location.value?.city
    return typeof city === 'string' && city !== '' ? city : fallbackCity
  })
  const countryCode = computed(() => {
    const country = location.value?.country
    return typeof country === 'string' && country !== '' ? country : ''
  })
  const flagSvgDataUri = computed(() => flagDataUri(countryCode.value))
  return { cityName, countryCode, flagSvgDataUri }
}
