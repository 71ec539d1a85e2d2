// What the fault runs and the end-to-end benchmarks share: the demo stack
// with its control endpoint, one program run (a fresh user, the scripted
// browser, WebKitWebDriver and the automation session), and the steps of a
// user through the real window (sign in, connect, disconnect), each waiting
// with a deadline for what the screen must show.
//
//   const stack = await startStack({ bin, dir, logFile })   zv-demo-stack (lib/stack.mjs)
//   await stack.post('/service/kill'); await stack.log()   its control endpoint
//   const run = await startProgram({ program, stack, dir, env })
//       run.session (WebDriver), run.pid, run.output() (what the program wrote)
//   await signIn(run); await connect(run); await disconnect(run)
//   await run.end()
//
// The demo build reads the stack's folder in its user's runtime folder, so
// every program run of one stack shares that runtime folder; everything
// else of the user (home, configuration, browser storage) is fresh per run.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { makeUser, replaceBrowser } from './lib/desktop.mjs';
import { startStack as startDemoStack } from './lib/stack.mjs';
import { elapsed, waitFor } from './lib/wait.mjs';
import { processEnded, startDriver } from './lib/webdriver.mjs';

// The screen texts the steps wait for (frontend/src/views/*.vue).
export const TEXT = {
  signInTitle: 'Sichere Anmeldung',
  signInButton: 'Anmelden',
  tunnelUp: 'VPN-Tunnel steht',
};

// --- the demo stack --------------------------------------------------------

// The stack in the runtime folder of a user of its own, which every program
// run then shares; post() and logSince() on top of its control endpoint.
export async function startStack({ bin, dir, logFile }) {
  const owner = makeUser(dir);
  const stack = await startDemoStack(bin, owner, { logFile, args: ['--quiet'] });
  return {
    ...stack,
    runtime: owner.runtime,
    post: (path) => stack.control('POST', path),
    // The records after the first `since` (a length of the log taken before).
    logSince: async (since) => (await stack.log()).slice(since),
  };
}

// --- one run of the program ----------------------------------------------

export async function startProgram({ program, stack, dir, env = {}, newSessionMs = 60000, softFileLimit }) {
  mkdirSync(dir, { recursive: true });
  const user = makeUser(dir);
  user.env.XDG_RUNTIME_DIR = stack.runtime;
  user.runtime = stack.runtime;
  Object.assign(user.env, env);
  const agent = replaceBrowser(user, { caFile: stack.info.ca });
  // The account the person types into the provider's sign-in form.
  agent.setAccount(stack.info.account);
  const logFile = join(dir, 'program.log');
  const driver = await startDriver({ env: user.env, logFile, softFileLimit });
  let session;
  try {
    session = await driver.newSession({ binary: program, timeoutMs: newSessionMs });
  } catch (e) {
    await driver.stop();
    throw e;
  }
  const output = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  return {
    user,
    agent,
    driver,
    session,
    pid: session.pid,
    program,
    logFile,
    output,
    // Waits for a line of the program's output that contains `text`, after
    // the first `from` characters.
    async waitOutput(text, { from = 0, timeoutMs = 30000 } = {}) {
      return waitFor(() => {
        const found = output().slice(from).split('\n').find((l) => l.includes(text));
        return found ?? null;
      }, { what: `the program to write "${text}"`, timeoutMs });
    },
    async end() {
      const { pid } = session;
      await session.close({ timeoutMs: 20000 }).catch(() => {});
      await waitFor(() => processEnded(pid), { what: `the program (pid ${pid}) to end`, timeoutMs: 30000 })
        .catch(() => {});
      await driver.stop();
    },
  };
}

// --- the page --------------------------------------------------------------

// The screen shown and its error box's text. (A script result with a
// string "error" member reads as a driver error to the client library.)
export async function pageState(session) {
  const [view, shown] = await session.exec(() => [
    document.querySelector('[data-view]')?.getAttribute('data-view') ?? null,
    document.querySelector('[data-view] .error-box')?.textContent?.trim() ?? null,
  ]);
  return { view, error: shown };
}

export async function waitView(session, view, { timeoutMs = 30000 } = {}) {
  return session.find(`[data-view="${view}"]`, { timeoutMs });
}

// The error box of the screen shown, once it holds `text` (a string: the
// whole text; a RegExp: a match).
export async function waitError(session, view, text, { timeoutMs = 30000 } = {}) {
  const match = typeof text === 'string' ? (t) => t === text : (t) => text.test(t);
  let last = null;
  await waitFor(async () => {
    const s = await pageState(session);
    last = s;
    return s.view === view && s.error !== null && match(s.error);
  }, { what: `the ${view} screen showing the error ${text}`, timeoutMs }).catch((e) => {
    throw new Error(`${e.message}; last screen: ${JSON.stringify(last)}`);
  });
  return last.error;
}

