// The walk of a newcomer through the real window, driven over WebDriver,
// against the demo stack. Run under dbus-run-session and xvfb-run
// (tests/e2e/run.sh does):
//
//   node tests/e2e/walk.mjs --program BUILD/src/zarn-vorlix-e2e [--stack BUILD/tools/demo/zv-demo-stack]
//                           [--artifacts DIR] [--keep]
//
// boot → sign-in screen → sign in (in the replaced system browser, under
// openbox: the window comes back in front of the browser) →
// preflight all green → connect → dashboard with rising counters and a
// latency → the web and the RDP application cards → support screen (health
// rows, security snapshot, diagnostics archive opened with 7z and the shown
// password) → disconnect → sign out → "Sitzung beendet"; signed in and
// connected again, "Beenden" in the tray menu releases the lease and
// disconnects. Then no log of the run and nothing in the archive holds a
// secret of the run. Without --stack it walks boot → sign-in screen only.
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify, parseArgs } from 'node:util';

import { clickConnect } from './faults-steps.mjs';
import {
  activeWindow, logFiles, makeUser, replaceBrowser, standInBrowser, startWindowManager, topWindow, trayMenu, windowsOf,
} from './lib/desktop.mjs';
import { colourCount, decodePng } from './lib/png.mjs';
import { filesUnder, scanFiles, tokenValues } from './lib/secrets.mjs';
import { startStack } from './lib/stack.mjs';
import { Walk } from './lib/steps.mjs';
import { waitFor } from './lib/wait.mjs';
import { processEnded, startDriver } from './lib/webdriver.mjs';

const run = promisify(execFile);
const IDENTIFIER = 'cloud.velto.vorlix';

const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    stack: { type: 'string' },
    artifacts: { type: 'string', default: resolve('tests/e2e/artifacts') },
    keep: { type: 'boolean', default: false },
  },
});
if (!opts.program) {
  console.error('usage: walk.mjs --program PROGRAM [--stack STACK] [--artifacts DIR] [--keep]');
  process.exit(2);
}
mkdirSync(opts.artifacts, { recursive: true });

