// A second real OpenID provider for the tests: Debian's glewlwyd (an OpenID
// Connect provider in C) on loopback, behind a small HTTPS proxy that lays
// its endpoints out like the realm the client talks to:
// {base}/realms/{realm}/protocol/openid-connect/{auth,token,certs,logout,revoke}.
// The store is made from the package's own SQLite schema in a scratch
// folder; the provider is provisioned through its admin API (a user, a
// public client, three signing keys). Prints one JSON line
// {"port": N, "issuer": "...", "loggedOut": "..."} once it serves.
//
//   node glewlwyd-peer.mjs --cert C --key K --dir D [--realm zarn] [--client zarn-vorlix-native]
//                          [--exit-with-stdin]
//
// What glewlwyd does its own way, and what the proxy does about it:
// - It compares a redirect address with its port exactly (RFC 8252 §7.3 asks
//   for any loopback port): one address is registered, and the proxy puts it
//   in place of the client's loopback address on the way in (authorization
//   and token requests) and back on the way out (the redirect with the code).
// - Its sign-in page is a script application: the proxy signs the account in
//   through the login API (the login_hint's e-mail address, "alice" without
//   one), drops prompt=login, which would send the browser to that page, and
//   adds the g_continue mark that the page adds once the person confirmed.
// - It demands a nonce in the code flow: the proxy adds one when none is sent.
// - It answers logout only on GET: the proxy asks it by GET and, when it takes
//   the ID token, ends the account's sessions and answers 200 (a POST) or
//   sends the browser on to the post-logout address (a GET).
// - It refuses revocation from a public client (RFC 7009 §2.1): the proxy
//   disables the token through the token list of the account it belongs to.
// - It writes list claims as one comma-joined string: no list claims.
//
// Test endpoints: GET /peer/requests and POST /peer/requests/clear (the
// POSTs to token, logout and revoke as the client sent them), POST
// /peer/signing?alg=RS256|ES256|EdDSA (which key signs from now on), POST
// /peer/rotate?alg=... (a new key of that algorithm with a new kid signs;
// the old ones stay published), POST /peer/refresh-rotation?on=1|0 (a
// refresh answer brings a new refresh token, or none), GET /peer/sessions
// (the account's open sessions at the provider). Set NODE_EXTRA_CA_CERTS to
// the test CA so that this process trusts its own certificate.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import { exportJWK, generateKeyPair } from 'jose';

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    dir: { type: 'string' },
    realm: { type: 'string', default: 'zarn' },
    client: { type: 'string', default: 'zarn-vorlix-native' },
    'exit-with-stdin': { type: 'boolean', default: false },
  },
});

const SCHEMA = '/usr/share/dbconfig-common/data/glewlwyd/install/sqlite3';
const PLUGIN = 'oidc';
const REGISTERED_REDIRECT = 'http://127.0.0.1:9/callback';
const ADMIN = { username: 'admin', password: 'password' }; // the schema's own
const ACCOUNTS = {
  alice: { email: 'alice@corp.test', name: 'Alice Example' },
  uservpn: { email: 'user+vpn@corp.test', name: 'User Vpn' },
};
const PASSWORD = randomBytes(12).toString('hex');
const SCOPES = ['openid', 'email', 'profile', 'offline_access'];

const fail = (message) => {
  process.stdout.write(`${JSON.stringify({ error: message })}\n`);
  process.exit(1);
};

const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// ---- the provider ----

