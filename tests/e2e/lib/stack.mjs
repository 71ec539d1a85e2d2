// The demo stack (tools/demo, zv-demo-stack) for an end-to-end run: started
// in the private user's runtime folder, where the demo build of the program
// looks for its CA and the service socket; its control endpoint; stopped by
// its id.
//
//   const stack = await startStack(binary, user, { logFile })
//   stack.info           stack.json: {ca, account:{email,password}, peers:{…, control}}
//   await stack.log()    every record the peers made: [{peer, what, status, t}]
//   await stack.control('POST', '/service/kill')
//   await stack.providerRecords()   the provider's token/logout/revoke requests
//   await stack.stop()
import { spawn } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';

import { waitFor, withTimeout } from './wait.mjs';

const CALL_TIMEOUT_MS = 15000;

function httpsGet(url, ca, timeoutMs = CALL_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end();
  });
}

export async function startStack(binary, user, { logFile, args = [], timeoutMs = 90000 } = {}) {
  const dir = join(user.runtime, 'zarn-vorlix-demo');
  const fd = openSync(logFile, 'a');
  const child = spawn(binary, ['--state-dir', dir, ...args], { env: user.env, stdio: ['ignore', fd, fd] });
  closeSync(fd);
  let ended = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    ended = { code, signal };
    resolve(ended);
  }));
  const stackJson = join(dir, 'stack.json');
  try {
    await waitFor(() => {
      if (ended) {
        throw Object.assign(new Error(`the demo stack ended (${JSON.stringify(ended)}): ${readFileSync(logFile, 'utf8').slice(-2000)}`), { fatal: true });
      }
      return existsSync(stackJson) && readFileSync(logFile, 'utf8').includes('demo stack ready');
    }, { what: 'the demo stack to be ready', timeoutMs });
  } catch (e) {
    if (!ended) child.kill('SIGKILL');
    throw e;
  }
  const info = JSON.parse(readFileSync(stackJson, 'utf8'));
  const ca = readFileSync(info.ca);
  const control = async (method, path, timeoutMs2 = CALL_TIMEOUT_MS) => {
    const res = await fetch(info.peers.control + path, { method, signal: AbortSignal.timeout(timeoutMs2) });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path} at the stack's control: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    dir,
    info,
    pid: child.pid,
    control,
    log: () => control('GET', '/log'),
    async providerRecords() {
      const base = info.peers.identityProvider.replace(/\/realms\/.*$/, '');
      const res = await httpsGet(`${base}/peer/requests`, ca);
      if (res.status !== 200) throw new Error(`the provider's record: HTTP ${res.status}`);
      return JSON.parse(res.body);
    },
    async stop() {
      if (ended) return ended;
      child.kill('SIGTERM');
      return withTimeout(exited, 30000, 'the demo stack to end').catch((e) => {
        child.kill('SIGKILL');
        throw e;
      });
    },
  };
}
