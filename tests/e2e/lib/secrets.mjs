// The secret scan over what a run leaves behind: every file given (logs, the
// unpacked diagnostics archive) is searched for each known secret value of
// the run, and for the shapes no log may hold whatever their value (a JSON
// web token: access, ID token and DPoP proof alike; a PEM private key; a
// private JWK member).
//
//   const findings = scanFiles(files, [{ name: 'archive password', value }])
//   findings: [{ file, name, at }] — empty when clean
//   tokenValues(records)  the secret values in the provider's request record
//                         (codes, verifiers, refresh and ID tokens, proofs)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

const SHAPES = [
  { name: 'a JSON web token', re: /eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{16,}/ },
  { name: 'a PEM private key', re: /-----BEGIN [A-Z ]*PRIVATE KEY-----/ },
  { name: 'a private JWK member', re: /"d"\s*:\s*"[A-Za-z0-9_-]{20,}"/ },
];

export function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(path));
    else out.push(path);
  }
  return out;
}

// Values shorter than this would match by chance.
const MIN_SECRET = 8;

export function scanFiles(files, secrets) {
  const findings = [];
  const known = secrets.filter((s) => typeof s.value === 'string' && s.value.length >= MIN_SECRET);
  for (const file of files) {
    const bytes = readFileSync(file);
    const text = bytes.toString('latin1');
    for (const s of known) {
      // Also as it appears percent- or JSON-escaped.
      for (const form of new Set([s.value, encodeURIComponent(s.value), JSON.stringify(s.value).slice(1, -1)])) {
        const at = text.indexOf(form);
        if (at >= 0) findings.push({ file, name: s.name, at });
      }
    }
    for (const shape of SHAPES) {
      const m = shape.re.exec(text);
      if (m) findings.push({ file, name: shape.name, at: m.index });
    }
  }
  return findings;
}

// The provider's record of token, logout and revoke requests: {path, body,
// authorization, dpop}.
export function tokenValues(records) {
  const out = [];
  const fields = {
    code: 'authorization code', code_verifier: 'PKCE verifier', refresh_token: 'refresh token',
    id_token_hint: 'ID token', client_assertion: 'client assertion',
  };
  for (const r of records) {
    const form = new URLSearchParams(r.body || '');
    for (const [key, name] of Object.entries(fields)) {
      const v = form.get(key);
      if (v) out.push({ name, value: v });
    }
    // A revocation names the token it ends; a refresh token unless it says otherwise.
    if (form.get('token')) {
      const access = form.get('token_type_hint') === 'access_token';
      out.push({ name: access ? 'access token' : 'refresh token', value: form.get('token') });
    }
    if (r.dpop) out.push({ name: 'DPoP proof', value: r.dpop });
    if (r.authorization) out.push({ name: 'authorization header', value: r.authorization.replace(/^\S+\s+/, '') });
  }
  return out;
}