const dir = args.dir;
const dbPath = join(dir, 'glewlwyd.db');
rmSync(dbPath, { force: true });
execFileSync('sqlite3', ['-bail', dbPath], { input: readFileSync(SCHEMA), stdio: ['pipe', 'ignore', 'pipe'] });
const gPort = await freePort();
const gBase = `http://127.0.0.1:${gPort}`;
writeFileSync(join(dir, 'glewlwyd.conf'), `port=${gPort}
bind_address="127.0.0.1"
external_url="${gBase}"
login_url="login.html"
api_prefix="api"
static_files_path="/usr/share/glewlwyd/webapp/"
allow_origin="*"
log_mode="file"
log_file="${join(dir, 'glewlwyd.log')}"
log_level="${process.env.ZV_GLEWLWYD_LOG_LEVEL || 'INFO'}"
cookie_domain=""
cookie_secure=0
cookie_same_site="empty"
session_expiration=3600
session_key="GLEWLWYD2_SESSION_ID"
admin_session_authentication="cookie"
profile_session_authentication="cookie"
allow_multiple_user_per_session=true
login_api_enabled=true
add_x_frame_option_header_deny=true
max_post_size=16778240
admin_scope="g_admin"
profile_scope="g_profile"
user_module_path="/usr/lib/glewlwyd/user"
user_middleware_module_path="/usr/lib/glewlwyd/user_middleware"
client_module_path="/usr/lib/glewlwyd/client"
user_auth_scheme_module_path="/usr/lib/glewlwyd/scheme"
plugin_module_path="/usr/lib/glewlwyd/plugin"
use_secure_connection=false
secure_connection_key_file="/etc/ssl/certs/cert.key"
secure_connection_pem_file="/etc/ssl/certs/cert.pem"
secure_connection_ca_file="/etc/ssl/certs/ca.crt"
hash_algorithm="SHA512"
database = { type = "sqlite3" path = "${dbPath}" };
`);
// Its output goes to a log in the scratch folder; it ends with this process.
const glewlwyd = spawn(
  'setpriv',
  ['--pdeathsig', 'KILL', 'glewlwyd', `--config-file=${join(dir, 'glewlwyd.conf')}`],
  { stdio: ['ignore', 'ignore', 'ignore'] },
);
glewlwyd.on('exit', (code, signal) => {
  if (!stopping) fail(`glewlwyd ended (${code ?? signal}); see ${dir}`);
});
let stopping = false;
const stop = () => {
  stopping = true;
  glewlwyd.kill('SIGTERM');
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

// One session of the provider's API: its cookie kept by hand.
class Session {
  constructor(cookie = '') {
    this.cookie = cookie;
  }

  async call(method, path, body, headers = {}) {
    const res = await fetch(gBase + path, {
      method,
      redirect: 'manual',
      headers: {
        ...(body !== undefined && typeof body !== 'string' ? { 'content-type': 'application/json' } : {}),
        ...(this.cookie ? { cookie: this.cookie } : {}),
        ...headers,
      },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      if (pair.startsWith('GLEWLWYD2_SESSION_ID=')) this.cookie = pair;
    }
    return { status: res.status, headers: res.headers, text: await res.text() };
  }

  async must(method, path, body) {
    const r = await this.call(method, path, body);
    if (r.status < 200 || r.status > 299) throw new Error(`${method} ${path}: ${r.status} ${r.text}`);
    return r.text ? JSON.parse(r.text) : null;
  }
}

for (let i = 0; ; i += 1) {
  try {
    const r = await fetch(`${gBase}/config`);
    if (r.ok) break;
  } catch {
    // not up yet
  }
  if (i > 200) fail('glewlwyd did not start');
  await new Promise((r) => setTimeout(r, 50));
}

// ---- the proxy's address, needed for the issuer ----

const server = https.createServer({ cert: readFileSync(args.cert), key: readFileSync(args.key) });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const realmPath = `/realms/${args.realm}`;
const issuer = `https://127.0.0.1:${port}${realmPath}`;
const endpoints = `${realmPath}/protocol/openid-connect`;

const loggedOutServer = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!DOCTYPE html><title>Abgemeldet</title><p>Abgemeldet</p>');
});
await new Promise((resolve) => loggedOutServer.listen(0, '127.0.0.1', resolve));
const loggedOut = `http://127.0.0.1:${loggedOutServer.address().port}/logged-out`;

// ---- provisioning ----

async function signingKey(alg, kid, options) {
  const { privateKey } = await generateKeyPair(alg, { extractable: true, ...options });
  return { ...(await exportJWK(privateKey)), kid, alg, use: 'sig' };
}
const keyOptions = {
  RS256: { modulusLength: 2048 },
  ES256: {},
  EdDSA: { crv: 'Ed25519' },
};
const keys = [
  await signingKey('RS256', 'rs-1', keyOptions.RS256),
  await signingKey('ES256', 'es-1', keyOptions.ES256),
  await signingKey('EdDSA', 'ed-1', keyOptions.EdDSA),
];
const publicOf = ({ d, p, q, dp, dq, qi, ...pub }) => pub;
let rotated = 0;

