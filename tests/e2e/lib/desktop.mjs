// The desktop around the program in an end-to-end run: a fresh private
// user, the system browser replaced by the scripted user agent the way a
// user picks a browser (the desktop's default handler for http and https),
// the tray menu reached over the session bus, and the program's log files.
//
//   const user = makeUser(dir)          HOME, XDG_* folders (runtime 0700); user.env
//   const agent = replaceBrowser(user, { caFile, agentDir })
//       xdg-open now hands every web address to tests/peers/user-agent.mjs,
//       trusting caFile. agent.setMode('follow' | 'record'),
//       agent.setAccount({ email, password }) (what it types into the
//       provider's sign-in form), agent.hops(), agent.opened() (addresses it
//       was started with, in order).
//   await trayMenu(pid, 'Beenden')      activates the tray menu item of that process
//   logFiles(user, identifier)          every file under the program's log folder
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { waitFor } from './wait.mjs';

const run = promisify(execFile);
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const USER_AGENT = join(ROOT, 'tests/peers/user-agent.mjs');

const shellQuote = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;

export function makeUser(dir) {
  const home = join(dir, 'home');
  const user = {
    dir,
    home,
    runtime: join(dir, 'run'),
    config: join(home, '.config'),
    data: join(home, '.local/share'),
    cache: join(home, '.cache'),
  };
  for (const d of [home, user.config, user.data, user.cache]) mkdirSync(d, { recursive: true });
  mkdirSync(user.runtime, { recursive: true, mode: 0o700 });
  chmodSync(user.runtime, 0o700);
  const env = { ...process.env };
  // Nothing of the caller's desktop: xdg-open takes its generic path.
  for (const k of ['XDG_CURRENT_DESKTOP', 'DESKTOP_SESSION', 'KDE_FULL_SESSION', 'GNOME_DESKTOP_SESSION_ID', 'BROWSER']) delete env[k];
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: user.runtime,
    XDG_CONFIG_HOME: user.config,
    XDG_DATA_HOME: user.data,
    XDG_CACHE_HOME: user.cache,
    NO_AT_BRIDGE: '1',
  });
  user.env = env;
  return user;
}

