// A real OpenID provider on loopback for the tests, laid out like the realm
// the client talks to: {base}/realms/{realm}/protocol/openid-connect/{auth,
// token,certs,logout,revoke}. Serves HTTPS with the certificate it is given
// and prints one JSON line {"port": N, "issuer": "..."} once it listens.
//
//   node oidc-peer.mjs --cert C --key K [--realm zarn] [--client zarn-vorlix-native]
//
// Sign-in needs no person: the interaction step logs in the account "alice".
// GET /peer/sign-in runs a whole authorization-code flow with PKCE against
// this provider (as a browser and the client would) and answers with the
// token response, for tests that need real tokens. Set NODE_EXTRA_CA_CERTS
// to the test CA so that this process trusts its own certificate.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { parseArgs } from 'node:util';

import { exportJWK, generateKeyPair } from 'jose';
import Koa from 'koa';
import mount from 'koa-mount';
import Provider, { interactionPolicy } from 'oidc-provider';

const { values: args } = parseArgs({
  options: {
    cert: { type: 'string' },
    key: { type: 'string' },
    realm: { type: 'string', default: 'zarn' },
    client: { type: 'string', default: 'zarn-vorlix-native' },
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
};

async function signingKey(alg, kid, options) {
  const { privateKey } = await generateKeyPair(alg, { extractable: true, ...options });
  return { ...(await exportJWK(privateKey)), kid, alg, use: 'sig' };
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');

const server = https.createServer({
  cert: readFileSync(args.cert),
  key: readFileSync(args.key),
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const origin = `https://127.0.0.1:${port}`;
const realmPath = `/realms/${args.realm}`;
const issuer = `${origin}${realmPath}`;

const policy = interactionPolicy.base();
policy.get('consent').checks.remove('native_client_prompt');

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: args.client,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      post_logout_redirect_uris: ['http://127.0.0.1/logged-out'],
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
  cookies: { keys: COOKIE_KEYS },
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
    return { azp: token.clientId, acr: '2', ...account };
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
async function signIn() {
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

const app = new Koa();
app.keys = COOKIE_KEYS; // the mounted provider signs its cookies with the outer app's keys
app.use(async (ctx, next) => {
  if (ctx.path.startsWith('/interaction/')) {
    await provider.interactionFinished(
      ctx.req,
      ctx.res,
      { login: { accountId: 'alice' } },
      { mergeWithLastSubmission: false },
    );
    ctx.respond = false;
    return;
  }
  if (ctx.path === '/peer/sign-in') {
    try {
      const { status, body } = await signIn();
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

process.stdout.write(`${JSON.stringify({ port, issuer })}\n`);
