// The fault table through the real window: each row a run of its own (a
// fresh program and user against one demo stack), each ending in a stated,
// recovered state with nothing lost. Run under dbus-run-session and
// xvfb-run, after the walk (tests/e2e/run.sh does):
//
//   node tests/e2e/faults.mjs --program BUILD/src/zarn-vorlix-e2e --stack BUILD/tools/demo/zv-demo-stack
//                             [--artifacts DIR] [--only ROW]...
//
// The rows that wait for the token watcher run the program with the test
// build's shortened watcher timing (ZV_TEST_REFRESH): a cycle every 2 s,
// every token due, so a refresh fault shows within seconds.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import {
  clickConnect, connect, elapsed, hideToTray, pageState, records, rerunChecks, signIn, startProgram, startStack,
  waitConnected, waitError, waitFor, waitReady,
} from './faults-steps.mjs';
import { Walk } from './lib/steps.mjs';
import { processEnded } from './lib/webdriver.mjs';

// What the program shows (src/vpn/events.cpp, src/vpn/vpn.cpp, src/auth/refresh.cpp,
// src/commands/vpn.cpp, src/vpn/ccd.cpp).
const PIPE_LOST = 'VPN-Dienst nicht erreichbar — Verbindung wurde getrennt.';
const WATCHDOG = 'Verbindungs-Timeout nach 60s';
const AUTH_PENDING = 'VPN: SSO-Freigabe wird bestätigt';
const SESSION_EXPIRED = 'Sitzung abgelaufen. Bitte neu anmelden.';
const BACKEND_503 = 'CCD: CCD API error 503 Service Unavailable: {"ok":false,"error":"injected"}';
const REFRESH_FAILED = (n, s) => `[auth] Token refresh network error (attempt #${n}, backoff ${s}s)`;
const REPLY_TIMEOUT = 'VPN: Service reply timeout';
const FOOTER_DISCONNECTED = 'VPN: Getrennt';
const FAST_REFRESH = { ZV_TEST_REFRESH: 'wait=2,margin=86400' };

const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    stack: { type: 'string' },
    artifacts: { type: 'string', default: resolve('tests/e2e/artifacts') },
    only: { type: 'string', multiple: true, default: [] },
    keep: { type: 'boolean', default: false },
  },
});
if (!opts.program || !opts.stack) {
  console.error('usage: faults.mjs --program PROGRAM --stack STACK [--artifacts DIR] [--only ROW]...');
  process.exit(2);
}
const program = resolve(opts.program);

const isToken = (r) => r.peer === 'provider' && /\/token$/.test(r.what) && r.what.startsWith('POST');
const fail = (message) => {
  throw new Error(message);
};
const expect = (ok, message) => ok || fail(message);
// Ends a wait at once (a failed check inside it only means "not yet").
const fatal = (message) => {
  throw Object.assign(new Error(message), { fatal: true });
};