const admin = new Session();
await admin.must('POST', '/api/auth/', ADMIN);
for (const name of SCOPES.filter((s) => s !== 'openid')) {
  await admin.must('POST', '/api/scope/', {
    name,
    display_name: name,
    description: name,
    password_required: false,
    scheme: {},
  });
}

const parameters = {
  'oauth-as-iss-id': false,
  iss: issuer,
  'jwt-type': 'rsa',
  'jwt-key-size': '256',
  'jwks-private': JSON.stringify({ keys }),
  'jwks-public': JSON.stringify({ keys: keys.map(publicOf) }),
  'default-kid': '',
  'access-token-duration': 300,
  'refresh-token-duration': 3600,
  'code-duration': 600,
  'refresh-token-rolling': true,
  'refresh-token-one-use': 'never',
  'client-refresh-token-one-use-parameter': 'refresh-token-one-use',
  'allow-non-oidc': false,
  'auth-type-code-enabled': true,
  'auth-type-code-revoke-replayed': false,
  'auth-type-token-enabled': false,
  'auth-type-id-token-enabled': true,
  'auth-type-none-enabled': true,
  'auth-type-password-enabled': false,
  'auth-type-client-enabled': true,
  'auth-type-device-enabled': false,
  'auth-type-refresh-enabled': true,
  scope: [],
  // The claims the client needs in the access token, from the account.
  'additional-parameters': [
    { 'user-parameter': 'email', 'token-parameter': 'email', 'token-changed': true },
    { 'user-parameter': 'name', 'token-parameter': 'name', 'token-changed': true },
  ],
  claims: [],
  'jwks-show': true,
  'jwks-x5c': [],
  'request-parameter-allow': false,
  'secret-type': 'pairwise',
  'address-claim': { type: 'no', mandatory: false },
  'name-claim': 'mandatory',
  'name-claim-scope': [],
  'email-claim': 'mandatory',
  'email-claim-scope': [],
  'scope-claim': 'no',
  'scope-claim-scope': [],
  'allowed-scope': SCOPES,
  'pkce-allowed': true,
  'pkce-method-plain-allowed': false,
  'pkce-required': true,
  'introspection-revocation-allowed': false,
  'register-client-allowed': false,
  'session-management-allowed': true,
  'session-cookie-name': 'GLEWLWYD2_OIDC_SID',
  'session-cookie-expiration': 3600,
  'front-channel-logout-allowed': false,
  'back-channel-logout-allowed': false,
  'client-jwks-parameter': 'jwks',
  'client-jwks_uri-parameter': 'jwks_uri',
  'encrypt-out-token-allow': false,
  'oauth-dpop-allowed': false,
  'resource-allowed': false,
  'oauth-rar-allowed': false,
  'oauth-par-allowed': false,
  'oauth-ciba-allowed': false,
};
await admin.must('POST', '/api/mod/plugin/', {
  module: 'oidc',
  name: PLUGIN,
  display_name: 'OpenID Connect',
  parameters,
});

async function reconfigure(change) {
  Object.assign(parameters, change);
  await admin.must('PUT', `/api/mod/plugin/${PLUGIN}`, {
    module: 'oidc',
    name: PLUGIN,
    display_name: 'OpenID Connect',
    parameters,
  });
  await admin.must('PUT', `/api/mod/plugin/${PLUGIN}/disable`);
  await admin.must('PUT', `/api/mod/plugin/${PLUGIN}/enable`);
}

await admin.must('POST', '/api/client/', {
  client_id: args.client,
  name: 'ZARN Vorlix',
  confidential: false,
  enabled: true,
  scope: [],
  redirect_uri: [REGISTERED_REDIRECT],
  authorization_type: ['code', 'refresh_token'],
});
for (const [username, account] of Object.entries(ACCOUNTS)) {
  await admin.must('POST', '/api/user/', {
    username,
    password: PASSWORD,
    name: account.name,
    email: account.email,
    enabled: true,
    scope: ['g_profile', ...SCOPES],
  });
  // The account has agreed to the client's scopes once, as a person would.
  const user = new Session();
  await user.must('POST', '/api/auth/', { username, password: PASSWORD });
  await user.must('PUT', `/api/auth/grant/${args.client}`, { scope: SCOPES.join(' ') });
}