const work = mkdtempSync(join(tmpdir(), 'zv-e2e-'));
const user = makeUser(work);
const programLog = join(opts.artifacts, 'program.log');
// Where the end-to-end build's remote-desktop client (tests/e2e/bin/rdp-recorder) notes its starts.
user.env.ZV_E2E_RDP_LOG = join(work, 'rdp.jsonl');
const rdpCalls = () => (existsSync(user.env.ZV_E2E_RDP_LOG)
  ? readFileSync(user.env.ZV_E2E_RDP_LOG, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
  : []);

let session = null;
let stack = null;
let driver = null;
const walk = new Walk({ artifacts: opts.artifacts, session: () => session });

// "1.5 KB gesamt" → bytes, near enough to see growth.
function bytesOf(text) {
  const m = /([\d.]+)\s*(B|KB|MB|GB)/.exec(text);
  if (!m) return null;
  return Number(m[1]) * { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 }[m[2]];
}
const totals = async () => Promise.all(['.metric .metric-total'].map(async (css) => {
  const texts = await session.exec((sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent), css);
  return texts.map(bytesOf);
})).then((r) => r[0]);

async function signIn(agent) {
  agent.setMode('follow');
  await session.type('#login-email', stack.info.account.email);
  await session.click('.login-form .submit-button');
  await session.find('[data-view="preflight"]', { timeoutMs: 90000 });
}

// The first sign-in as a person makes it under a window manager that
// prevents focus stealing: the browser opens over the program's window and
// is what the user works in last; once the sign-in is done, the program's
// window is the active one and above the browser.
async function signInFromTheBrowser(agent) {
  agent.setMode('record');
  const before = agent.opened().length;
  await session.type('#login-email', stack.info.account.email);
  await session.click('.login-form .submit-button');
  const url = await waitFor(() => agent.opened().slice(before)[0], { what: 'the browser to be handed the sign-in' });
  const browser = await standInBrowser();
  try {
    agent.setMode('follow');
    spawn(agent.browser, [url], { env: user.env, stdio: 'ignore' });
    await session.find('[data-view="preflight"]', { timeoutMs: 90000 });
    let last = null;
    await waitFor(async () => {
      last = { ours: await windowsOf(session.pid), active: await activeWindow(), top: await topWindow(), browser: browser.id };
      return last.ours.includes(last.active) && last.ours.includes(last.top);
    }, { what: "the program's window active and on top after the sign-in", timeoutMs: 20000 }).catch((e) => {
      throw new Error(`${e.message}; windows: ${JSON.stringify(last)}`);
    });
  } finally {
    browser.end();
  }
}

async function allGreen() {
  await waitFor(async () => {
    const r = await session.exec(() => ({
      chips: document.querySelectorAll('.chip-grid .chip').length,
      failed: [...document.querySelectorAll('.chip-grid .chip.failed .chip-name')].map((e) => e.textContent),
      summary: document.querySelector('.checks-summary')?.textContent || '',
    }));
    const m = /(\d+)\/(\d+) bereit/.exec(r.summary);
    if (r.failed.length) throw new Error(`failed checks: ${r.failed.join(', ')}`);
    return r.chips > 0 && m && m[1] === m[2] ? r : false;
  }, { what: 'every preflight check green', timeoutMs: 60000 });
}

// The connect click, again while a check run had the button disabled; the
// page shows it took the request (the connect's progress or the dashboard).
async function connect() {
  const taken = () =>
    waitFor(
      () => session.exec(() => Boolean(document.querySelector('.preflight-view .progress-ring, [data-view="dashboard"]'))),
      { what: 'the page to take the connect click', timeoutMs: 5000 },
    ).then(() => true, () => false);
  await clickConnect({ session }, { taken });
  await session.waitText('[data-view="dashboard"] .hero-title', 'VPN-Tunnel steht', { timeoutMs: 90000 });
}

let replaceBrowserHops = () => [];
let wm = null;
let failed = false;
try {
  if (opts.stack) {
    stack = await startStack(resolve(opts.stack), user, { logFile: join(opts.artifacts, 'stack.out') });
  }
  const agent = replaceBrowser(user, { caFile: stack?.info.ca });
  replaceBrowserHops = agent.hops;
  // The account the person types into the provider's sign-in form.
  if (stack) agent.setAccount(stack.info.account);
  // Where a window manager can run, the walk has one, as a desktop does.
  if (opts.stack) wm = await startWindowManager();
  driver = await startDriver({ env: user.env, logFile: programLog });

  await walk.step('boot', async () => {
    session = await driver.newSession({ binary: resolve(opts.program) });
    await session.find('[data-view]');
  });

  await walk.step('sign-in screen', async () => {
    await session.waitText('[data-view="login"] .title', 'Sichere Anmeldung');
    await session.find('#login-email');
    // The form alone, cut from the full page: not one flat colour.
    const form = decodePng(await session.screenshotOf('.login-form', join(opts.artifacts, 'sign-in-form.png')));
    if (colourCount(form) < 2) throw new Error('the screenshot of the sign-in form is one flat colour');
  });

  if (!stack) {
    await walk.step('session end ends the program', async () => {
      const { pid } = session;
      await session.close();
      await waitFor(() => processEnded(pid), { what: `the program (pid ${pid}) to end`, timeoutMs: 30000 });
      session = null;
    }, { screenshot: false });
  } else {
    await walk.step('sign in', () => (wm ? signInFromTheBrowser(agent) : signIn(agent)));
    await walk.step('preflight all green', allGreen);
    await walk.step('connect', connect);

    await walk.step('dashboard: rising counters and a latency', async () => {
      const first = await waitFor(async () => {
        const t = await totals();
        return t.length === 2 && t.every((v) => v !== null) ? t : null;
      }, { what: 'the download and upload totals' });
      await waitFor(async () => {
        const t = await totals();
        return t[0] > first[0] && t[1] > first[1];
      }, { what: `the totals to grow past ${first.join(' / ')} bytes`, timeoutMs: 30000 });
      await session.waitText('.latency-pill', /^\d+ ms$/, { timeoutMs: 30000 });
    });

    await walk.step('web application card', async () => {
      agent.setMode('record');
      const before = agent.opened().length;
      await session.click('.app-card.type-web');
      const url = await waitFor(() => agent.opened().slice(before)[0], { what: 'the browser to be handed the web application' });
      if (!/^https:\/\/127\.0\.0\.1(:\d+)?\/apps\//.test(url)) throw new Error(`the browser was handed ${url}`);
    });

    await walk.step('RDP application card', async () => {
      const before = rdpCalls().length;
      await session.click('.app-card.type-rdp');
      const call = await waitFor(() => rdpCalls().slice(before)[0], { what: 'the remote-desktop client to start' });
      const ok = call.argv.includes('/v:127.0.0.1') || (call.file && call.file.includes('127.0.0.1'));
      if (!ok) throw new Error(`the remote-desktop client got ${JSON.stringify(call)}`);
    });

    let archive = null;
    let password = null;
    await walk.step('support screen: health, security, archive', async () => {
      await session.click('.help-toggle');
      await session.find('[data-view="support"]');
      const rows = await waitFor(async () => {
        const r = await session.exec(() => [...document.querySelectorAll('[data-card="health"] .health-row')].map((e) => ({
          ok: !!e.querySelector('.dot-ok'), text: e.textContent.trim(),
        })));
        return r.length && r.every((x) => x.ok) ? r : null;
      }, { what: 'every health row reachable', timeoutMs: 60000 });
      if (rows.length < 2) throw new Error(`only ${rows.length} health row`);
      await session.click('[data-card="security"] summary');
      await waitFor(async () => (await session.findAll('[data-card="security"] dl.kv dt')).length > 0, { what: 'the security snapshot' });
      await walk.shot('support health and security');
      await session.click('[data-card="bundle"] .bundle-button');
      password = (await session.waitText('.dialog .password', /\S{8,}/, { timeoutMs: 90000 })).trim();
      await walk.shot('archive password');
      await session.click('.dialog .confirm-button');
      await session.waitGone('.dialog');
      archive = (await session.waitText('.bundle-saved .mono', /\.zip$/)).trim();
      const out = join(work, 'archive');
      await run('7z', ['x', `-p${password}`, `-o${out}`, '-y', archive], { timeout: 60000 });
      const names = filesUnder(out).map((f) => f.slice(out.length + 1));
      if (!names.some((n) => n.startsWith('logs/'))) throw new Error(`the archive holds no logs: ${names.join(', ')}`);
      // A wrong password must not open it.
      const wrong = await run('7z', ['t', '-pnot-the-password', archive], { timeout: 60000 }).then(() => true, () => false);
      if (wrong) throw new Error('the archive opens with a wrong password');
    });

    await walk.step('back to the dashboard, disconnect', async () => {
      await session.click('.help-toggle');
      await session.find('[data-view="dashboard"] .hero-title');
      // Until the support screen has faded out it lies over the dashboard and
      // keeps its scroll offset: a click meanwhile is aimed where the button
      // no longer is once the screen goes.
      await session.waitGone('.fade-slide-leave-active');
      await session.click('.square-button.disconnect');
      await session.find('[data-view="preflight"]', { timeoutMs: 60000 });
    });

    await walk.step('sign out: "Sitzung beendet"', async () => {
      agent.setMode('follow');
      await session.click('.header-right .icon-button[title="Abmelden"]');
      await session.waitText('[data-view="login"] .signed-out', 'Sitzung beendet', { timeoutMs: 60000 });
    });

    let quitAt = 0;
    await walk.step('signed in and connected again', async () => {
      await signIn(agent);
      await allGreen();
      await connect();
    });

    await walk.step('"Beenden" releases the lease and disconnects', async () => {
      const { pid } = session;
      quitAt = (await stack.log()).reduce((t, r) => Math.max(t, r.t || 0), 0);
      await trayMenu(pid, 'Beenden');
      await waitFor(() => processEnded(pid), { what: `the program (pid ${pid}) to end`, timeoutMs: 60000 });
      session = null;
      const after = (await stack.log()).filter((r) => r.peer === 'service' && (r.t || 0) >= quitAt).map((r) => r.what);
      for (const what of ['release-lease', 'disconnect']) {
        if (!after.includes(what)) throw new Error(`the service saw no ${what} after "Beenden": ${after.join(', ')}`);
      }
      const out = readFileSync(programLog, 'utf8');
      for (const line of ['[exit] lease released cleanly', '[exit] VPN cleanly disconnected', '[exit] Cleanup complete, exiting with code 0']) {
        if (!out.includes(line)) throw new Error(`the program did not write: ${line}`);
      }
    }, { screenshot: false });

    await walk.step('no secret in any log or the archive', async () => {
      const secrets = [
        ...tokenValues(await stack.providerRecords()),
        { name: 'archive password', value: password },
        { name: 'account password', value: stack.info.account.password },
      ];
      // What the browser carried: the code to the program's callback, the ID
      // token to the provider's sign-out.
      for (const h of agent.hops()) {
        const u = new URL(h.url);
        for (const [key, name] of [['code', 'authorization code'], ['id_token_hint', 'ID token']]) {
          if (u.searchParams.get(key)) secrets.push({ name, value: u.searchParams.get(key) });
        }
      }
      const logs = [
        ...logFiles(user, IDENTIFIER), programLog,
        ...filesUnder(stack.dir).filter((f) => f.endsWith('.log')),
        ...filesUnder(join(work, 'archive')),
      ];
      const kinds = new Set(secrets.map((x) => x.name));
      for (const need of ['authorization code', 'PKCE verifier', 'refresh token', 'ID token', 'archive password']) {
        if (!kinds.has(need)) throw new Error(`no ${need} of the run to search for (have: ${[...kinds].join(', ')})`);
      }
      // The scan sees what it looks for: the provider's own record holds the
      // codes, verifiers and the ID token, a JSON web token.
      const control = join(work, 'provider-record.json');
      writeFileSync(control, JSON.stringify(await stack.providerRecords()));
      const seen = new Set(scanFiles([control], secrets).map((f) => f.name));
      for (const need of ['authorization code', 'PKCE verifier', 'a JSON web token']) {
        if (!seen.has(need)) throw new Error(`the scan misses a ${need} in the provider's record`);
      }
      const findings = scanFiles(logs, secrets);
      if (findings.length) {
        throw new Error(`secrets found:\n${findings.map((f) => `  ${f.name} in ${f.file} at ${f.at}`).join('\n')}`);
      }
      console.log(`[e2e] scanned ${logs.length} files for ${secrets.length} secret values (${[...kinds].join(', ')}) and their shapes`);
    }, { screenshot: false });
  }
} catch (e) {
  failed = true;
  console.error(`[e2e] ${e.stack || e.message}`);
} finally {
  // Where the browser went, for reading a failed sign-in (the pages' bodies stay out).
  try {
    const hops = replaceBrowserHops();
    writeFileSync(join(opts.artifacts, 'browser.jsonl'), hops.map((h) => JSON.stringify({
      event: h.event, url: h.url, status: h.status,
      ...(h.status >= 400 || h.event === 'failed' ? { body: String(h.body || '').slice(0, 4000) } : {}),
    })).join('\n'));
  } catch {
    // no browser yet
  }
  if (driver) await driver.stop().catch((e) => console.error(`[e2e] ${e.message}`));
  if (stack) await stack.stop().catch((e) => console.error(`[e2e] ${e.message}`));
  if (wm) await wm.end().catch((e) => console.error(`[e2e] ${e.message}`));
  console.log(walk.summary());
  console.log(`[e2e] screenshots and the output of the program and the stack: ${opts.artifacts}`);
  if (!opts.keep) rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
