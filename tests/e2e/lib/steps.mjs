// Runs a walk as named steps: each is timed, leaves a screenshot of the
// window as it ended (NN-name.png, or NN-name-FAILED.png) in the artifacts
// folder, and the first failure ends the walk with its step named.
//
//   const walk = new Walk({ artifacts, session: () => s })
//   await walk.step('sign-in screen', async () => { ... })
//   await walk.shot('password dialog')   an extra screenshot within a step
//   walk.summary()    one line per step with its milliseconds
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { elapsed } from './wait.mjs';

export class Walk {
  constructor({ artifacts, session }) {
    this.artifacts = artifacts;
    this.session = session;
    this.steps = [];
    this.clock = elapsed();
    mkdirSync(artifacts, { recursive: true });
  }

  #file(name, failed) {
    const n = String(this.steps.length).padStart(2, '0');
    const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
    return join(this.artifacts, `${n}-${slug}${failed ? '-FAILED' : ''}.png`);
  }

  async step(name, fn, { screenshot = true } = {}) {
    const t = elapsed();
    process.stdout.write(`[e2e] ${name} …\n`);
    try {
      const result = await fn();
      const s = this.session();
      if (screenshot && s) await s.screenshot(this.#file(name, false));
      this.steps.push({ name, ms: t(), ok: true });
      process.stdout.write(`[e2e] ${name}: ok (${t()} ms)\n`);
      return result;
    } catch (e) {
      const s = this.session();
      if (s) await s.screenshot(this.#file(name, true)).catch(() => {});
      this.steps.push({ name, ms: t(), ok: false });
      e.message = `step "${name}" failed: ${e.message}`;
      throw e;
    }
  }

  async shot(label) {
    const s = this.session();
    const n = String(this.steps.length).padStart(2, '0');
    const slug = label.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
    if (s) await s.screenshot(join(this.artifacts, `${n}-${slug}.png`));
  }

  summary() {
    const lines = this.steps.map((s) => `  ${s.ok ? 'ok  ' : 'FAIL'} ${String(s.ms).padStart(7)} ms  ${s.name}`);
    lines.push(`  total ${this.clock()} ms`);
    return lines.join('\n');
  }
}
