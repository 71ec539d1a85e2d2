// Sign-in to connected-dashboard through the real window against the demo
// stack: from the click on "Anmelden" (the system browser, the provider's
// form and the code exchange, the preflight checks, the connect) until the
// dashboard shows the tunnel up, and the program's memory (PSS, RSS and the
// anonymous pages of the main process and WebKit's) while connected, beside
// a bare WebKitGTK window showing the same built front end on the same
// dashboard under the program's WebKit settings and rendering policy
// (bare.mjs), and one under WebKit's default policy when that differs,
// labelled.
//
// The spans are timed inside the program (stamps.mjs): the page stamps the
// click's event time and the end of the frame that first paints the new screen, the
// stack stamps each request of the program that reached a peer, the scripted
// browser the moment it hands the program its sign-in callback. Two spans:
//   connect   the click on "Verbinden" to "VPN-Tunnel steht" painted
//   callback  the sign-in callback to the preflight screen painted
// each beside its peers' round trips: the requests the stack recorded within
// the span, made again by a bare client (peers.mjs). Goal: a span within 1.5
// times its peers plus 50 ms. The driver's own figures (its polling, the
// scripted browser's start) stay beside them, labelled.
// Run by bench/e2e/run.sh (on a private X server and session bus):
//
//   node bench/e2e/signin.mjs --program P --stack S --bare B [--runs N] [--out FILE]
//
// --out writes every run's spans, stamps and the stack's records (on the page's clock) as JSON.
// Each run prints the callback span's timeline: the stack's records, the
// core's events as the page got them, the screen entering the document and
// its first paint, in milliseconds after the callback.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import {
  clickConnect, elapsed, signIn, startProgram, startStack, waitConnected, waitView,
} from '../../tests/e2e/faults-steps.mjs';
import { startBare } from './bare.mjs';
import { replay } from './peers.mjs';
import { sampleTree } from './proc.mjs';
import { installStamps, readStamps, stackClock } from './stamps.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    stack: { type: 'string' },
    bare: { type: 'string' },
    runs: { type: 'string', default: '3' },
    settle: { type: 'string', default: '5' },
    out: { type: 'string' },
  },
});
if (!opts.program || !opts.stack || !opts.bare) {
  console.error('usage: signin.mjs --program PROGRAM --stack STACK --bare BARE [--runs N] [--settle SECONDS]');
  process.exit(2);
}
const runs = Number(opts.runs);
const clientId = JSON.parse(readFileSync(join(ROOT, 'tools/demo/brand.json'), 'utf8')).keycloak.clientId;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// One span on the page's clock: its length, the records of the program's
// requests within it, and the first to the last of them (the core's part).
function span(from, to, records, at) {
  const within = records.filter((r) => at(r) >= from && at(r) <= to);
  const times = within.map(at);
  return { ms: to - from, records: within, core: times.length ? Math.max(...times) - Math.min(...times) : 0 };
}

// What happened within the callback span: the program's requests as the
// stack recorded them, and the core's events as the page received them.
function callbackMarks(timeline, painted) {
  const within = (at) => at >= timeline.callback && at <= painted;
  return [
    ...timeline.records.filter((r) => within(r.at)).map((r) => ({ at: r.at, what: `${r.peer} ${r.what}` })),
    ...(timeline.stamps.events ?? []).filter((e) => within(e.at))
      .map((e) => ({ at: e.at, what: `event ${e.name}${e.screen ? ` (${e.screen})` : ''}` })),
  ];
}

