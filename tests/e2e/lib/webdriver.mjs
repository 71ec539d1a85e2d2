// A small WebDriver client for the real window: WebKitWebDriver (Debian's
// webkit2gtk-driver) starts the program, which answers the automation
// session with its main window's view. Plain HTTP over node's fetch; every
// call has its own deadline, because a program that refuses automation makes
// the driver's session creation hang rather than fail.
//
// API (all waits poll with a deadline and fail with what they waited for):
//   const driver = await startDriver({ env, logFile })
//       WebKitWebDriver on a free loopback port. The program it starts gets
//       `env` and writes its standard output and error to `logFile`, beside
//       the driver's own lines.
//   const s = await driver.newSession({ binary, args: ['--automation'], timeoutMs })
//       one session per driver; s.pid is the program's process id.
//   await s.find(css)                   element id, once the element exists
//   await s.findAll(css)                element ids now present (maybe none)
//   await s.click(css)                  a real click, retried while covered or moving
//   await s.type(css, text)             clears the field, then types
//   await s.text(css)                   its rendered text
//   await s.waitText(css, /re/ | 'text') text of the first match, once it matches
//   await s.waitGone(css)               no element matches any more
//   await s.exec(fn | 'body', ...args)  runs in the page, returns its value
//   await s.execAsync(fn)               fn(done, ...args) in the page
//   await s.url()                       the page's address
//   await s.frames(2)                   two animation frames have been painted
//   await s.screenshot(file)            full page after two frames; the PNG buffer
//   await s.screenshotOf(css, file)     the element, cropped from the full page
//   await s.close()                     ends the session; the program ends on its view's close
//   await driver.stop()                 ends the driver (and what it started), by id
// Errors from the driver carry .webdriverError (e.g. 'no such element').
import { spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';

import { crop, decodePng, encodePng } from './png.mjs';
import { DEFAULT_TIMEOUT_MS, waitFor, withTimeout } from './wait.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const CALL_TIMEOUT_MS = Number(process.env.ZV_E2E_CALL_TIMEOUT_MS || 30000);
// Errors a later try can outgrow: the page is still rendering or moving.
const TRANSIENT = new Set([
  'no such element', 'stale element reference', 'element not interactable',
  'element click intercepted', 'javascript error',
]);

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The process is gone or a zombie nobody reaped yet.
export function processEnded(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

export function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function exeOf(pid) {
  try {
    return realpathSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

async function call(base, method, path, body, timeoutMs = CALL_TIMEOUT_MS) {
  let res;
  try {
    res = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (e) {
    const late = e?.name === 'TimeoutError';
    throw new Error(`${method} ${path}: ${late ? `no answer within ${timeoutMs} ms` : e.message}`);
  }
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${path}: HTTP ${res.status} with a body that is not JSON: ${text.slice(0, 200)}`);
  }
  const value = json?.value;
  if (!res.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
    const error = new Error(`${method} ${path}: ${value?.error}: ${value?.message}`);
    error.webdriverError = value?.error;
    throw error;
  }
  return value;
}

function script(fn) {
  return typeof fn === 'function' ? `return (${fn}).apply(null, arguments);` : fn;
}

export class Session {
  constructor(driver, id, pid) {
    this.driver = driver;
    this.id = id;
    this.pid = pid;
  }

  #call(method, path, body, timeoutMs) {
    return call(this.driver.url, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  // Retries fn while the driver answers with a transient error.
  async #retry(what, fn, timeoutMs = DEFAULT_TIMEOUT_MS) {
    let result;
    await waitFor(async () => {
      try {
        result = await fn();
        return true;
      } catch (e) {
        if (e.webdriverError && !TRANSIENT.has(e.webdriverError)) e.fatal = true;
        throw e;
      }
    }, { what, timeoutMs });
    return result;
  }

  async findAll(css) {
    const found = await this.#call('POST', '/elements', { using: 'css selector', value: css });
    return found.map((e) => e[ELEMENT]);
  }

  async find(css, { timeoutMs } = {}) {
    return this.#retry(`an element ${css}`, async () => {
      const found = await this.#call('POST', '/element', { using: 'css selector', value: css });
      return found[ELEMENT];
    }, timeoutMs);
  }

  async click(css, { timeoutMs } = {}) {
    await this.#retry(`a click on ${css}`, async () => {
      const id = await this.find(css, { timeoutMs });
      await this.#call('POST', `/element/${id}/click`, {});
    }, timeoutMs);
  }

  async type(css, text, { timeoutMs } = {}) {
    await this.#retry(`typing into ${css}`, async () => {
      const id = await this.find(css, { timeoutMs });
      await this.#call('POST', `/element/${id}/clear`, {});
      await this.#call('POST', `/element/${id}/value`, { text });
    }, timeoutMs);
  }

  async text(css, { timeoutMs } = {}) {
    return this.#retry(`the text of ${css}`, async () => {
      const id = await this.find(css, { timeoutMs });
      return this.#call('GET', `/element/${id}/text`);
    }, timeoutMs);
  }

  async waitText(css, match, { timeoutMs } = {}) {
    const ok = typeof match === 'string' ? (t) => t.includes(match) : (t) => match.test(t);
    let last = '';
    await waitFor(async () => {
      const ids = await this.findAll(css);
      for (const id of ids) {
        last = await this.#call('GET', `/element/${id}/text`).catch(() => '');
        if (ok(last)) return true;
      }
      return false;
    }, { what: `${css} showing ${match}`, timeoutMs }).catch((e) => {
      throw new Error(`${e.message}; last text: ${JSON.stringify(last)}`);
    });
    return last;
  }

  async waitGone(css, { timeoutMs } = {}) {
    await waitFor(async () => (await this.findAll(css)).length === 0, { what: `${css} to go`, timeoutMs });
  }

  async exec(fn, ...args) {
    return this.#call('POST', '/execute/sync', { script: script(fn), args });
  }

  async execAsync(fn, ...args) {
    const body = typeof fn === 'function'
      ? `const done = arguments[arguments.length - 1]; (${fn}).apply(null, [done, ...Array.prototype.slice.call(arguments, 0, -1)]);`
      : fn;
    return this.#call('POST', '/execute/async', { script: body, args });
  }

  async url() {
    return this.#call('GET', '/url');
  }

  // A screenshot taken right after an action shows the old frame otherwise.
  async frames(count = 2) {
    await this.execAsync((done, n) => {
      const next = (left) => (left ? requestAnimationFrame(() => next(left - 1)) : done(true));
      next(n);
    }, count);
  }

  // Where the page paints without compositing (GL drawn in software), WebKit
  // answers a screenshot only after its next paint, and a page at rest does
  // not paint: a transparent pixel keeps changing while the shot is taken.
  async screenshot(file) {
    await this.frames(2);
    await this.exec(() => {
      const dot = document.createElement('div');
      dot.style.cssText =
        'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0)';
      document.documentElement.appendChild(dot);
      let flip = false;
      const timer = setInterval(() => {
        flip = !flip;
        dot.style.background = flip ? 'rgba(255,255,255,0)' : 'rgba(0,0,0,0)';
      }, 16);
      window.__zvShotRepaint = () => {
        clearInterval(timer);
        dot.remove();
      };
    });
    let png;
    try {
      png = Buffer.from(await this.#call('GET', '/screenshot'), 'base64');
    } finally {
      await this.exec(() => window.__zvShotRepaint?.()).catch(() => {});
    }
    if (file) writeFileSync(file, png);
    return png;
  }

  // Element screenshots come out black: cut the element from the full page.
  async screenshotOf(css, file) {
    await this.find(css);
    const full = decodePng(await this.screenshot());
    const rect = await this.exec((selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      const k = window.devicePixelRatio || 1;
      return { x: r.left * k, y: r.top * k, width: r.width * k, height: r.height * k };
    }, css);
    const png = encodePng(crop(full, rect));
    if (file) writeFileSync(file, png);
    return png;
  }

  // The program ends on its view's close, which can beat the driver's answer:
  // "no such window" then says the view went, as asked.
  async close({ timeoutMs = CALL_TIMEOUT_MS } = {}) {
    try {
      await call(this.driver.url, 'DELETE', `/session/${this.id}`, undefined, timeoutMs);
    } catch (e) {
      if (e.webdriverError !== 'no such window') throw e;
    }
    this.driver.session = null;
  }
}

export class Driver {
  constructor(child, port) {
    this.child = child;
    this.pid = child.pid;
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.session = null;
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  async newSession({ binary, args = ['--automation'], timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    if (this.session) throw new Error('this driver has a session already: one session per driver');
    const capabilities = {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    };
    const value = await call(this.url, 'POST', '/session', capabilities, timeoutMs).catch((e) => {
      throw new Error(`no automation session with ${binary} (${e.message}); a build without automation refuses it`);
    });
    const want = realpathSync(binary);
    // The program is the driver's child running that binary.
    const pid = await waitFor(() => childrenOf(this.pid).find((p) => exeOf(p) === want), {
      what: `the program ${binary} among the driver's children`, timeoutMs: 10000,
    });
    this.session = new Session(this, value.sessionId, pid);
    return this.session;
  }

  // Ends the driver by its id; a program it started and that still runs
  // (no session close reached it) is ended by its id too.
  async stop({ timeoutMs = 10000 } = {}) {
    const program = this.session?.pid;
    if (program && !processEnded(program)) {
      try {
        process.kill(program, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await withTimeout(this.exited, timeoutMs, 'WebKitWebDriver to end').catch(() => {
        this.child.kill('SIGKILL');
      });
    }
  }
}

// softFileLimit: the driver, and the program it starts, run with that soft
// limit of open descriptors (as under `ulimit -Sn N`).
export async function startDriver({ env = process.env, logFile, driver = '/usr/bin/WebKitWebDriver', timeoutMs = 30000, softFileLimit } = {}) {
  let lastError;
  // The free port is free when asked, not when bound: another try on a clash.
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const fd = logFile ? openSync(logFile, 'a') : 'ignore';
    const child = softFileLimit
      ? spawn('/bin/sh', ['-c', 'ulimit -Sn "$0" && exec "$@"', String(softFileLimit), driver, `--port=${port}`],
        { env, stdio: ['ignore', fd, fd] })
      : spawn(driver, [`--port=${port}`], { env, stdio: ['ignore', fd, fd] });
    if (typeof fd === 'number') closeSync(fd);
    const d = new Driver(child, port);
    let ended = false;
    d.exited.then(() => {
      ended = true;
    });
    try {
      await waitFor(async () => {
        if (ended) throw Object.assign(new Error('WebKitWebDriver ended'), { fatal: true });
        const status = await call(d.url, 'GET', '/status', undefined, 2000);
        return status?.ready !== undefined;
      }, { what: `WebKitWebDriver on port ${port}`, timeoutMs });
      return d;
    } catch (e) {
      lastError = e;
      await d.stop();
    }
  }
  throw lastError;
}
