// The peers' own share of a span of the program's work: the requests the
// demo stack recorded for that span (GET /log), made again by a bare client
// one after another and timed: the sign-in at the provider as a browser and
// a client do it (authorization, the sign-in form, the code exchange), every
// other provider, backend and release request as it was asked (the backend
// API with a bearer token and a DPoP proof), and the service's commands over
// its socket (connect until "tunnel-ready"). Sequential, so the sum is an
// upper bound of what the peers needed.
import { createHash, generateKeyPairSync, randomBytes, randomUUID, sign } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { connect as connectSocket } from 'node:net';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

function https(url, { method = 'GET', headers = {}, body, ca }) {
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers, ca, timeout: 15000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: no answer within 15 s`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const now = () => Number(process.hrtime.bigint()) / 1e6;
async function timed(fn) {
  const t = now();
  const value = await fn();
  return { ms: now() - t, value };
}

// --- provider ----------------------------------------------------------------

// The whole authorization-code flow with PKCE and the demo account's form:
// the tokens, and the milliseconds of the browser's part (authorization and
// the form) and of the code exchange apart, since a span may hold only one.
async function signInFlow(stack, ca) {
  const started = now();
  const issuer = stack.info.peers.identityProvider;
  const origin = new URL(issuer).origin;
  const verifier = b64url(randomBytes(32));
  const challenge = b64url(createHash('sha256').update(verifier).digest());
  const redirectUri = 'http://127.0.0.1:1/callback';
  const auth = new URL(`${issuer}/protocol/openid-connect/auth`);
  auth.search = new URLSearchParams({
    response_type: 'code', client_id: stack.clientId, redirect_uri: redirectUri,
    scope: 'openid email offline_access', state: b64url(randomBytes(16)),
    code_challenge: challenge, code_challenge_method: 'S256', login_hint: stack.info.account.email,
  }).toString();
  const jar = new Map();
  let next = auth.toString();
  let method = 'GET';
  let body;
  for (let hop = 0; hop < 15; hop += 1) {
    if (next.startsWith(redirectUri)) {
      const code = new URL(next).searchParams.get('code');
      if (!code) throw new Error(`the provider sent no code: ${next}`);
      const browser = now() - started;
      const exchanged = now();
      const token = await https(`${issuer}/protocol/openid-connect/token`, {
        method: 'POST', ca,
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ grant_type: 'authorization_code', code, redirect_uri: redirectUri, client_id: stack.clientId, code_verifier: verifier }).toString(),
      });
      if (token.status !== 200) throw new Error(`the code exchange: HTTP ${token.status} ${token.body}`);
      return { tokens: JSON.parse(token.body), browser, exchange: now() - exchanged };
    }
    const headers = {};
    if (jar.size) headers.cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    if (body !== undefined) headers['content-type'] = 'application/x-www-form-urlencoded';
    const res = await https(next, { method, headers, body, ca });
    for (const line of [res.headers['set-cookie'] ?? []].flat()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    method = 'GET';
    body = undefined;
    if (res.headers.location) {
      next = new URL(res.headers.location, next).toString();
      continue;
    }
    const form = /<form[^>]*action="([^"]+)"/.exec(res.body);
    if (res.status !== 200 || !form) throw new Error(`the sign-in stopped at HTTP ${res.status}: ${res.body.slice(0, 300)}`);
    next = new URL(form[1].replace(/&amp;/g, '&'), origin).toString();
    method = 'POST';
    body = new URLSearchParams({ email: stack.info.account.email, password: stack.info.account.password }).toString();
  }
  throw new Error('the sign-in took too many hops');
}

// --- backend -----------------------------------------------------------------

function dpopProof(key, jwk, method, url, accessToken) {
  const header = { typ: 'dpop+jwt', alg: 'ES256', jwk };
  const claims = {
    htm: method, htu: url, iat: Math.floor(Date.now() / 1000), jti: randomUUID(),
    ath: b64url(createHash('sha256').update(accessToken).digest()),
  };
  const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  const signature = sign('sha256', Buffer.from(input), { key, dsaEncoding: 'ieee-p1363' });
  return `${input}.${b64url(signature)}`;
}

// --- service -----------------------------------------------------------------

class Pipe {
  constructor(path) {
    this.socket = connectSocket(path);
    this.buffer = '';
    this.waiters = [];
    this.lines = [];
    this.socket.on('data', (d) => {
      this.buffer += d;
      let nl;
      while ((nl = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, nl);
        this.buffer = this.buffer.slice(nl + 1);
        this.lines.push(JSON.parse(line));
        this.#wake();
      }
    });
    this.ready = new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
    this.id = 0;
  }

  #wake() {
    for (const w of [...this.waiters]) {
      const i = this.lines.findIndex(w.match);
      if (i >= 0) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(this.lines.splice(i, 1)[0]);
      }
    }
  }

  next(match, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the service sent no ${what} within 15 s`)), 15000);
      this.waiters.push({ match, resolve: (v) => { clearTimeout(timer); resolve(v); } });
      this.#wake();
    });
  }

  async call(cmd, params = {}) {
    const id = String(++this.id);
    this.socket.write(`${JSON.stringify({ cmd, id, ...params })}\n`);
    const reply = await this.next((l) => l.id === id, `reply to ${cmd}`);
    if (cmd === 'connect') await this.next((l) => l.event === 'state' && l.state === 'tunnel-ready', 'tunnel-ready');
    return reply;
  }

  close() {
    this.socket.destroy();
  }
}

