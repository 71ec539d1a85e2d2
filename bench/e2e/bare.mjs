// The floor beside the program: a bare WebKitGTK window (bench/startup/bare_webkit,
// default settings, nothing of our shell or core) serving the same built
// front end, with the scripted core of the front end's tests answering the
// page, so that it shows the same connected dashboard: the footer's ring, the
// connection timer, the traffic and latency polls (the counters grow as the
// demo service's do).
//
// `programPolicy` runs it under every WebKit setting the program makes (its
// web context with the memory-pressure polling and cache model, its view
// settings, and its rendering policy: without GPU compositing where the
// display's GL is software, as under Xvfb): compared under the same policy,
// the figures show the program; under WebKit's defaults they show the
// policy as well. `compositing` says which one it paints with ('off' or
// 'default'). `hidden` shows the connected dashboard first and then takes
// the window off the screen, as the program's window goes to the tray once
// it has shown the dashboard.
//
//   const bare = startBare({ bin, dir, hidden, programPolicy })   bare.pid, bare.compositing, await bare.stop()
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { waitFor } from '../../tests/e2e/lib/wait.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(join(ROOT, 'frontend/package.json'));

const USER = {
  sub: 'bench', name: 'Bench', email: 'bench@example.test', groups: ['vpn-access'],
  rdpservers: ['10.20.0.10'], webapps: ['https://wiki.example.test/'], sshservers: [],
};
const APPS = [
  { type: 'web', name: 'Wiki', target: 'https://wiki.example.test/', group: 'webapps' },
  { type: 'rdp', name: 'Desktop', target: '10.20.0.10', group: 'rdpservers' },
];

// The page's script: the scripted core (frontend/test/fake-shell.ts, compiled
// here) with the replies of a signed-in, connected client.
function dashboardScript() {
  const { transformSync } = require('esbuild');
  const source = readFileSync(join(ROOT, 'frontend/test/fake-shell.ts'), 'utf8');
  const { code } = transformSync(source, { loader: 'ts', format: 'iife', globalName: 'zvFakeShell', target: 'es2020' });
  const connected = { state: 'connected', since: Math.floor(Date.now() / 1000), server: '127.0.0.1:1194', vpnIp: '10.8.0.2', gateway: '127.0.0.1' };
  return `${code}
(() => {
  const started = Date.now();
  zvFakeShell.installFakeShell({
    replyInTask: true,
    replies: {
      get_state: { data: { screen: 'dashboard', user: ${JSON.stringify(USER)}, apps: ${JSON.stringify(APPS)} } },
      flow_snapshot: { data: {
        auth: { state: 'authenticated', email: ${JSON.stringify(USER.email)}, acr: null, expires_at: started + 3600000 },
        preflight: { state: 'idle' }, vpn: ${JSON.stringify(connected)}, update: { state: 'idle' } } },
      get_stats: () => {
        const s = (Date.now() - started) / 1000;
        return { bytesIn: Math.round(s * 4096), bytesOut: Math.round(s * 1024), packetsIn: Math.round(s * 8), packetsOut: Math.round(s * 4), lastPacketReceived: Math.floor(Date.now() / 1000) };
      },
      get_ping: () => ({ latencyMs: 1 + ((Date.now() / 5000) % 3) }),
    },
  });
})();
`;
}

export async function startBare({ bin, dir, hidden = false, programPolicy = false, env = process.env }) {
  const script = join(dir, 'bare-dashboard.js');
  writeFileSync(script, dashboardScript());
  const args = ['--front-end', '--script', script, '--at', '0,0'];
  if (hidden) args.push('--hide-when', '[data-view="dashboard"] .hero-title');
  if (programPolicy) args.push('--program-policy');
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', () => {});
  let ended = null;
  child.on('exit', (code, signal) => { ended = { code, signal }; });
  await waitFor(() => {
    if (ended) throw Object.assign(new Error(`the bare window ended (${JSON.stringify(ended)})`), { fatal: true });
    return out.includes(hidden ? 'hidden' : 'page loaded');
  }, { what: hidden ? 'the bare window to show its dashboard and hide' : 'the bare window to load its page', timeoutMs: 60000 });
  return {
    pid: child.pid,
    compositing: /^compositing: (\w+)/m.exec(out)?.[1] ?? 'default',
    async stop() {
      if (ended) return;
      child.kill('SIGTERM');
      await waitFor(() => ended !== null, { what: 'the bare window to end', timeoutMs: 30000 }).catch(() => child.kill('SIGKILL'));
    },
  };
}
