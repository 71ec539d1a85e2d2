// The walk of a newcomer through the real window, driven over WebDriver.
// Run under dbus-run-session and xvfb-run (tests/e2e/run.sh does):
//
//   node tests/e2e/walk.mjs --program BUILD/src/zarn-vorlix [--stack BUILD/tools/demo/zv-demo-stack]
//                           [--artifacts DIR]
//
// Without --stack it walks as far as a machine without peers allows: boot
// to the sign-in screen, then the session's end ends the program.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { makeUser, replaceBrowser } from './lib/desktop.mjs';
import { Walk } from './lib/steps.mjs';
import { waitFor } from './lib/wait.mjs';
import { processEnded, startDriver } from './lib/webdriver.mjs';

const { values: opts } = parseArgs({
  options: {
    program: { type: 'string' },
    stack: { type: 'string' },
    artifacts: { type: 'string', default: resolve('tests/e2e/artifacts') },
    keep: { type: 'boolean', default: false },
  },
});
if (!opts.program) {
  console.error('usage: walk.mjs --program PROGRAM [--stack STACK] [--artifacts DIR]');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'zv-e2e-'));
const user = makeUser(work);
replaceBrowser(user);
const programLog = join(opts.artifacts, 'program.log');
let session = null;
const walk = new Walk({ artifacts: opts.artifacts, session: () => session });
const driver = await startDriver({ env: user.env, logFile: programLog });

let failed = false;
try {
  await walk.step('boot', async () => {
    session = await driver.newSession({ binary: resolve(opts.program) });
    await session.find('[data-view]');
  });

  await walk.step('sign-in screen', async () => {
    await session.waitText('[data-view="login"] .title', 'Sichere Anmeldung');
    await session.find('#login-email');
  });

  await walk.step('session end ends the program', async () => {
    const pid = session.pid;
    await session.close();
    await waitFor(() => processEnded(pid), { what: `the program (pid ${pid}) to end`, timeoutMs: 30000 });
    session = null;
  }, { screenshot: false });
} catch (e) {
  failed = true;
  console.error(`[e2e] ${e.message}`);
} finally {
  await driver.stop();
  console.log(walk.summary());
  console.log(`[e2e] screenshots and the program's output: ${opts.artifacts}`);
  if (!opts.keep) rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
