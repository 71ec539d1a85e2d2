// The soak run (not in CI): signed in and connected through the demo stack
// for a given time, the dashboard polling as it does and nothing else
// touching the window. Each minute it samples every process of the program
// (the main process and WebKit's): PSS, RSS, the anonymous pages (the private
// heap), open file descriptors, threads and CPU time; at the end it prints the
// growth per hour after the warm-up and the idle CPU share. Growth is fitted
// to RSS and the anonymous pages (PSS moves with whatever else maps the same
// libraries), and only over at least 10 samples spanning at least 10 minutes:
// fewer say nothing about an hour, and the run prints no slope then. Goal: no
// growth after warm-up, CPU <= 0.3 % of one core hidden, at most 8 % of one
// core shown under software rendering.
//
// Beside it, on the same screen and over the same minutes, bare WebKitGTK
// windows (--bare, bench/startup/bare_webkit) show the same built front end
// on the same dashboard through a scripted core (bare.mjs), shown or hidden
// as the program's window is (a hidden one shows the dashboard first, as the
// program's did before it went to the tray): one under every WebKit setting
// the program makes (its web context with the memory-pressure polling, its
// view settings, and its rendering: without GPU compositing where the
// display's GL is software, as under Xvfb), the comparator every ratio is
// taken against, and, when that policy is not WebKit's default, one under
// WebKit's defaults, labelled. Since all run at once the ratio holds on a
// busy machine.
//
// While it samples, the WebDriver that signed in is stopped (SIGSTOP), and it
// is let go on for the checks at the end: connected, it asks the program for
// its list of automation targets every 10 seconds, which wakes the program's
// main thread and its web process; a user's program has no driver, and the
// bare windows have none either. The wake-ups of the threads of each main
// process and of its web process over the sampled minutes are printed beside
// the CPU share, and so are the events the core delivered to the page
// meanwhile (counted by a listener of the page's own events). The events for
// a hidden window wait for its page: at the end a hidden run shows the
// window again through the tray and prints those that arrived then.
//
// Run by bench/e2e/run.sh (on a private X server and session bus):
//
//   node bench/e2e/soak.mjs --program P --stack S --bare B [--minutes 30] [--warm-up MINUTES] [--window hidden|shown]
//
// --window hidden (the default) closes the window to the tray once connected,
// as a user leaves a connected client; shown keeps the dashboard on screen,
// so its animations run and the page paints every frame.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { connect, elapsed, hideToTray, pageState, signIn, startProgram, startStack } from '../../tests/e2e/faults-steps.mjs';
import { trayMenu } from '../../tests/e2e/lib/desktop.mjs';
import { waitFor } from '../../tests/e2e/lib/wait.mjs';
import { startBare } from './bare.mjs';
import { findProcesses, fit, sampleTree, threadSwitches, wakeupsPerMinute } from './proc.mjs';

const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    stack: { type: 'string' },
    bare: { type: 'string' },
    minutes: { type: 'string', default: '30' },
    'warm-up': { type: 'string' },
    interval: { type: 'string', default: '60' },
    window: { type: 'string', default: 'hidden' },
    out: { type: 'string' },
  },
});
if (!opts.program || !opts.stack || !opts.bare || !['hidden', 'shown'].includes(opts.window)) {
  console.error('usage: soak.mjs --program PROGRAM --stack STACK --bare BARE [--minutes M] [--warm-up M] [--interval S] [--window hidden|shown] [--out FILE]');
  process.exit(2);
}
const minutes = Number(opts.minutes);
const warmUp = opts['warm-up'] !== undefined ? Number(opts['warm-up']) : Math.min(5, Math.ceil(minutes / 3));
const intervalMs = Number(opts.interval) * 1000;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// A slope needs this many samples after the warm-up, over this many minutes.
const SLOPE_SAMPLES = 10;
const SLOPE_MINUTES = 10;

// What moves on the page: running CSS and Web animations, and the elements
// whose style or class a script changed within `ms` (the ring's pulse is a
// timer that sets its style; getAnimations() does not see that).
function motion(done, ms) {
  const animations = document.getAnimations()
    .filter((a) => a.playState === 'running')
    .map((a) => `${a.animationName ?? a.constructor.name} on .${[...(a.effect?.target?.classList ?? [])].join('.')}`);
  const changed = new Map();
  const name = (el) => `${el.tagName.toLowerCase()}${[...el.classList].map((c) => `.${c}`).join('')}`;
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.target instanceof Element) changed.set(name(r.target), (changed.get(name(r.target)) ?? 0) + 1);
    }
  });
  observer.observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['style', 'class'] });
  setTimeout(() => {
    observer.disconnect();
    done({ animations, changed: [...changed.entries()].map(([k, n]) => `${k} (${n}x)`), visibility: document.visibilityState });
  }, ms);
}

