#!/usr/bin/env node
// A scripted browser for the tests: started with one address as its argument
// (the way the desktop's URL handler is), it follows redirects, keeps cookies
// in a file between runs, submits the provider's logout form, requests the
// loopback callback and records every hop.
//
//   ZV_AGENT_DIR=dir node user-agent.mjs URL
//   ZV_AGENT_DIR=dir node user-agent.mjs /path/to/page.html   (or file:///...)
//
// A local page is read the way a browser loads it: its meta refresh names
// the address to go on to (that is how the program hands over addresses that
// carry a secret); the opened hop records that address, the page's path and
// this process's command line.
//
// In dir: "mode" ("follow", the default, or "record": only note the address
// and keep the page "open"), "jar.json" (cookies), "hops.jsonl" (one JSON
// object per hop: {run, url, status, sent, body?}, sent the time the request
// went out in milliseconds since the epoch; the last hop of a run carries the
// page body), "account.json" (optional, {"email", "password"}: what it types
// into the provider's sign-in form, as a person would; without it the form
// page is where the run ends). Trust for the provider's test CA comes from
// NODE_EXTRA_CA_CERTS.
import { appendFileSync, existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = process.env.ZV_AGENT_DIR;
const argument = process.argv[2];

// The address a local forwarding page sends the browser on to.
function forwardedFrom(path) {
  const html = readFileSync(path, 'utf8');
  const m = /<meta http-equiv="refresh" content="\d+;url=([^"]*)"/i.exec(html);
  if (!m) throw new Error(`no forwarding address in ${path}`);
  return m[1].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}
const page = argument?.startsWith('file://') ? fileURLToPath(argument)
  : argument?.startsWith('/') ? argument : null;
const start = page ? forwardedFrom(page) : argument;
const run = `${process.pid}-${Date.now()}`;
const hops = join(dir, 'hops.jsonl');
const jarFile = join(dir, 'jar.json');
const mode = existsSync(join(dir, 'mode')) ? readFileSync(join(dir, 'mode'), 'utf8').trim() : 'follow';

const record = (hop) => appendFileSync(hops, `${JSON.stringify({ run, ...hop })}\n`);
const jar = existsSync(jarFile) ? JSON.parse(readFileSync(jarFile, 'utf8')) : {};
// Runs overlap (a sign-in's browser still follows its last hop when the next
// opens): the jar is replaced whole, so that a run never reads half of one.
const saveJar = () => {
  const next = `${jarFile}.${run}`;
  writeFileSync(next, JSON.stringify(jar));
  renameSync(next, jarFile);
};

function cookieHeader(url) {
  const host = new URL(url).host;
  const cookies = jar[host] || {};
  return Object.entries(cookies).map(([k, v]) => `${k}=${v}`).join('; ');
}

function keepCookies(url, res) {
  const host = new URL(url).host;
  jar[host] = jar[host] || {};
  for (const line of res.headers.getSetCookie()) {
    const [pair, ...attrs] = line.split(';');
    const eq = pair.indexOf('=');
    const name = pair.slice(0, eq).trim();
    const expired = attrs.some((a) => /^\s*expires=thu, 01 jan 1970/i.test(a)) ||
      attrs.some((a) => /^\s*max-age=0\s*$/i.test(a));
    if (expired) delete jar[host][name];
    else jar[host][name] = pair.slice(eq + 1);
  }
  saveJar();
}

// The provider's logout confirmation: its form with the hidden fields and
// the "yes" button.
function logoutForm(html, base) {
  const form = /<form[^>]*id="op.logoutForm"[^>]*action="([^"]+)"[^>]*>([\s\S]*?)<\/form>/.exec(html);
  if (!form) return null;
  const fields = new URLSearchParams();
  for (const m of form[2].matchAll(/<input[^>]*name="([^"]+)"[^>]*value="([^"]*)"/g)) {
    fields.append(m[1], m[2]);
  }
  fields.append('logout', 'yes');
  return { action: new URL(form[1], base).toString(), body: fields.toString() };
}

// The provider's interactive sign-in form, filled in with the account.
function loginForm(html, base) {
  const form = /<form[^>]*id="zv-login-form"[^>]*action="([^"]+)"[^>]*>/.exec(html);
  const accountFile = join(dir, 'account.json');
  if (!form || !existsSync(accountFile)) return null;
  const { email, password } = JSON.parse(readFileSync(accountFile, 'utf8'));
  const action = form[1].replace(/&amp;/g, '&');
  return {
    action: new URL(action, base).toString(),
    body: new URLSearchParams({ email, password }).toString(),
  };
}

// What every local user can read of this process: its command line.
const cmdline = readFileSync('/proc/self/cmdline', 'utf8').split('\0').filter(Boolean);
record({ url: start, status: null, event: 'opened', cmdline, ...(page ? { page } : {}) });
if (mode !== 'record') {
  let url = start;
  let options = {};
  try {
    for (let n = 0; n < 20; n += 1) {
      const cookie = cookieHeader(url);
      const headers = { ...(options.headers || {}), ...(cookie ? { cookie } : {}) };
      const sent = performance.timeOrigin + performance.now();
      const res = await fetch(url, { ...options, headers, redirect: 'manual' });
      keepCookies(url, res);
      const location = res.headers.get('location');
      if (res.status >= 300 && res.status < 400 && location) {
        record({ url, status: res.status, sent });
        url = new URL(location, url).toString();
        options = {};
        continue;
      }
      const body = await res.text();
      // A sign-in form (not as the answer to a posted one) or a sign-out
      // form is filled in and posted, as the person would.
      const login = res.status === 200 && options.method !== 'POST' ? loginForm(body, url) : null;
      const logout = !login && res.status === 200 ? logoutForm(body, url) : null;
      const form = login ?? logout;
      if (form) {
        record({ url, status: res.status, sent, event: login ? 'login-form' : 'logout-form' });
        url = form.action;
        options = {
          method: 'POST',
          headers: { 'content-type': 'application/x-www-form-urlencoded' },
          body: form.body,
        };
        continue;
      }
      record({ url, status: res.status, sent, body, event: 'final' });
      break;
    }
  } catch (e) {
    record({ url, status: null, event: 'failed', body: String(e?.message || e) });
  }
}