const work = mkdtempSync(join(tmpdir(), 'zv-bench-e2e-'));
const stack = await startStack({ bin: resolve(opts.stack), dir: join(work, 'stack'), logFile: join(work, 'stack.out') });
const results = [];
const bareMemory = [];
try {
  for (let i = 0; i <= runs; i += 1) {
    const warmUp = i === 0;
    const run = await startProgram({ program: resolve(opts.program), stack, dir: join(work, `run-${i}`) });
    try {
      const { session } = run;
      await waitView(session, 'login', { timeoutMs: 60000 });
      await pause(1000); // the start-up's own requests are not part of the span
      await installStamps(session);
      const from = (await stack.log()).length;
      const t = elapsed();
      await signIn(run, { email: stack.info.account.email });
      const signedIn = t();
      await clickConnect(run);
      const clicked = t();
      await waitConnected(session, { timeoutMs: 90000 });
      const ms = t();
      const all = (await stack.log()).slice(from);
      const stamps = await readStamps(session);
      await pause(Number(opts.settle) * 1000);
      const memory = sampleTree(run.pid);
      const clock = await stackClock(stack);
      // The browser's request that hands the program the code: to a loopback address, plain http.
      const callback = run.agent.hops().find((h) => {
        const u = new URL(h.url);
        return u.protocol === 'http:' && ['127.0.0.1', 'localhost'].includes(u.hostname) && u.searchParams.has('code');
      });
      const connectClick = stamps.clicks.filter((c) => c.what === 'connect').at(-1);
      const signInClick = stamps.clicks.find((c) => c.what === 'sign-in');
      const { preflight, tunnel } = stamps.painted;
      if (!callback?.sent || !connectClick || !signInClick || !preflight || !tunnel) {
        throw new Error(`missing stamps: ${JSON.stringify({ stamps, callback: callback ?? null })}`);
      }
      const timeline = { stamps, callback: callback.sent, records: all.map((r) => ({ ...r, at: clock.at(r) })) };
      const marks = [
        ...callbackMarks(timeline, preflight),
        ...(stamps.shown?.preflight ? [{ at: stamps.shown.preflight, what: 'page: preflight screen in the document' }] : []),
        { at: preflight, what: 'page: preflight screen painted' },
      ].sort((a, b) => a.at - b.at);
      const connectSpan = span(connectClick.at, tunnel, all, clock.at);
      const callbackSpan = span(callback.sent, preflight, all, clock.at);
      await run.end();
      await stack.control('POST', '/service/start');
      const peers = await replay(stack, all, { clientId });
      await stack.control('POST', '/service/start');
      connectSpan.peers = await replay(stack, connectSpan.records, { clientId });
      await stack.control('POST', '/service/start');
      callbackSpan.peers = await replay(stack, callbackSpan.records, { clientId });
      if (!warmUp) {
        results.push({ ms, signedIn, checks: clicked - signedIn, tunnel: ms - clicked, pssKiB: memory.pssKiB,
          rssKiB: memory.rssKiB, anonKiB: memory.anonKiB,
          processes: memory.processes.length, peers, records: all.length, whole: tunnel - signInClick.at,
          connect: connectSpan, callback: callbackSpan, clockError: clock.error, timeline });
      }
      process.stdout.write(`${warmUp ? 'warm-up' : `run ${i}`}: ${ms} ms to the connected dashboard (driver), `
        + `${(tunnel - signInClick.at).toFixed(0)} ms in the page; connect ${connectSpan.ms.toFixed(0)} ms `
        + `(peers ${connectSpan.peers.total.toFixed(1)} ms over ${connectSpan.records.length} requests), `
        + `callback ${callbackSpan.ms.toFixed(0)} ms (peers ${callbackSpan.peers.total.toFixed(1)} ms over ${callbackSpan.records.length}); `
        + `PSS ${(memory.pssKiB / 1024).toFixed(1)} MiB in ${memory.processes.length} processes\n`);
      process.stdout.write(`  callback timeline (ms after the callback): ${marks.map((x) => `${(x.at - callback.sent).toFixed(0)} ${x.what}`).join('; ')}\n`);
    } finally {
      await run.end();
    }
    await stack.control('POST', '/service/start');
  }
  // The floor of the memory figure: the same dashboard in a bare window,
  // sampled after the same settling; under the program's rendering policy
  // (the comparator), and under WebKit's default when that differs.
  for (const programPolicy of [true, false]) {
    const bare = await startBare({ bin: resolve(opts.bare), dir: work, programPolicy });
    try {
      await pause(Number(opts.settle) * 1000);
      bareMemory.push({ compositing: bare.compositing, programPolicy, ...sampleTree(bare.pid) });
    } finally {
      await bare.stop();
    }
    if (bare.compositing === 'default') break;
  }
} finally {
  await stack.stop();
  rmSync(work, { recursive: true, force: true });
}

