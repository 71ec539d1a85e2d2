// A transition still running when the window goes to the tray (the screen
// fade of a route change, say) is never painted to its end while the page is
// hidden, and the engine keeps waking to advance its timeline meanwhile.
// Such transitions are brought to their end as the page is hidden; endless
// animations are left alone (their owners stop them, as the status ring does).
export function finishMotionWhenHidden(doc: Document = document): () => void {
  const update = (): void => {
    if (doc.visibilityState !== 'hidden' || typeof doc.getAnimations !== 'function') return
    for (const animation of doc.getAnimations()) {
      if (animation.playState !== 'running') continue
      const end = animation.effect?.getComputedTiming().endTime
      if (typeof end !== 'number' || !Number.isFinite(end)) continue
      animation.finish()
    }
  }
  doc.addEventListener('visibilitychange', update)
  return () => doc.removeEventListener('visibilitychange', update)
}