// ---- the proxy ----

const recorded = [];
// Codes handed out, with the client's own redirect address.
const redirectOf = new Map();
// Sessions the proxy opened, by account.
const sessionsOf = new Map();

async function rawBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

function reply(res, status, body = '', type = 'application/json', headers = {}) {
  res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
  res.end(body);
}

async function relay(res, answer) {
  reply(res, answer.status, answer.text, answer.headers.get('content-type') || 'text/plain');
}

function accountFor(hint) {
  const found = Object.entries(ACCOUNTS).find(([, a]) => a.email === (hint || '').trim());
  return found ? found[0] : 'alice';
}

async function authorize(url, res) {
  const params = new URLSearchParams(url.search);
  const username = accountFor(params.get('login_hint'));
  const session = new Session();
  const login = await session.call('POST', '/api/auth/', { username, password: PASSWORD });
  if (login.status !== 200) return reply(res, 502, `login failed: ${login.status} ${login.text}`, 'text/plain');
  if (!sessionsOf.has(username)) sessionsOf.set(username, []);
  sessionsOf.get(username).push(session);

  const redirect = params.get('redirect_uri') || '';
  if (!/^http:\/\/127\.0\.0\.1:\d+\/[^?#]*$/.test(redirect)) {
    return reply(res, 400, '{"error":"invalid_request","error_description":"redirect_uri"}');
  }
  params.set('redirect_uri', REGISTERED_REDIRECT);
  params.delete('prompt');
  // What its sign-in page adds once the person has confirmed.
  params.set('g_continue', '');
  if (!params.has('nonce')) params.set('nonce', randomBytes(16).toString('base64url'));
  const answer = await session.call('GET', `/api/${PLUGIN}/auth?${params}`);
  const location = answer.headers.get('location');
  if (answer.status !== 302 || !location?.startsWith(REGISTERED_REDIRECT)) {
    return reply(res, answer.status === 302 ? 400 : answer.status,
      `unexpected answer: ${answer.status} ${location || answer.text}`, 'text/plain');
  }
  const back = new URL(location);
  const code = back.searchParams.get('code');
  if (code) redirectOf.set(code, redirect);
  reply(res, 302, '', 'text/plain', { location: redirect + back.search });
}

async function token(body, res) {
  const form = new URLSearchParams(body);
  if (form.get('grant_type') === 'authorization_code') {
    const code = form.get('code');
    if (redirectOf.get(code) === form.get('redirect_uri')) form.set('redirect_uri', REGISTERED_REDIRECT);
  }
  await relay(res, await new Session().call('POST', `/api/${PLUGIN}/token`, form.toString(), {
    'content-type': 'application/x-www-form-urlencoded',
  }));
}

// Ends the sessions of the ID token's account when the provider takes the
// token as a hint: status 200, else 400 with the answer to hand on.
async function endSession(idTokenHint) {
  const query = new URLSearchParams({ id_token_hint: idTokenHint || '' });
  const answer = await new Session().call('GET', `/api/${PLUGIN}/end_session?${query}`);
  // A hint it takes leads to its page with prompt=end_session; one it
  // refuses to a plain logout of the browser's session (prompt=single_logout).
  const location = answer.headers.get('location') || '';
  if (answer.status !== 302 || !location.includes('prompt=end_session')) {
    return { status: 400, answer: { status: 400, headers: new Headers({ 'content-type': 'application/json' }),
      text: JSON.stringify({ error: 'invalid_request', error_description: 'id_token_hint not accepted' }) } };
  }
  let email = null;
  try {
    ({ email } = JSON.parse(Buffer.from(idTokenHint.split('.')[1], 'base64url')));
  } catch {
    // no readable payload
  }
  const username = accountFor(email);
  for (const session of sessionsOf.get(username) || []) await session.call('DELETE', '/api/auth/');
  sessionsOf.set(username, []);
  return { status: 200, answer };
}

async function logout(req, url, res, body) {
  const params = req.method === 'POST' ? new URLSearchParams(body) : url.searchParams;
  const ended = await endSession(params.get('id_token_hint'));
  if (ended.status !== 200) return relay(res, ended.answer);
  if (req.method === 'POST') return reply(res, 200, '{}');
  const next = params.get('post_logout_redirect_uri');
  if (next && next === loggedOut) return reply(res, 302, '', 'text/plain', { location: next });
  reply(res, 200, '<!DOCTYPE html><title>Abgemeldet</title><p>Abgemeldet</p>', 'text/html');
}

// RFC 7009 §2.2: the answer is 200 whether or not the token was known.
async function revoke(body, res) {
  const form = new URLSearchParams(body);
  if (form.get('client_id') !== args.client) return reply(res, 401, '{"error":"invalid_client"}');
  const hash = `{SHA512}${createHash('sha512').update(form.get('token') || '').digest('base64url')}`;
  for (const username of Object.keys(ACCOUNTS)) {
    const session = new Session();
    await session.must('POST', '/api/auth/', { username, password: PASSWORD });
    const tokens = await session.must('GET', `/api/${PLUGIN}/token?limit=1000`);
    if (tokens.some((t) => t.token_hash === hash && t.enabled)) {
      await session.must('DELETE', `/api/${PLUGIN}/token/${encodeURIComponent(hash)}`);
    }
    await session.call('DELETE', '/api/auth/');
  }
  reply(res, 200, '');
}

async function handle(req, res) {
  const url = new URL(req.url, `https://127.0.0.1:${port}`);
  const body = req.method === 'POST' ? await rawBody(req) : '';
  const name = url.pathname.startsWith(`${endpoints}/`) ? url.pathname.slice(endpoints.length + 1) : null;
  if (req.method === 'POST' && ['token', 'logout', 'revoke'].includes(name)) {
    recorded.push({
      path: name,
      body,
      contentType: req.headers['content-type'] || '',
      authorization: req.headers.authorization || null,
      dpop: req.headers.dpop || null,
    });
  }
  if (name === 'auth' && req.method === 'GET') return authorize(url, res);
  if (name === 'token' && req.method === 'POST') return token(body, res);
  if (name === 'certs' && req.method === 'GET') {
    return relay(res, await new Session().call('GET', `/api/${PLUGIN}/jwks`));
  }
  if (name === 'logout') return logout(req, url, res, body);
  if (name === 'revoke' && req.method === 'POST') return revoke(body, res);
  if (url.pathname === '/peer/requests') return reply(res, 200, JSON.stringify(recorded));
  if (url.pathname === '/peer/requests/clear') {
    recorded.length = 0;
    return reply(res, 204);
  }
  if (url.pathname === '/peer/signing' || url.pathname === '/peer/rotate') {
    const alg = url.searchParams.get('alg');
    if (!keyOptions[alg]) return reply(res, 400, `unknown alg ${alg}`, 'text/plain');
    // The first key of the set signs (its default-kid setting is not taken
    // up again when the plugin is reloaded).
    let chosen = keys.find((k) => k.alg === alg);
    if (url.pathname === '/peer/rotate') {
      rotated += 1;
      chosen = await signingKey(alg, `${alg.toLowerCase()}-r${rotated}`, keyOptions[alg]);
    } else {
      keys.splice(keys.indexOf(chosen), 1);
    }
    keys.unshift(chosen);
    const { kid } = chosen;
    await reconfigure({
      'jwks-private': JSON.stringify({ keys }),
      'jwks-public': JSON.stringify({ keys: keys.map(publicOf) }),
    });
    return reply(res, 200, JSON.stringify({ kid }));
  }
  if (url.pathname === '/peer/refresh-rotation') {
    await reconfigure({ 'refresh-token-one-use': url.searchParams.get('on') === '1' ? 'always' : 'never' });
    return reply(res, 204);
  }
  if (url.pathname === '/peer/sessions') {
    const username = accountFor(url.searchParams.get('email'));
    return reply(res, 200, JSON.stringify({ open: (sessionsOf.get(username) || []).length }));
  }
  reply(res, 404, 'not found', 'text/plain');
}

server.on('request', (req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) reply(res, 500, String(e?.stack || e), 'text/plain');
    else res.end();
  });
});

process.stdout.write(`${JSON.stringify({ port, issuer, loggedOut })}\n`);

if (args['exit-with-stdin']) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
