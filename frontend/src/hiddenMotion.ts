// A transition still running when the window goes to the tray (the screen
// fade of a route change, say) is never painted to its end while the page is
// hidden, and the engine keeps waking to advance its timeline meanwhile.
// Such transitions are brought to their end as the page is hidden, and the
// root is marked while it stays hidden, which pauses every endless animation
// (styles/motion.css).
export function finishMotionWhenHidden(doc: Document = document): () => void {
  const update = (): void => {
    const hidden = doc.visibilityState === 'hidden'
    doc.documentElement?.toggleAttribute('data-page-hidden', hidden)
    if (!hidden || typeof doc.getAnimations !== 'function') return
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
