// Deadlines for the end-to-end runs. Nothing here sleeps to synchronise:
// every wait polls a condition and fails with what it waited for once its
// deadline passes, so a loaded machine makes a run slower, never wrong.
//
//   await waitFor(async () => value || null, { what: 'the dashboard', timeoutMs: 30000 })
//       resolves with the first truthy value of the check; rejects with
//       "timed out after N ms waiting for WHAT (last: …)" otherwise. A check
//       that throws counts as "not yet"; its last error is in the message.
//       An error marked { fatal: true } ends the wait at once.
//   await withTimeout(promise, ms, what)   rejects when the promise is late
//   const t = elapsed(); … t()              milliseconds since, one clock

export const DEFAULT_TIMEOUT_MS = Number(process.env.ZV_E2E_TIMEOUT_MS || 60000);

export function elapsed() {
  const start = process.hrtime.bigint();
  return () => Number((process.hrtime.bigint() - start) / 1000000n);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, { what = 'a condition', timeoutMs = DEFAULT_TIMEOUT_MS, intervalMs = 100 } = {}) {
  const since = elapsed();
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (e) {
      if (e?.fatal) throw e;
      last = e;
    }
    if (since() >= timeoutMs) {
      const note = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${note})`);
    }
    await pause(intervalMs);
  }
}

export async function withTimeout(promise, timeoutMs, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms: ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}