if (opts.out) writeFileSync(opts.out, JSON.stringify(results, null, 1));
const m = (f) => median(results.map(f));
const program = m((r) => r.ms);
const peers = m((r) => r.peers.total);
const line = (label, value) => process.stdout.write(`${label.padEnd(52)} ${value}\n`);
const goalLine = (name, key) => {
  const ms = m((r) => r[key].ms);
  const p = m((r) => r[key].peers.total);
  const limit = 1.5 * p + 50;
  line(`  ${name}`, `${ms.toFixed(0)} ms (the core's requests, first to last: ${m((r) => r[key].core).toFixed(0)} ms)`);
  line('    its peers (bare client)', `${p.toFixed(1)} ms over ${m((r) => r[key].records.length)} requests`);
  line('    goal: within 1.5 x peers + 50 ms', `${limit.toFixed(0)} ms: ${ms <= limit ? 'met' : 'NOT met'} (ratio ${(ms / p).toFixed(2)})`);
};
process.stdout.write(`\nsign-in to connected dashboard, median of ${results.length} runs (after one warm-up)\n`);
process.stdout.write('in the program (page stamps: click event, the end of the first frame that paints the screen; stack stamps: requests)\n');
goalLine('click on Verbinden to "VPN-Tunnel steht" painted', 'connect');
goalLine('sign-in callback to the preflight screen painted', 'callback');
line('  click on Anmelden to "VPN-Tunnel steht" painted', `${m((r) => r.whole).toFixed(0)} ms`);
line('  clock error of the stack stamps (at most)', `${m((r) => r.clockError).toFixed(1)} ms`);
process.stdout.write('by the driver (WebDriver polling, the scripted browser\'s start)\n');
line('  click on Anmelden to tunnel up', `${program.toFixed(0)} ms`);
line('  to the preflight screen (browser, provider)', `${m((r) => r.signedIn).toFixed(0)} ms`);
line('  checks green, connect taken', `${m((r) => r.checks).toFixed(0)} ms`);
line('  connect to "VPN-Tunnel steht"', `${m((r) => r.tunnel).toFixed(0)} ms`);
for (const peer of ['provider', 'backend', 'release', 'service']) {
  const n = m((r) => r.peers.counts[peer]);
  line(`  ${peer} round trips (${n} requests, bare client)`, `${m((r) => r.peers.sums[peer]).toFixed(1)} ms`);
}
line('  peers in all', `${peers.toFixed(1)} ms`);
line('  ratio driver figure / peers', `${(program / peers).toFixed(2)}`);
const pss = m((r) => r.pssKiB);
const rss = m((r) => r.rssKiB);
const anon = m((r) => r.anonKiB);
line('memory while connected, all processes', `PSS ${(pss / 1024).toFixed(1)} MiB, RSS ${(rss / 1024).toFixed(1)} MiB, `
  + `anonymous ${(anon / 1024).toFixed(1)} MiB in ${m((r) => r.processes)} processes`);
for (const b of bareMemory) {
  const label = b.programPolicy ? `  bare window, same dashboard, the program's settings (compositing ${b.compositing})`
    : '  bare window, same dashboard, WebKit\'s default policy';
  line(label, `PSS ${(b.pssKiB / 1024).toFixed(1)} MiB, RSS ${(b.rssKiB / 1024).toFixed(1)} MiB, anonymous ${(b.anonKiB / 1024).toFixed(1)} MiB `
    + `in ${b.processes.length} processes`);
  line('    program minus this bare window', `PSS ${((pss - b.pssKiB) / 1024).toFixed(1)} MiB, RSS ${((rss - b.rssKiB) / 1024).toFixed(1)} MiB, `
    + `anonymous ${((anon - b.anonKiB) / 1024).toFixed(1)} MiB`);
}