// The events the front end listens to; `countEvents` adds a counting
// listener to each, which costs the core no delivery the page did not get.
const PAGE_EVENTS = ['vorlix:state-change', 'flow:auth', 'flow:vpn', 'flow:preflight', 'flow:update', 'network:telemetry'];
function countEvents(done, names) {
  const counts = Object.fromEntries(names.map((n) => [n, 0]));
  window.__soakEvents = counts;
  Promise.all(names.map((n) => window.__ZARN_SHELL__.listen(n, () => { counts[n] += 1; })))
    .then(() => done(true), (e) => done(String(e)));
}

// The first calls to the driver once it goes on may find the connection it
// kept from before the stop closed meanwhile: such a call is made once more.
async function once(f) {
  try {
    return await f();
  } catch (e) {
    if (!/fetch failed/.test(e.message)) throw e;
    await pause(1000);
    return f();
  }
}

const work = mkdtempSync(join(tmpdir(), 'zv-soak-'));
const stack = await startStack({ bin: resolve(opts.stack), dir: join(work, 'stack'), logFile: join(work, 'stack.out') });
let run = null;
const bares = [];
const samples = [];
let moving = null;
let events = null;
let released = null; // events that reached the page once it was shown again
const countOf = (counts) => Object.values(counts ?? {}).reduce((a, b) => a + b, 0);
let failed = false;
let driverStopped = false;
const driverGoOn = () => {
  if (!driverStopped) return;
  driverStopped = false;
  try {
    process.kill(run.driver.pid, 'SIGCONT');
  } catch {
    // gone
  }
};
// Wake-ups of each main process's threads: at the first sample after the warm-up, and at the end.
const switches = { first: null, last: null };
try {
  run = await startProgram({ program: resolve(opts.program), stack, dir: join(work, 'run') });
  await signIn(run, { email: stack.info.account.email });
  await connect(run);
  if (opts.window === 'hidden') await hideToTray(run);
  const hidden = opts.window === 'hidden';
  const same = await startBare({ bin: resolve(opts.bare), dir: work, hidden, programPolicy: true });
  bares.push({ label: `bare window, the program's settings (compositing ${same.compositing})`, bare: same, samples: [] });
  if (same.compositing !== 'default') {
    const other = await startBare({ bin: resolve(opts.bare), dir: work, hidden });
    bares.push({ label: 'bare window, WebKit\'s default policy', bare: other, samples: [] });
  }
  const statsCalls = async () => (await stack.log()).filter((r) => r.peer === 'service' && r.what === 'get-stats').length;
  const polls = [await statsCalls()];
  const counting = await run.session.execAsync(countEvents, PAGE_EVENTS);
  if (counting !== true) throw new Error(`counting the page's events failed: ${counting}`);
  process.kill(run.driver.pid, 'SIGSTOP');
  driverStopped = true;
  process.stdout.write(`connected, window ${opts.window}; sampling every ${intervalMs / 1000} s for ${minutes} min (warm-up ${warmUp} min), `
    + 'the driver stopped meanwhile\n');
  const t = elapsed();
  for (;;) {
    const s = sampleTree(run.pid);
    const at = t() / 60000;
    if (s.processes.length === 0) throw new Error(`the program ended at minute ${at.toFixed(1)}`);
    // Each subject's main process, then its web process.
    const mainSwitches = [run.pid, ...bares.map((b) => b.bare.pid)]
      .flatMap((pid) => [threadSwitches(pid), threadSwitches(findProcesses('WebKitWebProces', pid)[0])]);
    if (at >= warmUp - 1e-9 && !switches.first) switches.first = { at, of: mainSwitches };
    switches.last = { at, of: mainSwitches };
    for (const b of bares) {
      const x = sampleTree(b.bare.pid);
      b.samples.push({ min: at, pssKiB: x.pssKiB, rssKiB: x.rssKiB, anonKiB: x.anonKiB, cpuSeconds: x.cpuSeconds, processes: x.processes.length,
        perProcess: x.processes.map(({ pid, comm, cpuSeconds }) => ({ pid, comm, cpuSeconds })) });
    }
    samples.push({ min: at, pssKiB: s.pssKiB, ussKiB: s.ussKiB, rssKiB: s.rssKiB, anonKiB: s.anonKiB, pssAnonKiB: s.pssAnonKiB,
      fds: s.fds, threads: s.threads, cpuSeconds: s.cpuSeconds,
      processes: s.processes.map(({ pid, comm, pssKiB, rssKiB, anonKiB, fds, threads, cpuSeconds }) => ({ pid, comm, pssKiB, rssKiB, anonKiB, fds, threads, cpuSeconds })) });
    process.stdout.write(`${at.toFixed(1).padStart(5)} min  PSS ${(s.pssKiB / 1024).toFixed(1)} MiB  RSS ${(s.rssKiB / 1024).toFixed(1)} MiB  `
      + `anon ${(s.anonKiB / 1024).toFixed(1)} MiB  fds ${s.fds}  threads ${s.threads}  CPU ${s.cpuSeconds.toFixed(2)} s  processes ${s.processes.length}\n`);
    if (at >= minutes - 1e-9) break;
    await pause(Math.max(0, Math.min(intervalMs, (minutes - at) * 60000)));
  }
  driverGoOn();
  polls.push(await statsCalls());
  samples.polls = polls[1] - polls[0];
  events = await once(() => run.session.exec(() => window.__soakEvents ?? null));
  // What still moves on the page at the end: only the footer's ring should, and only while shown.
  moving = await once(() => run.session.execAsync(motion, 2000));
  if (opts.window === 'hidden') {
    // The events for a hidden window wait for its page; shown again, it gets them.
    const seen = () => run.session.exec(() => window.__soakEvents ?? null);
    const before = countOf(events);
    await trayMenu(run.pid, 'Anzeigen');
    await waitFor(async () => (await run.session.exec(() => document.visibilityState)) === 'visible',
      { what: 'the page to be shown', timeoutMs: 20000 });
    if (await waitFor(async () => countOf(await seen()) > before, { what: 'held events', timeoutMs: 10000 }).catch(() => false)) {
      await pause(1000);
    }
    const after = await seen();
    released = Object.fromEntries(Object.entries(after ?? {}).map(([k, n]) => [k, n - (events?.[k] ?? 0)]));
  }
  const screen = await pageState(run.session);
  if (screen.view !== 'dashboard') {
    failed = true;
    process.stdout.write(`the program left the dashboard during the run: ${JSON.stringify(screen)}\n`);
  }
} catch (e) {
  failed = true;
  process.stdout.write(`soak failed: ${e.message}\n`);
} finally {
  if (run) driverGoOn();
  for (const b of bares) await b.bare.stop();
  if (run) await run.end();
  await stack.stop();
  rmSync(work, { recursive: true, force: true });
}
if (opts.out) writeFileSync(opts.out, JSON.stringify({ program: samples, bare: bares.map((b) => ({ label: b.label, samples: b.samples })) }, null, 1));

