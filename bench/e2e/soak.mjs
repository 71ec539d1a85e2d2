// The soak run (not in CI): signed in and connected through the demo stack
// for a given time, the dashboard polling as it does and nothing else
// touching the window. Each minute it samples every process of the program
// (the main process and WebKit's): PSS, open file descriptors, threads and
// CPU time; at the end it prints the growth per hour after the warm-up and
// the idle CPU share (PSS moves with whatever else maps the same libraries;
// USS, the private pages, is the steadier growth signal). Goal: no growth after warm-up, CPU <= 0.3 % of one core
// hidden, at most 8 % of one core shown under software rendering.
//
// Beside it, on the same screen and over the same minutes, a bare WebKitGTK
// window (--bare, bench/startup/bare_webkit) shows the same built front end on
// the same dashboard through a scripted core (bare.mjs), shown or hidden as
// the program's window is: its CPU share and PSS are the floor, and since both
// run at once the ratio holds on a busy machine.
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
import { startBare } from './bare.mjs';
import { sampleTree, slope } from './proc.mjs';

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

const work = mkdtempSync(join(tmpdir(), 'zv-soak-'));
const stack = await startStack({ bin: resolve(opts.stack), dir: join(work, 'stack'), logFile: join(work, 'stack.out') });
let run = null;
let bare = null;
const samples = [];
const bareSamples = [];
let animations = [];
let failed = false;
try {
  run = await startProgram({ program: resolve(opts.program), stack, dir: join(work, 'run') });
  await signIn(run, { email: stack.info.account.email });
  await connect(run);
  if (opts.window === 'hidden') await hideToTray(run);
  bare = await startBare({ bin: resolve(opts.bare), dir: work, hidden: opts.window === 'hidden' });
  process.stdout.write(`connected, window ${opts.window}; sampling every ${intervalMs / 1000} s for ${minutes} min (warm-up ${warmUp} min)\n`);
  const t = elapsed();
  const statsCalls = async () => (await stack.log()).filter((r) => r.peer === 'service' && r.what === 'get-stats').length;
  for (;;) {
    const s = sampleTree(run.pid);
    const at = t() / 60000;
    const polls = await statsCalls();
    const b = sampleTree(bare.pid);
    bareSamples.push({ min: at, pssKiB: b.pssKiB, ussKiB: b.ussKiB, cpuSeconds: b.cpuSeconds, processes: b.processes.length });
    samples.push({ min: at, pssKiB: s.pssKiB, ussKiB: s.ussKiB, fds: s.fds, threads: s.threads, cpuSeconds: s.cpuSeconds, polls,
      processes: s.processes.map(({ pid, comm, pssKiB, ussKiB, fds, threads, cpuSeconds }) => ({ pid, comm, pssKiB, ussKiB, fds, threads, cpuSeconds })) });
    process.stdout.write(`${at.toFixed(1).padStart(5)} min  PSS ${(s.pssKiB / 1024).toFixed(1)} MiB  USS ${(s.ussKiB / 1024).toFixed(1)} MiB  fds ${s.fds}  threads ${s.threads}  `
      + `CPU ${s.cpuSeconds.toFixed(2)} s  processes ${s.processes.length}  stats polls ${polls}\n`);
    if (at >= minutes - 1e-9) break;
    await pause(Math.max(0, Math.min(intervalMs, (minutes - at) * 60000)));
  }
  // What still moves on the page at the end: only the footer's ring should.
  animations = await run.session.exec(() => document.getAnimations()
    .filter((a) => a.playState === 'running')
    .map((a) => `${a.animationName ?? a.constructor.name} on .${[...(a.effect?.target?.classList ?? [])].join('.')}`));
  const screen = await pageState(run.session);
  if (screen.view !== 'dashboard') {
    failed = true;
    process.stdout.write(`the program left the dashboard during the run: ${JSON.stringify(screen)}\n`);
  }
} catch (e) {
  failed = true;
  process.stdout.write(`soak failed: ${e.message}\n`);
} finally {
  if (bare) await bare.stop();
  if (run) await run.end();
  await stack.stop();
  rmSync(work, { recursive: true, force: true });
}
if (opts.out) writeFileSync(opts.out, JSON.stringify({ program: samples, bare: bareSamples }, null, 1));

