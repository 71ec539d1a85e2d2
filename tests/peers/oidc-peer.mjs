// A real OpenID provider on loopback for the tests, laid out like the realm
// the client talks to: {base}/realms/{realm}/protocol/openid-connect/{auth,
// token,certs,logout,revoke}. Serves HTTPS with the certificate it is given
// and prints one JSON line {"port": N, "issuer": "..."} once it listens.
//
//   node oidc-peer.mjs --cert C --key K [--realm zarn] [--client zarn-vorlix-native]
//
// Sign-in needs no person: the interaction step logs in the account whose
// e-mail address is the request's login_hint ("alice" without one); the hint
// "denied@corp.test" ends the sign-in with access_denied instead.
// Test endpoints: GET /peer/requests lists the POSTs to token, logout and
// revoke (path, raw body, the headers that matter) in arrival order;
// POST /peer/requests/clear empties that record; POST /peer/drop-vpn-access
// and /peer/keep-vpn-access switch the group vpn-access out of and back into
// later access tokens. The registered post-logout address is served over
// plain HTTP on loopback and named in the ready line as "loggedOut".
// GET /peer/sign-in runs a whole authorization-code flow with PKCE against
// this provider (as a browser and the client would) and answers with the
// token response, for tests that need real tokens; GET /peer/code stops
// before the exchange and answers {code, verifier, redirect_uri}. Set NODE_EXTRA_CA_CERTS
// to the test CA so that this process trusts its own certificate.
//
// For the local demo (tools/demo), all optional:
//   --port N          listen on this port (default: one the system picks)
//   --logged-out-port N  the same for the plain post-logout page
//   --accounts FILE   more accounts, {"id": {email, password, name, groups,
//                     rdpservers, webapps, sshservers}}
//   --interactive     the interaction step is a sign-in form (e-mail address
//                     and password) that a person fills in; accounts with a
//                     password must give it
//   --exit-with-stdin ends when its standard input ends: the tests hand it a
//                     pipe whose other end only they hold, so that the peer
//                     goes with the test process however that ends
//   --control-stdin   commands on standard input, one a line, each confirmed
//                     with {"ack": cmd} on standard output: "stop" (close the
//                     listener and every connection), "start" (listen again,
//                     same port, same keys and sessions), "revoke" (every
//                     refresh token issued so far is refused with
//                     invalid_grant); the provider ends when its input ends.
//                     Every request is reported as {"log": {what, status}}
//                     (method and path only).
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';

import { exportJWK, generateKeyPair } from 'jose';
import Koa from 'koa';
import mount from 'koa-mount';
import Provider, { interactionPolicy } from 'oidc-provider';

// Standard output carries only the ready line: the test reads that one line
// and closes its end, so everything else the provider prints goes to stderr.
console.log = console.error;
console.info = console.error;
console.warn = console.error;

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    realm: { type: 'string', default: 'zarn' },
    client: { type: 'string', default: 'zarn-vorlix-native' },
    'post-logout': { type: 'string', multiple: true, default: [] },
    port: { type: 'string', default: '0' },
    'logged-out-port': { type: 'string', default: '0' },
    accounts: { type: 'string' },
    interactive: { type: 'boolean', default: false },
    'control-stdin': { type: 'boolean', default: false },
    'exit-with-stdin': { type: 'boolean', default: false },
  },
});

const API = 'urn:zarn:vpn-backend';
const COOKIE_KEYS = [randomBytes(32).toString('hex')];
const ACCOUNTS = {
  alice: {
    email: 'alice@corp.test',
    name: 'Alice Example',
    groups: ['vpn-access', 'ssh-access'],
    rdpservers: ['rdp1.corp.test'],
    webapps: ['https://wiki.corp.test'],
    sshservers: [],
  },
  uservpn: {
    email: 'user+vpn@corp.test',
    name: 'User Vpn',
    groups: ['vpn-access'],
    rdpservers: [],
    webapps: [],
    sshservers: [],
  },
};
if (args.accounts) Object.assign(ACCOUNTS, JSON.parse(readFileSync(args.accounts, 'utf8')));
const DENIED_HINT = 'denied@corp.test';
const DENIED_DESCRIPTION = '<b>Konto</b> gesperrt & "deaktiviert"';

// What the tests inspect and switch.
const recorded = [];
let dropVpnAccess = false;
// Refresh tokens handed out, and those refused since a "revoke".
const issuedRefresh = new Set();
const revokedRefresh = new Set();