export function replaceBrowser(user, { caFile, agentDir = join(user.dir, 'agent') } = {}) {
  mkdirSync(agentDir, { recursive: true });
  const bin = join(user.dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const browser = join(bin, 'e2e-browser');
  const lines = ['#!/bin/sh', `export ZV_AGENT_DIR=${shellQuote(agentDir)}`];
  if (caFile) lines.push(`export NODE_EXTRA_CA_CERTS=${shellQuote(caFile)}`);
  lines.push(`exec ${shellQuote(process.execPath)} ${shellQuote(USER_AGENT)} "$1" >>${shellQuote(join(agentDir, 'agent.log'))} 2>&1`);
  writeFileSync(browser, `${lines.join('\n')}\n`, { mode: 0o755 });
  const apps = join(user.data, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'e2e-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=E2E Browser', `Exec=${browser} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;', 'NoDisplay=true', '',
  ].join('\n'));
  writeFileSync(join(user.config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=e2e-browser.desktop',
    'x-scheme-handler/https=e2e-browser.desktop', 'text/html=e2e-browser.desktop', '',
  ].join('\n'));
  const hopsFile = join(agentDir, 'hops.jsonl');
  const hops = () => (existsSync(hopsFile)
    ? readFileSync(hopsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    : []);
  return {
    dir: agentDir,
    browser,
    setMode: (mode) => writeFileSync(join(agentDir, 'mode'), `${mode}\n`),
    setAccount: (account) => writeFileSync(join(agentDir, 'account.json'), JSON.stringify(account), { mode: 0o600 }),
    hops,
    opened: () => hops().filter((h) => h.event === 'opened').map((h) => h.url),
  };
}

async function gdbus(args, timeoutMs = 10000) {
  const { stdout } = await run('gdbus', args, { timeout: timeoutMs });
  return stdout;
}

// The session-bus name of the process that exports the tray menu.
async function trayOwner(pid, menuPath) {
  const names = await gdbus(['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames']);
  for (const name of names.match(/':1\.\d+'/g) || []) {
    const bus = name.slice(1, -1);
    const owner = await gdbus(['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', bus]).catch(() => '');
    if (!owner.includes(`uint32 ${pid},`)) continue;
    const ok = await gdbus(['introspect', '--session', '--dest', bus, '--object-path', menuPath]).then(() => true, () => false);
    if (ok) return bus;
  }
  return null;
}

export async function trayMenu(pid, label, { menuPath = '/org/ayatana/NotificationItem/main_tray/Menu' } = {}) {
  const bus = await trayOwner(pid, menuPath);
  if (!bus) throw new Error(`process ${pid} exports no tray menu on the session bus`);
  const layout = await gdbus(['call', '--session', '--dest', bus, '--object-path', menuPath,
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  const item = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout);
  if (!item) throw new Error(`the tray menu has no item ${label}: ${layout}`);
  // An item that ends the program may end it before its answer leaves: the
  // bus then says no reply, and the caller reads the outcome itself.
  await gdbus(['call', '--session', '--dest', bus, '--object-path', menuPath,
    '--method', 'com.canonical.dbusmenu.Event', '--', item[1], 'clicked', '<0>', '0']).catch((e) => {
    if (!/NoReply|disconnected from message bus/.test(String(e?.message ?? e))) throw e;
  });
}

export function logFiles(user, identifier) {
  const dir = join(user.data, identifier, 'logs');
  return existsSync(dir) ? readdirSync(dir).map((f) => join(dir, f)) : [];
}

// --- the X desktop ---------------------------------------------------------
// A window manager that prevents focus stealing (openbox, as most do), and
// what it says of the windows: the active one, the stacking order.
//
//   const wm = await startWindowManager()     null where openbox is missing
//   const browser = await standInBrowser()    a window the user clicks into last
//   await activeWindow(); await topWindow(); await windowsOf(pid)   decimal ids
//   browser.end(); await wm.end()

const OPENBOX = '/usr/bin/openbox';

async function xprop(args) {
  const { stdout } = await run('xprop', args, { timeout: 10000 });
  return stdout;
}
const ids = (text) => (text.match(/0x[0-9a-f]+/g) || []).map((h) => parseInt(h, 16));

export async function startWindowManager({ timeoutMs = 60000 } = {}) {
  if (!existsSync(OPENBOX) || !process.env.DISPLAY) return null;
  const wm = spawn(OPENBOX, ['--sm-disable'], { stdio: 'ignore' });
  let ended = false;
  wm.once('exit', () => { ended = true; });
  await waitFor(async () => {
    if (ended) throw Object.assign(new Error('openbox ended'), { fatal: true });
    return (await xprop(['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id');
  }, { what: 'openbox to manage the display', timeoutMs });
  return {
    async end() {
      if (ended) return;
      wm.kill('SIGTERM');
      await waitFor(() => ended, { what: 'openbox to end', timeoutMs: 10000 }).catch(() => wm.kill('SIGKILL'));
    },
  };
}

export async function activeWindow() {
  return ids(await xprop(['-root', '_NET_ACTIVE_WINDOW']))[0] ?? null;
}
export async function topWindow() {
  return ids(await xprop(['-root', '_NET_CLIENT_LIST_STACKING'])).at(-1) ?? null;
}
export async function windowsOf(pid) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { timeout: 10000 })
    .catch(() => ({ stdout: '' }));
  return stdout.split('\n').filter(Boolean).map(Number);
}

// A window standing for the system browser, opened over everything and
// clicked into, so that it is what the user used last.
export async function standInBrowser({ timeoutMs = 30000 } = {}) {
  const child = spawn('xmessage', ['-geometry', '600x900+0+0', '-name', 'browser', 'stand-in browser'], { stdio: 'ignore' });
  const id = await waitFor(async () => {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--classname', 'browser'], { timeout: 10000 })
      .catch(() => ({ stdout: '' }));
    return Number(stdout.split('\n').filter(Boolean)[0]) || null;
  }, { what: 'the stand-in browser to appear', timeoutMs });
  await run('xdotool', ['mousemove', '--window', String(id), '100', '100', 'click', '1'], { timeout: 10000 });
  await waitFor(async () => (await topWindow()) === id, { what: 'the stand-in browser in front', timeoutMs });
  return { id, end: () => child.kill('SIGTERM') };
}
