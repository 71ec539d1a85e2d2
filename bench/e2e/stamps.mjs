// Stamps of a span taken where it happens, on one clock (milliseconds since
// the epoch, with fractions), instead of the driver's polling:
//
//   the page      installStamps(session) before the span, readStamps(session)
//                 after it: the event time of each click on the sign-in and the
//                 connect button, the arrival of each of the core's events, the
//                 moment a screen's element enters the document (`shown`), and
//                 the end of the frame that first paints a screen's text (a task
//                 queued from that frame's animation callback, which runs after
//                 its paint)
//   the peers     stackClock(stack): the epoch of the stack's record times, so
//                 that its records (when a request of the program reached a
//                 peer and was answered) sit on the same clock
//   the browser   the scripted system browser's hops carry the time each
//                 request was sent (`sent`), among them the provider's redirect
//                 to the program's sign-in callback
import { request } from 'node:https';
import { readFileSync } from 'node:fs';

export const now = () => performance.timeOrigin + performance.now();

// Runs in the page. Kept free of outside names: its source text is sent.
function recorder() {
  if (window.__zvBenchStamps) return;
  const stamps = { clicks: [], painted: {}, shown: {}, events: [] };
  window.__zvBenchStamps = stamps;
  const at = (t) => performance.timeOrigin + t;
  // The core's events as they reach the page, beside the page's own listeners.
  for (const name of ['vorlix:state-change', 'flow:auth', 'flow:preflight', 'flow:vpn']) {
    window.__ZARN_SHELL__?.listen(name, (e) => {
      const p = e?.payload;
      const screen = p && typeof p === 'object' ? p.screen ?? p.state ?? null : null;
      stamps.events.push({ name, screen, at: at(performance.now()) });
    });
  }
  document.addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button') : null;
    if (!button) return;
    const what = button.matches('[data-view="login"] .submit-button') ? 'sign-in'
      : button.matches('[data-view="preflight"] button.orb') ? 'connect' : null;
    if (what) stamps.clicks.push({ what, at: at(e.timeStamp) });
  }, true);
  const marks = {
    preflight: () => document.querySelector('[data-view="preflight"]') !== null,
    tunnel: () => document.querySelector('[data-view="dashboard"] .hero-title')?.textContent?.trim() === 'VPN-Tunnel steht',
  };
  const waiting = new Set();
  const look = () => {
    for (const [name, shown] of Object.entries(marks)) {
      if (stamps.painted[name] !== undefined || waiting.has(name) || !shown()) continue;
      stamps.shown[name] = at(performance.now());
      // The frame after the change is the one that paints it. Its
      // animation-frame callbacks run before that frame's style, layout and
      // paint; a task queued from one runs once the frame is painted.
      waiting.add(name);
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          stamps.painted[name] = at(performance.now());
          waiting.delete(name);
          channel.port1.close();
        };
        channel.port2.postMessage(null);
      });
    }
  };
  new MutationObserver(look).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  look();
}

export async function installStamps(session) {
  await session.exec(`(${recorder})();`);
}

/** {clicks: [{what, at}], painted: {preflight, tunnel}, shown: {preflight, tunnel}, events: [{name, screen, at}]} */
export async function readStamps(session) {
  return session.exec(() => JSON.parse(JSON.stringify(window.__zvBenchStamps ?? { clicks: [], painted: {}, shown: {}, events: [] })));
}

// The stack stamps its records in whole milliseconds since its own start
// (`t`). One request of ours that it records, timed on our clock, gives that
// start on ours; the midpoint of the request is the best guess of when the
// stack stamped it. Take the tightest of a few.
export async function stackClock(stack, { tries = 5 } = {}) {
  const ca = readFileSync(stack.info.ca);
  const url = `${stack.info.peers.backend}/health`;
  let best = null;
  for (let i = 0; i < tries; i += 1) {
    const before = (await stack.log()).length;
    const sent = now();
    await new Promise((resolve, reject) => {
      const req = request(url, { ca, timeout: 5000 }, (res) => {
        res.resume();
        res.on('end', resolve);
      });
      req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer within 5 s`)));
      req.on('error', reject);
      req.end();
    });
    const answered = now();
    const record = (await stack.log()).slice(before).find((r) => r.peer === 'backend' && r.what.endsWith('/health'));
    if (!record) throw new Error('the stack did not record the clock request');
    const width = answered - sent;
    if (!best || width < best.width) best = { width, epoch: (sent + answered) / 2 - record.t };
  }
  return { epoch: best.epoch, error: best.width / 2 + 0.5, at: (r) => best.epoch + r.t };
}