// --- the replay ----------------------------------------------------------------

const SIGN_IN = /\/protocol\/openid-connect\/(auth|token)|^(GET|POST) \/interaction\//;
const EXCHANGE = /\/protocol\/openid-connect\/token/;

/** Replays `records` (from the stack's /log) and gives each peer's summed milliseconds. */
export async function replay(stack, records, { clientId }) {
  const ca = readFileSync(stack.info.ca);
  const ctx = { ...stack, clientId };
  const sums = { provider: 0, backend: 0, release: 0, service: 0 };
  const counts = { provider: 0, backend: 0, release: 0, service: 0 };
  const add = (peer, ms, n = 1) => {
    sums[peer] += ms;
    counts[peer] += n;
  };

  // The sign-in flow once, for every record of it; also for the tokens that
  // the backend's API asks for. Counted are the parts the span holds: the
  // browser's (authorization, the form) and the code exchange.
  const flowRecords = records.filter((r) => r.peer === 'provider' && SIGN_IN.test(r.what));
  const exchanges = flowRecords.filter((r) => EXCHANGE.test(r.what)).length;
  let tokens = null;
  if (flowRecords.length || records.some((r) => r.peer === 'backend' && r.what.includes(' /api/'))) {
    const flow = await signInFlow(ctx, ca);
    tokens = flow.tokens;
    if (flowRecords.length > exchanges) add('provider', flow.browser, flowRecords.length - exchanges);
    if (exchanges) add('provider', flow.exchange, exchanges);
  }
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const { kty, crv, x, y } = publicKey.export({ format: 'jwk' });
  const jwk = { crv, kty, x, y };
  let pipe = null;
  try {
    for (const r of records) {
      if (r.peer === 'provider' && SIGN_IN.test(r.what)) continue;
      if (r.peer === 'service') {
        if (!pipe) {
          pipe = new Pipe(stack.info.peers.service);
          await pipe.ready;
        }
        const params = r.what === 'connect' ? { config: 'client\n' } : {};
        const { ms } = await timed(() => pipe.call(r.what, params));
        add('service', ms);
        continue;
      }
      const [method, path] = r.what.split(' ');
      const base = r.peer === 'provider' ? new URL(stack.info.peers.identityProvider).origin
        : r.peer === 'backend' ? stack.info.peers.backend
          : new URL(stack.info.peers.release).origin;
      if (!(r.peer in sums) || !path) continue;
      const url = base + path;
      const headers = {};
      if (r.peer === 'backend' && path.startsWith('/api/') && tokens) {
        headers.authorization = `Bearer ${tokens.access_token}`;
        headers.dpop = dpopProof(privateKey, jwk, method, url, tokens.access_token);
      }
      const body = method === 'POST' ? '' : undefined;
      if (body !== undefined) headers['content-length'] = '0';
      const { ms } = await timed(() => https(url, { method, headers, body, ca }));
      add(r.peer, ms);
    }
  } finally {
    if (pipe) {
      await pipe.call('disconnect').catch(() => {});
      pipe.close();
    }
  }
  return { sums, counts, total: Object.values(sums).reduce((a, b) => a + b, 0) };
}