function accountFor(hint) {
  const found = Object.entries(ACCOUNTS).find(([, a]) => a.email === hint);
  return found ? found[0] : 'alice';
}

async function signingKey(alg, kid, options) {
  const { privateKey } = await generateKeyPair(alg, { extractable: true, ...options });
  return { ...(await exportJWK(privateKey)), kid, alg, use: 'sig' };
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');

const server = https.createServer({
  cert: readFileSync(args.cert),
  key: readFileSync(args.key),
});
const wantedPort = Number(args.port);
// Open connections, so that "stop" can end the keep-alive ones too.
const sockets = new Set();
server.on('connection', (socket) => {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
});
try {
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(wantedPort, '127.0.0.1', () => {
      server.off('error', reject);
      resolve();
    });
  });
} catch (e) {
  process.stdout.write(`${JSON.stringify({ error: `cannot listen on 127.0.0.1:${wantedPort}: ${e.message}` })}\n`);
  process.exit(1);
}
const { port } = server.address();
const origin = `https://127.0.0.1:${port}`;
const realmPath = `/realms/${args.realm}`;
const issuer = `${origin}${realmPath}`;

// The post-logout address: plain HTTP on loopback, as native clients need.
const loggedOutServer = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!DOCTYPE html><title>Abgemeldet</title><p>Abgemeldet</p>');
});
try {
  await new Promise((resolve, reject) => {
    loggedOutServer.once('error', reject);
    loggedOutServer.listen(Number(args['logged-out-port']), '127.0.0.1', resolve);
  });
} catch (e) {
  process.stdout.write(`${JSON.stringify({ error: `cannot listen on 127.0.0.1:${args['logged-out-port']}: ${e.message}` })}\n`);
  process.exit(1);
}
const loggedOut = `http://127.0.0.1:${loggedOutServer.address().port}/logged-out`;

const policy = interactionPolicy.base();
policy.get('consent').checks.remove('native_client_prompt');

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: args.client,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      post_logout_redirect_uris: [
        'http://127.0.0.1/logged-out',
        loggedOut,
        ...args['post-logout'],
      ],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    },
  ],
  jwks: {
    keys: [
      await signingKey('RS256', 'rs-1', { modulusLength: 2048 }),
      await signingKey('ES256', 'es-1'),
      await signingKey('EdDSA', 'ed-1', { crv: 'Ed25519' }),
    ],
  },
  cookies: { keys: COOKIE_KEYS, long: { sameSite: 'none' } },
  // The client ends the provider session with a POST to the logout endpoint.
  enableHttpPostMethods: true,
  pkce: { required: () => true },
  routes: {
    authorization: '/protocol/openid-connect/auth',
    token: '/protocol/openid-connect/token',
    jwks: '/protocol/openid-connect/certs',
    end_session: '/protocol/openid-connect/logout',
    revocation: '/protocol/openid-connect/revoke',
    userinfo: '/protocol/openid-connect/userinfo',
    introspection: '/protocol/openid-connect/token/introspect',
  },
  interactions: {
    policy,
    url: (ctx, interaction) => `/interaction/${interaction.uid}`,
  },
  claims: {
    openid: ['sub'],
    email: ['email'],
    profile: ['name'],
  },
  features: {
    devInteractions: { enabled: false },
    revocation: { enabled: true },
    introspection: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => API,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'vpn',
        audience: 'vpn-backend',
        accessTokenFormat: 'jwt',
        accessTokenTTL: 300,
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
  async findAccount(ctx, id) {
    const account = ACCOUNTS[id];
    if (!account) return undefined;
    return {
      accountId: id,
      async claims() {
        return { sub: id, email: account.email, name: account.name };
      },
    };
  },
  async extraTokenClaims(ctx, token) {
    const account = ACCOUNTS[token.accountId];
    if (!account) return undefined;
    // The realm puts the user's profile and application lists into access tokens.
    // The password of an interactive account stays here.
    const { password, ...profile } = account;
    const groups = dropVpnAccess ? profile.groups.filter((g) => g !== 'vpn-access') : profile.groups;
    return { azp: token.clientId, acr: '2', ...profile, groups };
  },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  async loadExistingGrant(ctx) {
    const grantId =
      ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
    if (grantId) {
      const existing = await ctx.oidc.provider.Grant.find(grantId);
      if (existing) return existing;
    }
    const grant = new ctx.oidc.provider.Grant({
      clientId: ctx.oidc.client.clientId,
      accountId: ctx.oidc.session.accountId,
    });
    grant.addOIDCScope('openid email profile offline_access');
    grant.addResourceScope(API, 'vpn');
    await grant.save();
    return grant;
  },
});

