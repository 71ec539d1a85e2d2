import { describe, expect, it } from 'vitest'
import { finishMotionWhenHidden } from '@/hiddenMotion'

// A page with Web Animations of its own: jsdom has none.
function page(animations: { playState: string; endTime: number }[]) {
  const doc = new EventTarget() as EventTarget & { visibilityState: string; getAnimations: () => unknown[] }
  doc.visibilityState = 'visible'
  const running = animations.map((a) => ({
    ...a,
    finished: false,
    effect: { getComputedTiming: () => ({ endTime: a.endTime }) },
    finish() {
      if (!Number.isFinite(a.endTime)) throw new DOMException('endless', 'InvalidStateError')
      this.finished = true
      this.playState = 'finished'
    },
  }))
  doc.getAnimations = () => running
  const setVisibility = (state: string) => {
    doc.visibilityState = state
    doc.dispatchEvent(new Event('visibilitychange'))
  }
  return { doc: doc as unknown as Document, running, setVisibility }
}

describe('motion when the page is hidden', () => {
  it('ends running transitions once hidden, leaves endless and paused ones, and does nothing while shown', () => {
    const { doc, running, setVisibility } = page([
      { playState: 'running', endTime: 180 },
      { playState: 'running', endTime: Infinity },
      { playState: 'paused', endTime: 180 },
    ])
    const stop = finishMotionWhenHidden(doc)
    setVisibility('visible')
    expect(running.map((a) => a.finished)).toEqual([false, false, false])
    setVisibility('hidden')
    expect(running.map((a) => a.finished)).toEqual([true, false, false])
    stop()
    running[0].playState = 'running'
    running[0].finished = false
    setVisibility('hidden')
    expect(running[0].finished).toBe(false)
  })
})