// Every row: fn(t) with t = { stack, run, step, account }; env for the program.
const ROWS = [
  {
    name: 'service-killed',
    title: 'the service killed while connected: the pipe-loss text, then a reconnect once it is back',
    async fn({ stack, run, step, account }) {
      await step('signed in and connected', async () => {
        await signIn(run, { email: account.email });
        await connect(run);
      });
      const apps = await appCount(run.session);
      await step('service killed: the pipe-loss text', async () => {
        await stack.post('/service/kill');
        await waitError(run.session, 'preflight', PIPE_LOST);
      });
      await step('service back: the checks pass again and a reconnect works', async () => {
        const since = (await stack.log()).length;
        await stack.post('/service/start');
        await waitFor(async () => {
          await rerunChecks(run.session).catch(() => {});
          await waitReady(run.session, { timeoutMs: 5000 });
          return true;
        }, { what: 'the checks to pass with the service back', timeoutMs: 60000 });
        await clickConnect(run);
        await waitConnected(run.session);
        const log = await stack.logSince(since);
        expect(records(log, 'service', 'connect').some((r) => r.status === true),
          `no connect reached the restarted service: ${JSON.stringify(records(log, 'service'))}`);
        const after = await appCount(run.session);
        expect(after === apps, `the dashboard shows ${after} applications after the reconnect, ${apps} before`);
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'service-silent',
    title: 'the service silent at connect: the watchdog text, then a new connect works',
    async fn({ stack, run, step, account }) {
      await step('signed in, checks green', async () => {
        await signIn(run, { email: account.email });
        await waitReady(run.session);
      });
      await step('service silent: the watchdog ends the attempt', async () => {
        await stack.post('/service/silent?on=1');
        await clickConnect(run);
        // The watchdog's 60 s, and the time the attempt took to start.
        await waitError(run.session, 'preflight', WATCHDOG, { timeoutMs: 120000 });
      });
      await step('service answering again: a new connect works', async () => {
        await stack.post('/service/silent?on=0');
        await waitReady(run.session);
        await clickConnect(run);
        await waitConnected(run.session);
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'connect-reply-late',
    title: 'the service answering the connect past the reply time-out: the tunnel asked down, the screen true, the next connect clean',
    async fn({ stack, run, step, account }) {
      await step('signed in, checks green', async () => {
        await signIn(run, { email: account.email });
        await waitReady(run.session);
      });
      const from = run.output().length;
      // Its events behind the late reply (a stream held up in between), then
      // the events at once and only the reply late.
      for (const events of ['with-reply', 'at-once']) {
        await step(`connect answered 12 s late (events ${events}): the time-out's text, the tunnel down`, async () => {
          const since = (await stack.log()).length;
          const said = run.output().length;
          await stack.post(`/service/hold-reply?cmd=connect&ms=12000&events=${events}`);
          await clickConnect(run);
          // Until the error shows, the footer never goes back to
          // disconnected while the service holds a tunnel it was never asked
          // to take down: each look at the footer is followed by one at the
          // service's record. (Until the footer has shown the attempt, the
          // page is only catching up with its start.)
          let shownAttempt = false;
          await waitFor(async () => {
            const label = await footerLabel(run.session);
            const log = await stack.logSince(since);
            const asked = records(log, 'service', 'connect').length > 0;
            const down = records(log, 'service', 'disconnect').length > 0;
            if (label !== FOOTER_DISCONNECTED) shownAttempt = true;
            if (label === FOOTER_DISCONNECTED && shownAttempt && asked && !down) {
              fatal(`the footer says "${label}" while the service holds the tunnel: ${JSON.stringify(records(log, 'service'))}`);
            }
            // The text of this attempt, not the one before it.
            if (!run.output().slice(said).includes(`[vpn] VPN connect failed: ${REPLY_TIMEOUT.slice(5)}`)) return false;
            const s = await pageState(run.session);
            return s.view === 'preflight' && s.error === REPLY_TIMEOUT;
          }, { what: `the preflight screen showing "${REPLY_TIMEOUT}"`, timeoutMs: 90000, intervalMs: 100 });
          const log = await stack.logSince(since);
          const connectAt = log.findIndex((r) => r.peer === 'service' && r.what === 'connect');
          const downAt = log.findIndex((r, i) => i > connectAt && r.peer === 'service' && r.what === 'disconnect');
          expect(connectAt >= 0 && downAt > connectAt,
            `the service was not asked to disconnect after the connect: ${JSON.stringify(records(log, 'service'))}`);
          expect(await footerLabel(run.session) === FOOTER_DISCONNECTED, 'the footer does not say disconnected');
        });
        await step('the late answer passes: the screen stays as it is', async () => {
          // The 12 s from the connect, and some for what follows it.
          await new Promise((r) => setTimeout(r, 5000));
          const s = await pageState(run.session);
          expect(s.view === 'preflight' && s.error === REPLY_TIMEOUT, `the screen moved on: ${JSON.stringify(s)}`);
          expect(await footerLabel(run.session) === FOOTER_DISCONNECTED, 'the footer does not say disconnected');
        }, { screenshot: false });
      }
      await step('a new connect works, without an old event in its way', async () => {
        await clickConnect(run);
        await waitConnected(run.session);
        await expectSignedIn(run, account);
        const out = run.output().slice(from);
        expect(!out.includes('illegal vpn transition'),
          `the program logged an illegal transition: ${out.split('\n').filter((l) => l.includes('illegal')).join(' | ')}`);
      });
    },
  },
  {
    name: 'page-burst',
    title: '1,000 connect and disconnect pairs from the page at once: no reload, the page as the core, what it held kept',
    async fn({ run, step, account }) {
      await step('signed in, checks green', async () => {
        await signIn(run, { email: account.email });
        await waitReady(run.session);
      });
      const from = run.output().length;
      await step('the burst', async () => {
        // What the document holds: gone if it loads again.
        await run.session.exec(() => {
          window.__held = 'kept';
          window.__burst = null;
          const calls = [];
          for (let i = 0; i < 1000; i += 1) {
            calls.push(window.vorlix.vpnConnect());
            calls.push(window.vorlix.vpnDisconnect());
          }
          Promise.allSettled(calls).then((r) => { window.__burst = r.length; });
          return true;
        });
        await waitFor(async () => (await run.session.exec(() => window.__burst ?? null)) !== null
          || (await run.session.exec(() => window.__held ?? null)) !== 'kept',
        { what: 'every call of the burst to be answered', timeoutMs: 600000, intervalMs: 500 });
      }, { screenshot: false });
      await step('no reload, what the page held kept, the page as the core', async () => {
        const loads = run.output().slice(from).split('\n').filter((l) => l.includes('[shell] page loaded in window main'));
        expect(loads.length === 0, `the document loaded ${loads.length} times during the burst: ${loads.slice(0, 3).join(' | ')}`);
        const held = await run.session.exec(() => [window.__held ?? null, window.__burst ?? null]);
        expect(held[0] === 'kept' && held[1] === 2000, `the page lost what it held: ${JSON.stringify(held)}`);
        // Settled: the page's screen and footer are those of the core's VPN state.
        let last = null;
        await waitFor(async () => {
          last = await run.session.exec(async () => {
            const snap = await window.vorlix.flowSnapshot();
            return {
              core: snap.ok ? snap.data.vpn.state : null,
              view: document.querySelector('[data-view]')?.getAttribute('data-view') ?? null,
              footer: document.querySelector('.app-footer .footer-label')?.textContent?.trim() ?? null,
            };
          });
          const shown = { disconnected: ['preflight', 'VPN: Getrennt'], connected: ['dashboard', 'VPN: Verbunden'] }[last.core];
          return shown && last.view === shown[0] && last.footer === shown[1];
        }, { what: "the page to show the core's VPN state", timeoutMs: 60000, intervalMs: 500 }).catch((e) => {
          throw new Error(`${e.message}; last: ${JSON.stringify(last)}`);
        });
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'auth-pending',
    title: 'the service waits for a second factor: the footer says so, then the tunnel comes up',
    async fn({ stack, run, step, account }) {
      await step('signed in, checks green', async () => {
        await signIn(run, { email: account.email });
        await waitReady(run.session);
      });
      await step('connect: the tunnel waits at auth-pending', async () => {
        await stack.post('/service/auth-pending?on=1');
        await clickConnect(run);
        await waitFor(async () => (await run.session.exec(
          () => document.querySelector('.app-footer .footer-label')?.textContent?.trim() ?? null)) === AUTH_PENDING,
        { what: `the footer to say "${AUTH_PENDING}"`, timeoutMs: 30000 });
      });
      await step('the tunnel comes up', async () => {
        await waitConnected(run.session);
        await stack.post('/service/auth-pending?on=0');
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'provider-stopped',
    title: 'the provider stopped during a refresh: tokens kept, back-off, recovery when it returns',
    env: FAST_REFRESH,
    async fn({ stack, run, step, account }) {
      await step('signed in and connected, tokens refreshed', async () => {
        await signIn(run, { email: account.email });
        await connect(run);
        const since = (await stack.log()).length;
        await waitFor(async () => (await stack.logSince(since)).some((r) => isToken(r) && r.status === 200),
          { what: 'a token refresh at the provider', timeoutMs: 30000 });
      });
      let since = 0;
      await step('provider stopped: the tunnel stays, refreshes back off', async () => {
        since = (await stack.log()).length;
        const from = run.output().length;
        await stack.post('/provider/stop');
        await run.waitOutput(REFRESH_FAILED(1, 2), { from, timeoutMs: 30000 });
        await run.waitOutput(REFRESH_FAILED(2, 4), { from, timeoutMs: 30000 });
        await waitConnected(run.session, { timeoutMs: 5000 });
        const log = await stack.logSince(since);
        expect(records(log, 'service', 'disconnect').length === 0, 'the tunnel was taken down during the outage');
      });
      await step('provider back: the held tokens refresh, still connected', async () => {
        await stack.post('/provider/start');
        await waitFor(async () => (await stack.logSince(since)).some((r) => isToken(r) && r.status === 200),
          { what: 'a refresh with the held token once the provider is back', timeoutMs: 60000 });
        await waitConnected(run.session, { timeoutMs: 5000 });
        const log = await stack.logSince(since);
        expect(records(log, 'service', 'disconnect').length === 0, 'the tunnel was taken down');
        expect(!log.some((r) => isToken(r) && r.status >= 400), `the provider refused a token: ${JSON.stringify(log.filter(isToken))}`);
        expect(!run.output().includes('Sitzung abgelaufen'), 'the session ended');
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'provider-revoked',
    title: 'the provider revoking the session: disconnect, the sign-in screen',
    env: FAST_REFRESH,
    async fn({ stack, run, step, account }) {
      await step('signed in and connected', async () => {
        await signIn(run, { email: account.email });
        await connect(run);
      });
      await step('session revoked: disconnected, the sign-in screen with the reason', async () => {
        const since = (await stack.log()).length;
        await stack.post('/provider/revoke');
        await waitError(run.session, 'login', SESSION_EXPIRED, { timeoutMs: 30000 });
        const log = await stack.logSince(since);
        expect(log.some((r) => isToken(r) && r.status === 400), 'no refresh was refused');
        expect(records(log, 'service', 'disconnect').some((r) => r.status === true),
          `the tunnel was not taken down: ${JSON.stringify(records(log, 'service'))}`);
      });
      await step('a new sign-in works', async () => {
        await signIn(run, { email: account.email });
      });
    },
  },
  {
    name: 'backend-401-once',
    title: 'the backend answering 401 once: a forced refresh, the connect goes on',
    async fn({ stack, run, step, account }) {
      await step('signed in, checks green', async () => {
        await signIn(run, { email: account.email });
        await waitReady(run.session);
      });
      await step('one 401: refreshed and connected', async () => {
        const since = (await stack.log()).length;
        await stack.post('/backend/fail?status=401&count=1');
        await clickConnect(run);
        await waitConnected(run.session);
        const log = await stack.logSince(since);
        const refused = log.findIndex((r) => r.peer === 'backend' && r.what === 'POST /api/ccd' && r.status === 401);
        const refreshed = log.findIndex((r, i) => i > refused && isToken(r) && r.status === 200);
        const pushed = log.findIndex((r, i) => i > refreshed && r.peer === 'backend' && r.what === 'POST /api/ccd' && r.status === 200);
        const connected = log.findIndex((r, i) => i > pushed && r.peer === 'service' && r.what === 'connect');
        expect(refused >= 0 && refreshed > refused && pushed > refreshed && connected > pushed,
          `expected 401 on /api/ccd, a token refresh, /api/ccd again, then the connect: ${JSON.stringify(log)}`);
      });
    },
  },
  {
    name: 'backend-503',
    title: 'the backend answering 503: its error text, then a connect works',
    async fn({ stack, run, step, account }) {
      await step('signed in, checks green', async () => {
        await signIn(run, { email: account.email });
        await waitReady(run.session);
      });
      await step('503: the error text, still signed in', async () => {
        const since = (await stack.log()).length;
        await stack.post('/backend/fail?status=503&count=1');
        await clickConnect(run);
        await waitError(run.session, 'preflight', BACKEND_503);
        const log = await stack.logSince(since);
        expect(records(log, 'service', 'connect').length === 0, 'the service was asked to connect');
      });
      await step('a new connect works', async () => {
        await waitReady(run.session);
        await clickConnect(run);
        await waitConnected(run.session);
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'few-descriptors',
    title: 'started with a soft limit of 64 descriptors: raised to the hard one, signed in and connected',
    softFileLimit: 64,
    async fn({ run, step, account }) {
      await step('the limit raised at start', async () => {
        const line = await run.waitOutput('[start] descriptor limit raised from 64 to ');
        const to = Number(/raised from 64 to (\d+)/.exec(line)?.[1]);
        expect(to > 64, `the limit was not raised: ${line}`);
        const soft = Number(/^Max open files\s+(\d+)/m.exec(readFileSync(`/proc/${run.pid}/limits`, 'utf8'))?.[1]);
        expect(soft === to, `the program runs with a soft limit of ${soft}, not ${to}`);
      }, { screenshot: false });
      await step('signed in and connected', async () => {
        await signIn(run, { email: account.email });
        await connect(run);
        await expectSignedIn(run, account);
      });
    },
  },
  {
    name: 'second-start',
    title: 'a second program start: one process, the window raised, the dashboard polling again',
    async fn({ stack, run, step, account }) {
      await step('signed in and connected', async () => {
        await signIn(run, { email: account.email });
        await connect(run);
      });
      let hiddenAt = 0;
      await step('window hidden to the tray: the dashboard rests', async () => {
        await hideToTray(run);
        hiddenAt = (await stack.log()).length;
        // Two stats periods of the dashboard's, with room for one already on its way.
        await new Promise((r) => setTimeout(r, 5000));
        const polls = records(await stack.logSince(hiddenAt), 'service', 'get-stats').length;
        expect(polls <= 1, `the hidden dashboard asked for stats ${polls} times`);
      }, { screenshot: false });
      await step('second start: it hands over and ends, the window is back', async () => {
        const from = run.output().length;
        const second = spawn(run.program, [], { env: run.user.env, stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        second.stdout.on('data', (d) => { out += d; });
        second.stderr.on('data', (d) => { out += d; });
        const code = await new Promise((resolveExit, rejectExit) => {
          const timer = setTimeout(() => {
            second.kill('SIGKILL');
            rejectExit(new Error(`the second start did not end within 20 s: ${out}`));
          }, 20000);
          second.once('exit', (c) => {
            clearTimeout(timer);
            resolveExit(c);
          });
        });
        expect(code === 0, `the second start ended with ${code}: ${out}`);
        await run.waitOutput('[window] restoring main window (visible=false', { from });
        await run.waitOutput('[window] main window restore complete (visible=true', { from });
        await waitFor(async () => (await run.session.exec(() => document.visibilityState)) === 'visible',
          { what: 'the page to be visible again', timeoutMs: 10000 });
        const running = programProcesses(run.program, run.user.env.XDG_RUNTIME_DIR);
        expect(running.length === 1 && running[0] === run.pid,
          `expected the first instance (pid ${run.pid}) alone, found ${JSON.stringify(running)}`);
        await waitConnected(run.session, { timeoutMs: 5000 });
        await expectSignedIn(run, account);
        const shownAt = (await stack.log()).length;
        await waitFor(async () => records(await stack.logSince(shownAt), 'service', 'get-stats').length >= 2,
          { what: 'the shown dashboard to ask for stats again', timeoutMs: 15000 });
      });
    },
  },
];

// Still signed in as the account: its address in the header.
async function expectSignedIn(run, account) {
  // Its text content: the header may hide it from the rendered text at this width.
  const shown = await run.session.exec(() => document.querySelector('.header-right .user-email')?.textContent?.trim() ?? null);
  expect(shown === account.email, `the header shows ${JSON.stringify(shown)}, not the account ${account.email}`);
}

async function footerLabel(session) {
  return session.exec(() => document.querySelector('.app-footer .footer-label')?.textContent?.trim() ?? null);
}

async function appCount(session) {
  return session.exec(() => document.querySelectorAll('[data-view="dashboard"] .apps-grid > *').length);
}

// Living processes of this run running this very binary: those of its
// user's runtime folder (another run of the same build on the machine has a
// folder of its own).
function programProcesses(binary, runtime) {
  return childPids().filter((pid) => {
    try {
      return readlink(pid) === binary && environ(pid).XDG_RUNTIME_DIR === runtime && !processEnded(pid);
    } catch {
      return false;
    }
  });
}
function environ(pid) {
  const vars = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')) {
    const at = entry.indexOf('=');
    if (at > 0) vars[entry.slice(0, at)] = entry.slice(at + 1);
  }
  return vars;
}

function childPids() {
  return readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
}
function readlink(pid) {
  return realpathSync(readlinkSync(`/proc/${pid}/exe`));
}

// Back to a stack as it started: the service listening and answering, the
// provider up, no backend failure queued.
async function resetStack(stack) {
  await stack.post('/service/start');
  await stack.post('/provider/start');
  await stack.post('/backend/fail?status=500&count=0');
}

const rows = opts.only.length ? ROWS.filter((r) => opts.only.includes(r.name)) : ROWS;
if (!rows.length) {
  console.error(`no such row; the rows: ${ROWS.map((r) => r.name).join(', ')}`);
  process.exit(2);
}

mkdirSync(opts.artifacts, { recursive: true });
const work = mkdtempSync(join(tmpdir(), 'zv-faults-'));
const results = [];
let stack;
try {
  stack = await startStack({ bin: resolve(opts.stack), dir: join(work, 'stack'), logFile: join(opts.artifacts, 'faults-stack.out') });
  const { account } = stack.info;
  for (const row of rows) {
    const t = elapsed();
    process.stdout.write(`[faults] ${row.name}: ${row.title}\n`);
    let run = null;
    const walk = new Walk({ artifacts: join(opts.artifacts, 'faults', row.name), session: () => run?.session });
    try {
      await resetStack(stack);
      run = await startProgram({ program, stack, dir: join(work, row.name), env: row.env, softFileLimit: row.softFileLimit });
      await row.fn({ stack, run, account, step: (name, fn, o) => walk.step(name, fn, o) });
      results.push({ row: row.name, ok: true, ms: t() });
    } catch (e) {
      results.push({ row: row.name, ok: false, ms: t(), error: e.message });
      process.stdout.write(`[faults] ${row.name}: FAILED: ${e.message}\n`);
      if (run) {
        const state = await pageState(run.session).catch(() => null);
        process.stdout.write(`[faults] ${row.name}: screen at the end: ${JSON.stringify(state)}\n`);
        process.stdout.write(`[faults] ${row.name}: the program's output is in ${run.logFile}\n`);
      }
    } finally {
      if (run) await run.end();
      process.stdout.write(`${walk.summary()}\n`);
    }
  }
} catch (e) {
  results.push({ row: 'stack', ok: false, error: e.message });
} finally {
  if (stack) await stack.stop();
  for (const r of results) {
    process.stdout.write(`[faults] ${r.ok ? 'PASS' : 'FAIL'} ${r.row}${r.ms ? ` (${r.ms} ms)` : ''}${r.ok ? '' : `: ${r.error}`}\n`);
  }
  if (!opts.keep && results.every((r) => r.ok)) rmSync(work, { recursive: true, force: true });
  else process.stdout.write(`[faults] the runs' folders are kept in ${work}\n`);
}
process.exit(results.length && results.every((r) => r.ok) ? 0 : 1);