// One run of the authorization-code flow with PKCE, cookies kept by hand.
async function signIn({ codeOnly = false } = {}) {
  const verifier = b64url(randomBytes(32));
  const challenge = b64url(createHash('sha256').update(verifier).digest());
  const redirectUri = `http://127.0.0.1:${50000 + (port % 10000)}/callback`;
  const authUrl = new URL(`${issuer}/protocol/openid-connect/auth`);
  authUrl.search = new URLSearchParams({
    response_type: 'code',
    client_id: args.client,
    redirect_uri: redirectUri,
    scope: 'openid email offline_access',
    state: b64url(randomBytes(16)),
    code_challenge: challenge,
    code_challenge_method: 'S256',
  }).toString();

  const jar = new Map();
  let next = authUrl.toString();
  for (let hop = 0; hop < 10; hop += 1) {
    if (next.startsWith(redirectUri)) {
      const code = new URL(next).searchParams.get('code');
      if (!code) throw new Error(`no code in ${next}`);
      if (codeOnly) {
        return { status: 200, body: JSON.stringify({ code, verifier, redirect_uri: redirectUri }) };
      }
      const answer = await fetch(`${issuer}/protocol/openid-connect/token`, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({
          grant_type: 'authorization_code',
          code,
          redirect_uri: redirectUri,
          client_id: args.client,
          code_verifier: verifier,
        }),
      });
      return { status: answer.status, body: await answer.text() };
    }
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const res = await fetch(next, { redirect: 'manual', headers: cookie ? { cookie } : {} });
    for (const line of res.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    const location = res.headers.get('location');
    if (!location) throw new Error(`sign-in stopped at ${res.status}: ${await res.text()}`);
    next = new URL(location, next).toString();
  }
  throw new Error('too many redirects');
}

// The interactive sign-in: a form for the e-mail address and password.
const escapeHtml = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

function formPage(uid, email, problem) {
  return `<!DOCTYPE html>
<html lang="de"><head><meta charset="utf-8"><title>Anmelden</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:sans-serif;max-width:22rem;margin:4rem auto}label{display:block;margin-top:1rem}
input{width:100%;padding:.4rem;box-sizing:border-box}button{margin-top:1.5rem;padding:.5rem 1.5rem}
.problem{color:#b00020}</style></head>
<body><h1>Anmelden</h1><p>ZARN Vorlix Demo</p>
${problem ? `<p class="problem" role="alert">${escapeHtml(problem)}</p>` : ''}
<form id="zv-login-form" method="post" action="/interaction/${escapeHtml(uid)}/login">
<label for="email">E-Mail-Adresse</label>
<input id="email" name="email" type="email" autocomplete="username" required value="${escapeHtml(email)}">
<label for="password">Passwort</label>
<input id="password" name="password" type="password" autocomplete="current-password" required autofocus>
<button type="submit">Anmelden</button>
</form></body></html>`;
}

async function signInForm(ctx) {
  const details = await provider.interactionDetails(ctx.req, ctx.res);
  if (details.prompt.name !== 'login' && details.session?.accountId) {
    await provider.interactionFinished(ctx.req, ctx.res, { login: { accountId: details.session.accountId } },
      { mergeWithLastSubmission: false });
    ctx.respond = false;
    return;
  }
  ctx.set('cache-control', 'no-store');
  if (ctx.method !== 'POST') {
    ctx.type = 'text/html; charset=utf-8';
    ctx.body = formPage(details.uid, details.params.login_hint || '', '');
    return;
  }
  const form = new URLSearchParams(await rawBody(ctx.req));
  const email = (form.get('email') || '').trim();
  const found = Object.entries(ACCOUNTS).find(([, a]) => a.email === email);
  const passwordOk = found && (found[1].password === undefined || found[1].password === form.get('password'));
  if (!passwordOk) {
    ctx.status = 200;
    ctx.type = 'text/html; charset=utf-8';
    ctx.body = formPage(details.uid, email, 'E-Mail-Adresse oder Passwort ist falsch.');
    return;
  }
  await provider.interactionFinished(ctx.req, ctx.res, { login: { accountId: found[0] } },
    { mergeWithLastSubmission: false });
  ctx.respond = false;
}