// Signs in as the demo account: the address typed into the sign-in screen,
// the rest in the (scripted) system browser; ends on the preflight screen.
export async function signIn(run, { email, timeoutMs = 90000 } = {}) {
  const { session } = run;
  run.agent.setMode('follow');
  await session.waitText('[data-view="login"] .title', TEXT.signInTitle, { timeoutMs });
  await session.type('#login-email', email);
  await session.click('[data-view="login"] .submit-button');
  await waitView(session, 'preflight', { timeoutMs });
}

// Every check of the preflight screen passed: the connect button is enabled,
// and at rest: the screen before it has gone (it leaves above it) and the
// button has not moved since the last look. The button moves while the screen
// settles, and a press and release that meet it in two places are no click.
export async function waitReady(session, { timeoutMs = 60000 } = {}) {
  let last = null;
  let previous = null;
  await waitFor(async () => {
    previous = last;
    last = await session.exec(() => {
      const orb = document.querySelector('[data-view="preflight"] button.orb');
      const chips = [...document.querySelectorAll('[data-view="preflight"] .chip')];
      const box = orb?.getBoundingClientRect();
      return {
        orb: orb ? !orb.disabled : null,
        at: box ? `${box.left},${box.top}` : null,
        views: document.querySelectorAll('[data-view]').length,
        failed: chips.filter((c) => c.classList.contains('failed')).map((c) => c.querySelector('.chip-name')?.textContent),
        total: chips.length,
      };
    });
    return last.orb === true && last.total > 0 && last.failed.length === 0 && last.views === 1 && last.at === previous?.at;
  }, { what: 'the preflight checks all green and the connect button enabled and at rest', timeoutMs }).catch((e) => {
    throw new Error(`${e.message}; last: ${JSON.stringify(last)}`);
  });
}

// Runs the checks again (the screen also does every 15 s).
export async function rerunChecks(session) {
  await session.click('[data-view="preflight"] .rerun-button', { timeoutMs: 3000 });
}

// The dashboard of a connected tunnel.
export async function waitConnected(session, { timeoutMs = 60000 } = {}) {
  await session.waitText('[data-view="dashboard"] .hero-title', TEXT.tunnelUp, { timeoutMs });
}

// A click on the connect button once the checks are green, again when the
// click met the button disabled by a check run that had just begun (the
// screen runs them every 15 s): until the program takes the request, as its
// output says, or (`taken`, where no output is at hand) the page shows.
export async function clickConnect(run, { timeoutMs = 60000, taken } = {}) {
  for (let attempt = 0; ; attempt += 1) {
    await waitReady(run.session, { timeoutMs });
    const from = run.output ? run.output().length : 0;
    await run.session.click('[data-view="preflight"] button.orb');
    const took = taken
      ? await taken()
      : await run.waitOutput('[vpn] VPN connect requested', { from, timeoutMs: 5000 }).then(() => true, () => false);
    if (took) return;
    if (attempt === 2) throw new Error('three clicks on the connect button, and the program took none');
  }
}

export async function connect(run, { timeoutMs = 60000 } = {}) {
  await clickConnect(run, { timeoutMs });
  await waitConnected(run.session, { timeoutMs });
}

// From the connected dashboard back to the preflight screen.
export async function disconnect(run, { timeoutMs = 30000 } = {}) {
  await run.session.click('[data-view="dashboard"] .square-button.disconnect');
  await waitView(run.session, 'preflight', { timeoutMs });
}

// The window's own close button: the window goes to the tray and the page is
// hidden. The page clicks it after the script has returned: a driver click
// waits for a frame that a hidden window never paints.
export async function hideToTray(run, { timeoutMs = 10000 } = {}) {
  const from = run.output().length;
  const found = await run.session.exec(() => {
    const close = document.querySelector('.window-button.close');
    if (close) setTimeout(() => close.click(), 0);
    return close !== null;
  });
  if (!found) throw new Error('the window has no close button');
  await run.waitOutput('[window] hiding main window to tray', { from });
  await waitFor(async () => (await run.session.exec(() => document.visibilityState)) === 'hidden',
    { what: 'the page to be hidden', timeoutMs });
}

// --- the stack's record ----------------------------------------------------

// Records of one peer whose "what" matches.
export function records(log, peer, what) {
  const match = typeof what === 'string' ? (w) => w === what || w.endsWith(what) : (w) => what.test(w);
  return log.filter((r) => r.peer === peer && (what === undefined || match(r.what)));
}

export { elapsed, waitFor };
