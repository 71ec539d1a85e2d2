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

/** One process: {pid, comm, pssKiB, ussKiB, fds, threads, cpuSeconds}, or null once it is gone. */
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
  const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
  // The pages only this process has: unlike PSS, not moved by other
  // programs that map the same libraries coming and going.
  const uss = Number(/^Private_Clean:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) + Number(/^Private_Dirty:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
  const threads = Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 0);
  // utime and stime, fields 14 and 15 of stat (12 and 13 after the name).
  const cpuSeconds = (Number(f.rest[11]) + Number(f.rest[12])) / TICKS_PER_SECOND;
  return { pid, comm: f.comm, pssKiB: pss, ussKiB: uss, fds, threads, cpuSeconds };
}

/** Every process of the tree at `pid`, and their sums. */
export function sampleTree(pid) {
  const processes = processTree(pid).map(sampleProcess).filter(Boolean);
  const sum = (k) => processes.reduce((s, p) => s + p[k], 0);
  return {
    processes,
    pssKiB: sum('pssKiB'),
    ussKiB: sum('ussKiB'),
    fds: sum('fds'),
    threads: sum('threads'),
    cpuSeconds: sum('cpuSeconds'),
  };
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
