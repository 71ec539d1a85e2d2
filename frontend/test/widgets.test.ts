import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import ErrorBox from '@/components/ErrorBox.vue'
import StatusIndicator from '@/components/StatusIndicator.vue'
import { pulseRing } from '@/components/pulse'
import { useAsyncAction } from '@/composables/useAsyncAction'
import { usePolling } from '@/composables/usePolling'
import { describeVpnState } from '@/vpn-ui'

describe('describeVpnState', () => {
  it.each([
    ['connecting', 'connecting', 'warning', 'VPN-Server wird kontaktiert', 25],
    ['auth_pending', 'connecting', 'warning', 'SSO-Freigabe wird bestätigt', 55],
    ['reconnecting', 'connecting', 'warning', 'Tunnel wird aufgebaut', 75],
    ['connected', 'connected', 'success', 'Verbunden', 100],
    ['error', 'error', 'error', 'Fehler beim Aufbau', 0],
    ['disconnected', 'disconnected', 'neutral', 'Getrennt', 0],
    ['disconnecting', 'disconnected', 'neutral', 'Getrennt', 0],
    ['toString', 'disconnected', 'neutral', 'Getrennt', 0],
    [undefined, 'disconnected', 'neutral', 'Getrennt', 0],
  ])('%s', (state, indicatorStatus, tone, footerLabel, progressPercent) => {
    expect(describeVpnState(state)).toEqual({ indicatorStatus, tone, footerLabel, progressPercent })
  })
})

describe('usePolling', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }))
  afterEach(() => vi.useRealTimers())

  /** A run that takes `ms` and fails when told to; it records overlaps. */
  function slowRun(ms: number, fail = false) {
    const stats = { started: 0, finished: 0, running: 0, maxRunning: 0 }
    const run = () => {
      stats.started++
      stats.running++
      stats.maxRunning = Math.max(stats.maxRunning, stats.running)
      return new Promise<void>((resolve, reject) => {
        const end = () => {
          stats.running--
          stats.finished++
          if (fail) reject(new Error('run failed'))
          else resolve()
        }
        if (ms > 0) setTimeout(end, ms)
        else end()
      })
    }
    return { run, stats }
  }

  it.each([
    ['succeeding', false],
    ['failing', true],
  ])('chains the next %s run `delay` after the previous one ended', async (_name, fail) => {
    const { run, stats } = slowRun(300, fail)
    const poll = usePolling(run, 1000)
    poll.start()
    expect(stats.started).toBe(1)
    await vi.advanceTimersByTimeAsync(1299)
    expect(stats.started).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(stats.started).toBe(2)
    await vi.advanceTimersByTimeAsync(1300 * 3)
    expect(stats.started).toBe(5)
    expect(stats.maxRunning).toBe(1)
    poll.stop()
  })

  it('stop cancels the schedule; a run in progress finishes and schedules nothing', async () => {
    const { run, stats } = slowRun(300)
    const poll = usePolling(run, 1000)
    poll.start()
    poll.stop()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(stats).toMatchObject({ started: 1, finished: 1 })

    poll.start()
    await vi.advanceTimersByTimeAsync(500) // waiting for the next run
    poll.stop()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(stats.started).toBe(2)
  })

  it('start runs at once and keeps a single chain when called again', async () => {
    const { run, stats } = slowRun(0)
    const poll = usePolling(run, 1000)
    poll.start()
    await vi.advanceTimersByTimeAsync(500)
    poll.start()
    expect(stats.started).toBe(2)
    await vi.advanceTimersByTimeAsync(3000)
    expect(stats.started).toBe(5)
    poll.stop()
  })

  it('a run still in progress is not overlapped by start', async () => {
    const { run, stats } = slowRun(2000)
    const poll = usePolling(run, 100)
    poll.start()
    poll.start()
    await vi.advanceTimersByTimeAsync(2000 + 100 + 2000)
    expect(stats.maxRunning).toBe(1)
    expect(stats.started).toBe(2)
    poll.stop()
  })

  it('stops when its component is removed', async () => {
    const { run, stats } = slowRun(0)
    const Poller = defineComponent({
      setup() {
        usePolling(run, 1000).start()
        return () => h('div')
      },
    })
    const wrapper = mount(Poller)
    await vi.advanceTimersByTimeAsync(2000)
    expect(stats.started).toBe(3)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(stats.started).toBe(3)
  })
})