const app = new Koa();
app.keys = COOKIE_KEYS; // the mounted provider signs its cookies with the outer app's keys
const RECORDED = ['token', 'logout', 'revoke'].map(
  (name) => `${realmPath}/protocol/openid-connect/${name}`,
);

async function rawBody(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

if (args['control-stdin']) {
  app.use(async (ctx, next) => {
    try {
      await next();
    } finally {
      const status = ctx.respond === false ? ctx.res.statusCode : ctx.status;
      process.stdout.write(`${JSON.stringify({ log: { what: `${ctx.method} ${ctx.path}`, status } })}\n`);
    }
  });
}
app.use(async (ctx, next) => {
  if (ctx.method === 'POST' && RECORDED.includes(ctx.path)) {
    // Read here and handed on: the provider takes an already read body.
    const body = await rawBody(ctx.req);
    ctx.req.body = body;
    recorded.push({
      path: ctx.path.slice(ctx.path.lastIndexOf('/') + 1),
      body,
      contentType: ctx.get('content-type'),
      authorization: ctx.get('authorization') || null,
      dpop: ctx.get('dpop') || null,
    });
  }
  if (args.interactive && ctx.path.startsWith('/interaction/')) {
    await signInForm(ctx);
    return;
  }
  if (ctx.method === 'POST' && ctx.path === `${realmPath}/protocol/openid-connect/token`) {
    const form = new URLSearchParams(ctx.req.body || '');
    if (form.get('grant_type') === 'refresh_token' && revokedRefresh.has(form.get('refresh_token'))) {
      ctx.status = 400;
      ctx.type = 'application/json';
      ctx.body = JSON.stringify({ error: 'invalid_grant', error_description: 'Session not active' });
      return;
    }
    await next();
    const answer = ctx.body && typeof ctx.body === 'object' ? ctx.body : null;
    if (answer?.refresh_token) issuedRefresh.add(answer.refresh_token);
    return;
  }
  if (ctx.path.startsWith('/interaction/')) {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    const hint = details.params.login_hint;
    const result =
      hint === DENIED_HINT
        ? { error: 'access_denied', error_description: DENIED_DESCRIPTION }
        : { login: { accountId: accountFor(hint) } };
    await provider.interactionFinished(ctx.req, ctx.res, result, {
      mergeWithLastSubmission: false,
    });
    ctx.respond = false;
    return;
  }
  if (ctx.path === '/peer/requests') {
    ctx.type = 'application/json';
    ctx.body = JSON.stringify(recorded);
    return;
  }
  if (ctx.path === '/peer/requests/clear') {
    recorded.length = 0;
    ctx.status = 204;
    return;
  }
  if (ctx.path === '/peer/drop-vpn-access' || ctx.path === '/peer/keep-vpn-access') {
    dropVpnAccess = ctx.path === '/peer/drop-vpn-access';
    ctx.status = 204;
    return;
  }
  if (ctx.path === '/peer/sign-in' || ctx.path === '/peer/code') {
    try {
      const { status, body } = await signIn({ codeOnly: ctx.path === '/peer/code' });
      ctx.status = status;
      ctx.type = 'application/json';
      ctx.body = body;
    } catch (e) {
      ctx.status = 500;
      ctx.body = String(e?.stack || e);
    }
    return;
  }
  await next();
});
app.use(mount(realmPath, provider));
server.on('request', app.callback());

process.stdout.write(`${JSON.stringify({ port, issuer, loggedOut })}\n`);

if (args['exit-with-stdin'] && !args['control-stdin']) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
  process.stdin.resume();
}

if (args['control-stdin']) {
  const commands = {
    async stop() {
      await new Promise((resolve) => {
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      });
    },
    async start() {
      if (!server.listening) await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
    },
    async revoke() {
      for (const token of issuedRefresh) revokedRefresh.add(token);
    },
  };
  const lines = createInterface({ input: process.stdin });
  lines.on('line', async (line) => {
    const cmd = line.trim();
    if (!commands[cmd]) {
      process.stdout.write(`${JSON.stringify({ error: `unknown command ${cmd}` })}\n`);
      return;
    }
    await commands[cmd]();
    process.stdout.write(`${JSON.stringify({ ack: cmd })}\n`);
  });
  lines.on('close', () => process.exit(0));
}
