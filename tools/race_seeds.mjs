// Runs the page race test over many seeds and prints every seed that failed.
//   node tools/race_seeds.mjs [--from N] [--count N] [--batch N] [--jobs N] [--steps N]
// Builds the pages first. Each batch of seeds is one node test run (one Chromium);
// --jobs batches run at once. Exits 1 when any seed failed.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const from = opt('from', 1);
const count = opt('count', 200);
const batch = opt('batch', 10);
const jobs = opt('jobs', 2);
const steps = opt('steps', 40);

function run(cmd, argv, env) {
  return new Promise((resolve) => {
    const child = spawn(cmd, argv, { cwd: root, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('close', (code) => resolve({ code, out }));
  });
}

const built = await run('node', ['tools/build_pages.mjs', 'build/pages'], {});
if (built.code !== 0) {
  process.stderr.write(built.out);
  process.exit(2);
}

const batches = [];
for (let s = from; s < from + count; s += batch) {
  batches.push(Array.from({ length: Math.min(batch, from + count - s) }, (_, i) => s + i));
}
const failed = [];
let done = 0;
async function worker() {
  for (;;) {
    const seeds = batches.shift();
    if (!seeds) return;
    const r = await run('node', ['--test', '--test-reporter=spec', 'tests/pages/race.test.js'],
      { RACE_SEEDS: seeds.join(','), RACE_STEPS: String(steps) });
    for (const m of r.out.matchAll(/AssertionError[^:]*: (seed (\d+), step \d+: [^\n]*)\n\s*steps: ([^\n]*)/g)) {
      if (!failed.some((f) => f.seed === Number(m[2]))) failed.push({ seed: Number(m[2]), why: m[1], steps: m[3] });
    }
    if (r.code !== 0 && !failed.some((f) => seeds.includes(f.seed))) {
      failed.push({ seed: seeds[0], why: `batch ${seeds[0]}-${seeds[seeds.length - 1]} failed without a seed report`, steps: r.out.slice(-2000) });
    }
    done += seeds.length;
    process.stdout.write(`${done}/${count} seeds run, ${failed.length} failed\n`);
  }
}
await Promise.all(Array.from({ length: jobs }, worker));
for (const f of failed.sort((a, b) => a.seed - b.seed)) {
  process.stdout.write(`FAILED ${f.why}\n  steps: ${f.steps}\n`);
}
process.stdout.write(failed.length ? `${failed.length} of ${count} seeds failed\n` : `all ${count} seeds passed\n`);
process.exit(failed.length ? 1 : 0);