const line = (label, value) => process.stdout.write(`${label.padEnd(44)} ${value}\n`);
const mib = (kib) => (kib / 1024).toFixed(1);
const after = samples.filter((s) => s.min >= warmUp - 1e-9);
if (after.length >= 2) {
  const first = after[0];
  const last = after[after.length - 1];
  const hours = (last.min - first.min) / 60;
  const share = (a, b) => ((b.cpuSeconds - a.cpuSeconds) / ((b.min - a.min) * 60)) * 100;
  const cpuShare = share(first, last);
  const spanMin = last.min - first.min;
  // Samples come a little late on a busy machine: half an interval of slack.
  const slopes = after.length >= SLOPE_SAMPLES && spanMin >= SLOPE_MINUTES - intervalMs / 120000;
  const xs = after.map((s) => s.min / 60); // hours
  const growth = (series, unit = 'MiB/h', scale = 1 / 1024) => {
    if (!slopes) return '';
    const f = fit(xs, series);
    return f ? `, ${(f.slope * scale).toFixed(2)} ± ${(f.error * scale).toFixed(2)} ${unit}` : '';
  };
  process.stdout.write(`\nsoak: ${samples[samples.length - 1].min.toFixed(1)} min connected; from minute ${first.min.toFixed(1)} on `
    + (slopes ? `(least-squares slope ± its standard error over ${after.length} samples)\n`
      : `(no slope: ${after.length} samples over ${spanMin.toFixed(1)} min; a slope needs at least ${SLOPE_SAMPLES} over ${SLOPE_MINUTES} min)\n`));
  line('RSS, all processes', `${mib(first.rssKiB)} -> ${mib(last.rssKiB)} MiB${growth(after.map((s) => s.rssKiB))}`);
  line('anonymous pages (private heap), all', `${mib(first.anonKiB)} -> ${mib(last.anonKiB)} MiB${growth(after.map((s) => s.anonKiB))}`);
  line('PSS, all processes (moves with others)', `${mib(first.pssKiB)} -> ${mib(last.pssKiB)} MiB`);
  line('open file descriptors', `${first.fds} -> ${last.fds}${growth(after.map((s) => s.fds), '/h', 1)}`);
  line('threads', `${first.threads} -> ${last.threads}${growth(after.map((s) => s.threads), '/h', 1)}`);
  const goal = opts.window === 'hidden' ? 'goal <= 0.3 %' : 'goal <= 8 % under software rendering';
  line(`CPU, all processes, window ${opts.window}`, `${cpuShare.toFixed(3)} % of one core (${goal})`);
  const bareShares = [];
  for (const [i, b] of bares.entries()) {
    const ba = b.samples.filter((s) => s.min >= warmUp - 1e-9);
    if (ba.length < 2) continue;
    const bs = share(ba[0], ba[ba.length - 1]);
    bareShares.push(bs);
    const ratio = i === 0 ? `; ratio program / this bare ${(cpuShare / bs).toFixed(2)}` : '';
    line(`  ${b.label}`, `${bs.toFixed(3)} % of one core${ratio}`);
    const f = ba[0];
    const l = ba[ba.length - 1];
    const each = l.perProcess.map((p) => {
      const p0 = f.perProcess.find((q) => q.pid === p.pid);
      return p0 ? `${p.comm} ${(((p.cpuSeconds - p0.cpuSeconds) / ((l.min - f.min) * 60)) * 100).toFixed(3)} %` : null;
    }).filter(Boolean);
    line('    by process', each.join(', '));
  }
  if (bareShares.length > 1) line('    (the policy alone: default / same)', `${(bareShares[1] / bareShares[0]).toFixed(2)}`);
  for (const [i, b] of bares.entries()) {
    const bl = b.samples[b.samples.length - 1];
    if (!bl) continue;
    line(i === 0 ? 'at the end, program minus bare, same policy' : '  minus bare, default policy',
      `RSS ${((last.rssKiB - bl.rssKiB) / 1024).toFixed(1)} MiB, anonymous ${((last.anonKiB - bl.anonKiB) / 1024).toFixed(1)} MiB, `
      + `PSS ${((last.pssKiB - bl.pssKiB) / 1024).toFixed(1)} MiB (${bl.processes} processes)`);
  }
  // Per process, matched by pid across the window.
  for (const p of last.processes) {
    const series = after.map((s) => s.processes.find((q) => q.pid === p.pid)).filter(Boolean);
    if (series.length < 2) continue;
    const px = after.filter((s) => s.processes.some((q) => q.pid === p.pid)).map((s) => s.min / 60);
    const pshare = ((series[series.length - 1].cpuSeconds - series[0].cpuSeconds) / ((px[px.length - 1] - px[0]) * 3600)) * 100;
    const pslope = (k) => {
      const f = slopes && series.length >= SLOPE_SAMPLES ? fit(px, series.map((q) => q[k])) : null;
      return f ? ` (${(f.slope / 1024).toFixed(2)} ± ${(f.error / 1024).toFixed(2)} MiB/h)` : '';
    };
    line(`  ${p.comm} (${p.pid})`, `RSS ${mib(p.rssKiB)} MiB${pslope('rssKiB')}; anonymous ${mib(p.anonKiB)} MiB${pslope('anonKiB')}; `
      + `fds ${p.fds}; threads ${p.threads}; CPU ${pshare.toFixed(3)} %`);
  }
  if (switches.first && switches.last && switches.last.at > switches.first.at) {
    const span = switches.last.at - switches.first.at;
    const names = ['program', ...bares.map((b) => b.label)];
    process.stdout.write(`wake-ups of the threads per minute (context switches, minute ${switches.first.at.toFixed(1)} on)\n`);
    names.forEach((name, i) => {
      line(`  ${name}`, '');
      for (const [j, which] of ['main process', 'web process'].entries()) {
        const w = wakeupsPerMinute(switches.first.of[2 * i + j], switches.last.of[2 * i + j], span);
        line(`    ${which}`, `${w.total.toFixed(1)}: ${w.byName.slice(0, 6).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ')}`);
      }
    });
  }
  if (moving) {
    line(`moving on the page at the end (page ${moving.visibility})`, '');
    line('  CSS and Web animations running', moving.animations.length ? moving.animations.join(', ') : 'none');
    line('  style or class changed by script in 2 s', moving.changed.length ? moving.changed.join(', ') : 'none');
  }
  const named = (counts) => Object.entries(counts).filter(([, n]) => n > 0).map(([k, n]) => `${k} ${n}`).join(', ');
  if (events) {
    const total = countOf(events);
    const perMinute = total / (samples[samples.length - 1].min || 1);
    line('events delivered to the page while sampling', `${total} (${perMinute.toFixed(1)} per minute)${total ? `: ${named(events)}` : ''}`);
  }
  if (released) {
    const total = countOf(released);
    line('  held while hidden, delivered once shown', `${total}${total ? `: ${named(released)}` : ''}`);
  }
  if (samples.polls !== undefined) {
    line('dashboard stats polls while sampling', `${samples.polls} (${(samples.polls / (samples[samples.length - 1].min || 1)).toFixed(1)} per minute)`
      + (opts.window === 'hidden' ? '; the page rests while hidden' : ''));
  }
  if (hours <= 0) failed = true;
} else {
  process.stdout.write('too few samples after the warm-up for any figure\n');
  failed = true;
}
process.exit(failed ? 1 : 0);