describe('useAsyncAction', () => {
  it('sets pending while running, swallows failures, and the first run to end clears it', async () => {
    const resolvers: (() => void)[] = []
    const rejecters: ((e: Error) => void)[] = []
    const action = vi.fn(
      () =>
        new Promise<void>((resolve, reject) => {
          resolvers.push(resolve)
          rejecters.push(reject)
        }),
    )
    const { pending, run } = useAsyncAction(action)
    expect(pending.value).toBe(false)
    const first = run()
    const second = run()
    expect(pending.value).toBe(true)
    expect(action).toHaveBeenCalledTimes(2)

    rejecters[0](new Error('nope'))
    await expect(first).resolves.toBeUndefined()
    expect(pending.value).toBe(false)
    resolvers[1]()
    await second
    expect(pending.value).toBe(false)
  })

  it('passes the arguments through and swallows a synchronous throw', async () => {
    const seen: unknown[] = []
    const { pending, run } = useAsyncAction((a: number, b: string) => {
      seen.push(a, b)
      throw new Error('sync')
    })
    await expect(run(1, 'x')).resolves.toBeUndefined()
    expect(seen).toEqual([1, 'x'])
    expect(pending.value).toBe(false)
  })
})

describe('StatusIndicator and ErrorBox', () => {
  it.each([
    [{ status: 'connected' }, ['status-connected', 'size-md'], null],
    [{ status: 'error', size: 'sm', label: 'Fehler' }, ['status-error', 'size-sm'], 'Fehler'],
    [{ status: 'connecting', size: 'lg' }, ['status-connecting', 'size-lg'], null],
  ] as const)('StatusIndicator %o', (props, classes, label) => {
    const w = mount(StatusIndicator, { props })
    expect(w.classes()).toEqual(expect.arrayContaining([...classes]))
    expect(w.find('.label').exists() ? w.find('.label').text() : null).toBe(label)
    w.unmount()
  })

  describe('the status ring while connected', () => {
    let visibility: DocumentVisibilityState
    let reduced: boolean
    const mediaListeners = new Set<() => void>()
    beforeEach(() => {
      vi.useFakeTimers()
      visibility = 'visible'
      reduced = false
      vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
      window.matchMedia = ((query: string) => ({
        get matches() {
          return query.includes('reduce') && reduced
        },
        addEventListener: (_: string, fn: () => void) => mediaListeners.add(fn),
        removeEventListener: (_: string, fn: () => void) => mediaListeners.delete(fn),
      })) as unknown as typeof window.matchMedia
    })
    afterEach(() => {
      vi.useRealTimers()
      vi.restoreAllMocks()
      mediaListeners.clear()
    })
    const setVisibility = (v: DocumentVisibilityState) => {
      visibility = v
      document.dispatchEvent(new Event('visibilitychange'))
    }
    const setReduced = (on: boolean) => {
      reduced = on
      for (const fn of [...mediaListeners]) fn()
    }
    // null: still, as drawn without the pulse.
    const look = (el: HTMLElement) => (el.style.opacity === '' && el.style.transform === '' ? null : [Number(el.style.opacity), el.style.transform])

    it('steps 15 times a second, rests while hidden or with reduced motion, and is still once stopped', () => {
      const el = document.createElement('span')
      const stop = pulseRing(el)
      expect(look(el)).toEqual([0.6, 'scale(1.000)'])
      vi.advanceTimersByTime(66)
      expect(look(el)).toEqual([0.6, 'scale(1.000)'])
      vi.advanceTimersByTime(1)
      expect(look(el)).toEqual([0.567, 'scale(1.078)'])
      // One timer at a time, none while hidden; shown again, the pulse starts anew.
      expect(vi.getTimerCount()).toBe(1)
      setVisibility('hidden')
      expect(vi.getTimerCount()).toBe(0)
      vi.advanceTimersByTime(5000)
      setVisibility('visible')
      expect(look(el)).toEqual([0.6, 'scale(1.000)'])
      expect(vi.getTimerCount()).toBe(1)
      // Reduced motion: the ring as drawn without the pulse, and no timer.
      setReduced(true)
      expect(look(el)).toBeNull()
      expect(vi.getTimerCount()).toBe(0)
      setReduced(false)
      expect(vi.getTimerCount()).toBe(1)
      stop()
      expect(look(el)).toBeNull()
      expect(vi.getTimerCount()).toBe(0)
      setVisibility('hidden')
      setVisibility('visible')
      expect(vi.getTimerCount()).toBe(0)
    })

    it('runs in the indicator only while the status is connected', async () => {
      const w = mount(StatusIndicator, { props: { status: 'connected' }, attachTo: document.body })
      await w.vm.$nextTick()
      const ring = w.find('.ring').element as HTMLElement
      expect(ring.style.transform).toBe('scale(1.000)')
      await w.setProps({ status: 'connecting' })
      expect(look(ring)).toBeNull()
      expect(vi.getTimerCount()).toBe(0)
      await w.setProps({ status: 'connected' })
      expect(vi.getTimerCount()).toBe(1)
      w.unmount()
      expect(vi.getTimerCount()).toBe(0)
    })
  })

  it('ErrorBox is an alert showing its content as text', () => {
    const w = mount(ErrorBox, { slots: { default: '<b>VPN-Fehler: dns_fail</b>' } })
    expect(w.attributes('role')).toBe('alert')
    expect(w.text()).toBe('VPN-Fehler: dns_fail')
    expect(w.find('svg').attributes('width')).toBe('14')
  })
})
