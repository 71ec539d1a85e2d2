// Sign-in to connected-dashboard through the real window against the demo
// stack: from the click on "Anmelden" (the system browser, the provider's
// form and the code exchange, the preflight checks, the connect) until the
// dashboard shows the tunnel up, and the program's PSS (the main process and
// WebKit's) while connected, beside the same span's peer round trips: the
// requests the stack recorded, made again by a bare client (peers.mjs).
// Run by bench/e2e/run.sh (on a private X server and session bus):
//
//   node bench/e2e/signin.mjs --program P --stack S [--runs N]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import {
  clickConnect, elapsed, signIn, startProgram, startStack, waitConnected, waitView,
} from '../../tests/e2e/faults-steps.mjs';
import { replay } from './peers.mjs';
import { sampleTree } from './proc.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    stack: { type: 'string' },
    runs: { type: 'string', default: '3' },
    settle: { type: 'string', default: '5' },
  },
});
if (!opts.program || !opts.stack) {
  console.error('usage: signin.mjs --program PROGRAM --stack STACK [--runs N] [--settle SECONDS]');
  process.exit(2);
}
const runs = Number(opts.runs);
const clientId = JSON.parse(readFileSync(join(ROOT, 'tools/demo/brand.json'), 'utf8')).keycloak.clientId;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const work = mkdtempSync(join(tmpdir(), 'zv-bench-e2e-'));
const stack = await startStack({ bin: resolve(opts.stack), dir: join(work, 'stack'), logFile: join(work, 'stack.out') });
const results = [];
try {
  for (let i = 0; i <= runs; i += 1) {
    const warmUp = i === 0;
    const run = await startProgram({ program: resolve(opts.program), stack, dir: join(work, `run-${i}`) });
    try {
      const { session } = run;
      await waitView(session, 'login', { timeoutMs: 60000 });
      await pause(1000); // the start-up's own requests are not part of the span
      const from = (await stack.log()).length;
      const t = elapsed();
      await signIn(run, { email: stack.info.account.email });
      const signedIn = t();
      await clickConnect(run);
      const clicked = t();
      await waitConnected(session, { timeoutMs: 90000 });
      const ms = t();
      const span = (await stack.log()).slice(from);
      await pause(Number(opts.settle) * 1000);
      const memory = sampleTree(run.pid);
      await run.end();
      await stack.control('POST', '/service/start');
      const peers = await replay(stack, span, { clientId });
      if (!warmUp) {
        results.push({ ms, signedIn, checks: clicked - signedIn, tunnel: ms - clicked, pssKiB: memory.pssKiB,
          processes: memory.processes.length, peers, records: span.length });
      }
      process.stdout.write(`${warmUp ? 'warm-up' : `run ${i}`}: ${ms} ms to the connected dashboard, `
        + `peers ${peers.total.toFixed(1)} ms over ${span.length} requests, PSS ${(memory.pssKiB / 1024).toFixed(1)} MiB `
        + `in ${memory.processes.length} processes\n`);
    } finally {
      await run.end();
    }
    await stack.control('POST', '/service/start');
  }
} finally {
  await stack.stop();
  rmSync(work, { recursive: true, force: true });
}

const m = (f) => median(results.map(f));
const program = m((r) => r.ms);
const peers = m((r) => r.peers.total);
const line = (label, value) => process.stdout.write(`${label.padEnd(46)} ${value}\n`);
process.stdout.write(`\nsign-in to connected dashboard, median of ${results.length} runs (after one warm-up)\n`);
line('program: click on Anmelden to tunnel up', `${program.toFixed(0)} ms`);
line('  to the preflight screen (browser, provider)', `${m((r) => r.signedIn).toFixed(0)} ms`);
line('  checks green, connect taken', `${m((r) => r.checks).toFixed(0)} ms`);
line('  connect to "VPN-Tunnel steht"', `${m((r) => r.tunnel).toFixed(0)} ms`);
for (const peer of ['provider', 'backend', 'release', 'service']) {
  const n = m((r) => r.peers.counts[peer]);
  line(`  ${peer} round trips (${n} requests, bare client)`, `${m((r) => r.peers.sums[peer]).toFixed(1)} ms`);
}
line('peers in all', `${peers.toFixed(1)} ms`);
line('ratio program / peers', `${(program / peers).toFixed(2)}`);
line('PSS while connected, all processes', `${(m((r) => r.pssKiB) / 1024).toFixed(1)} MiB in ${m((r) => r.processes)} processes`);