const after = samples.filter((s) => s.min >= warmUp - 1e-9);
if (after.length >= 2) {
  const xs = after.map((s) => s.min / 60); // hours
  const first = after[0];
  const last = after[after.length - 1];
  const hours = last.min / 60 - first.min / 60;
  const cpuShare = ((last.cpuSeconds - first.cpuSeconds) / (hours * 3600)) * 100;
  const line = (label, value) => process.stdout.write(`${label.padEnd(40)} ${value}\n`);
  process.stdout.write(`\nsoak: ${samples[samples.length - 1].min.toFixed(1)} min connected, growth from minute ${first.min.toFixed(1)} on `
    + `(least-squares slope over ${after.length} samples)\n`);
  line('PSS, all processes', `${(first.pssKiB / 1024).toFixed(1)} -> ${(last.pssKiB / 1024).toFixed(1)} MiB, `
    + `${(slope(xs, after.map((s) => s.pssKiB)) / 1024).toFixed(2)} MiB/h`);
  line('USS (private pages), all processes', `${(first.ussKiB / 1024).toFixed(1)} -> ${(last.ussKiB / 1024).toFixed(1)} MiB, `
    + `${(slope(xs, after.map((s) => s.ussKiB)) / 1024).toFixed(2)} MiB/h`);
  line('open file descriptors', `${first.fds} -> ${last.fds}, ${slope(xs, after.map((s) => s.fds)).toFixed(2)} /h`);
  line('threads', `${first.threads} -> ${last.threads}, ${slope(xs, after.map((s) => s.threads)).toFixed(2)} /h`);
  const bareAfter = bareSamples.filter((s) => s.min >= warmUp - 1e-9);
  const bareFirst = bareAfter[0];
  const bareLast = bareAfter[bareAfter.length - 1];
  const bareShare = ((bareLast.cpuSeconds - bareFirst.cpuSeconds) / ((bareLast.min - bareFirst.min) / 60 * 3600)) * 100;
  const goal = opts.window === 'hidden' ? 'goal <= 0.3 %' : 'goal <= 8 % under software rendering';
  line(`CPU, all processes, window ${opts.window}`, `${cpuShare.toFixed(3)} % of one core (${goal})`);
  line('  bare window, same dashboard, same time', `${bareShare.toFixed(3)} % of one core; ratio program / bare ${(cpuShare / bareShare).toFixed(2)}`);
  line('PSS at the end, all processes', `${(last.pssKiB / 1024).toFixed(1)} MiB; bare window ${(bareLast.pssKiB / 1024).toFixed(1)} MiB `
    + `(${bareLast.processes} processes), ${((last.pssKiB - bareLast.pssKiB) / 1024).toFixed(1)} MiB more`);
  // Per process, matched by pid across the window.
  for (const p of last.processes) {
    const series = after.map((s) => s.processes.find((q) => q.pid === p.pid)).filter(Boolean);
    if (series.length < 2) continue;
    const px = after.filter((s) => s.processes.some((q) => q.pid === p.pid)).map((s) => s.min / 60);
    const share = ((series[series.length - 1].cpuSeconds - series[0].cpuSeconds) / ((px[px.length - 1] - px[0]) * 3600)) * 100;
    line(`  ${p.comm} (${p.pid})`, `PSS ${(p.pssKiB / 1024).toFixed(1)} MiB, ${(slope(px, series.map((q) => q.pssKiB)) / 1024).toFixed(2)} MiB/h; `
      + `USS ${(p.ussKiB / 1024).toFixed(1)} MiB, ${(slope(px, series.map((q) => q.ussKiB)) / 1024).toFixed(2)} MiB/h; `
      + `fds ${p.fds}; threads ${p.threads}; CPU ${share.toFixed(3)} %`);
  }
  line('animations running on the page at the end', animations.length ? animations.join(', ') : 'none');
  const polls = last.polls - first.polls;
  line('dashboard stats polls in the window', `${polls} (${(polls / (hours * 60)).toFixed(1)} per minute)`
    + (opts.window === 'hidden' ? '; the page rests while hidden' : ''));
} else {
  process.stdout.write('too few samples after the warm-up for a growth figure\n');
  failed = true;
}
process.exit(failed ? 1 : 0);
