// Samples of a program's whole process tree from /proc: the main process and
// every descendant (WebKit's web and network processes), each with its PSS,
// open file descriptors, threads and CPU time. Linux only.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null; // the process ended between listing and reading
  }
}

// The fields after the command name, which may itself hold spaces and parentheses.
function statFields(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (!stat) return null;
  const close = stat.lastIndexOf(')');
  return { comm: stat.slice(stat.indexOf('(') + 1, close), rest: stat.slice(close + 2).split(' ') };
}

function childrenOf() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = statFields(name);
    if (!f) continue;
    const ppid = Number(f.rest[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(name));
  }
  return byParent;
}

/** The pid and all its living descendants, the pid first. */
export function processTree(pid) {
  const byParent = childrenOf();
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    const f = statFields(p);
    if (!f || f.rest[0] === 'Z') continue;
    out.push(p);
    queue.push(...(byParent.get(p) ?? []));
  }
  return out;
}

/** Living processes whose command name is `comm` and whose parent is `ppid` (any parent when absent). */
export function findProcesses(comm, ppid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = statFields(name);
    if (!f || f.comm !== comm || f.rest[0] === 'Z') continue;
    if (ppid !== undefined && Number(f.rest[1]) !== ppid) continue;
    out.push(Number(name));
  }
  return out;
}

/** One process: {pid, comm, pssKiB, ussKiB, rssKiB, anonKiB, pssAnonKiB, fds, threads, cpuSeconds}, or null once it is gone. */
export function sampleProcess(pid) {
  const f = statFields(pid);
  const rollup = read(`/proc/${pid}/smaps_rollup`);
  const status = read(`/proc/${pid}/status`);
  if (!f || !rollup || !status) return null;
  let fds = 0;
  try {
    fds = readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return null;
  }
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
  const pss = field('Pss');
  // RSS, and the anonymous pages (heap, stacks, the script heap: private to
  // the process) whole and as their PSS share: none of them moves when other
  // programs that map the same libraries come and go.
  const rss = field('Rss');
  const anon = field('Anonymous');
  const pssAnon = field('Pss_Anon');
  // The pages only this process has: unlike PSS, not moved by other
  // programs that map the same libraries coming and going.
  const uss = Number(/^Private_Clean:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) + Number(/^Private_Dirty:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
  const threads = Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 0);
  // utime and stime, fields 14 and 15 of stat (12 and 13 after the name).
  const cpuSeconds = (Number(f.rest[11]) + Number(f.rest[12])) / TICKS_PER_SECOND;
  return { pid, comm: f.comm, pssKiB: pss, ussKiB: uss, rssKiB: rss, anonKiB: anon, pssAnonKiB: pssAnon, fds, threads, cpuSeconds };
}

/** Every process of the tree at `pid`, and their sums. */
export function sampleTree(pid) {
  const processes = processTree(pid).map(sampleProcess).filter(Boolean);
  const sum = (k) => processes.reduce((s, p) => s + p[k], 0);
  return {
    processes,
    pssKiB: sum('pssKiB'),
    ussKiB: sum('ussKiB'),
    rssKiB: sum('rssKiB'),
    anonKiB: sum('anonKiB'),
    pssAnonKiB: sum('pssAnonKiB'),
    fds: sum('fds'),
    threads: sum('threads'),
    cpuSeconds: sum('cpuSeconds'),
  };
}

/**
 * Context switches of each thread of one process (voluntary and not): each
 * is a wake-up of that thread. {tid: {comm, switches}}; empty once it is gone.
 */
export function threadSwitches(pid) {
  const out = {};
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const status = read(`/proc/${pid}/task/${tid}/status`);
    const comm = read(`/proc/${pid}/task/${tid}/comm`);
    if (!status || comm === null) continue;
    const n = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
    out[tid] = { comm: comm.trim(), switches: n('voluntary_ctxt_switches') + n('nonvoluntary_ctxt_switches') };
  }
  return out;
}

/**
 * Wake-ups per minute between two threadSwitches samples `minutes` apart:
 * {total, byName: [[name, perMinute], ...]} (threads of the same name summed,
 * busiest first; threads that came or went in between count from zero or not).
 */
export function wakeupsPerMinute(before, after, minutes) {
  const byName = new Map();
  let total = 0;
  for (const [tid, t] of Object.entries(after)) {
    const d = t.switches - (before[tid]?.switches ?? 0);
    if (d <= 0) continue;
    total += d;
    byName.set(t.comm, (byName.get(t.comm) ?? 0) + d);
  }
  return {
    total: total / minutes,
    byName: [...byName.entries()].map(([k, v]) => [k, v / minutes]).sort((a, b) => b[1] - a[1]),
  };
}

/**
 * Least-squares fit of y over x: {slope, error} with the slope's standard
 * error, or null with fewer than three points.
 */
export function fit(xs, ys) {
  const n = xs.length;
  if (n < 3) return null;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let sxx = 0;
  let sxy = 0;
  for (let i = 0; i < n; i++) {
    sxx += (xs[i] - mx) ** 2;
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  if (sxx === 0) return null;
  const b = sxy / sxx;
  let rss = 0;
  for (let i = 0; i < n; i++) rss += (ys[i] - my - b * (xs[i] - mx)) ** 2;
  return { slope: b, error: Math.sqrt(rss / (n - 2) / sxx) };
}

/** Least-squares slope of y over x. */
export function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return 0;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}
