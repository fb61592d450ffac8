// The signed-in comms page at rest, in the whole program beside the bare Qt
// WebEngine program with the same windows (comms page, overlay and roster shown),
// the same 200 ms state timer and the same 1 s check-in over a web channel.
// Prints figures; asserts nothing.
//
//   node bench/rest_bench.mjs <quorix> <bare_webengine> [--display N] [--port P] [--trace]
//   ROUNDS (default 3), IDLE_SECONDS (default 60)
//
// Each round starts both programs with fresh profiles, each on a virtual X
// server of its own, signs both in against one fake server with the fake media
// library (three nets joined, TX armed, the stand-in microphone silenced), lets
// go of DevTools, waits 10 s and then takes, for both at once, the PSS of the
// process tree and its CPU time over the idle window. The table gives each
// program's median over the rounds and the median of the per-round ratios.
// --trace then records a Chromium performance trace of the program at rest and
// prints what its renderer main thread spent its time on.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  TICK, commandLine, cpuTicks, freePort, median, pssKiB, serveBuild, sleep, stackingOfLog, startProgram, startWorld, startXvfb, watchStacking,
} from './bench_world.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const { args, option } = commandLine();
const displayBase = option('--display');
const portBase = option('--port');
const trace = option('--trace', false);
const [quorix, bare] = args;
if (!quorix || !bare) {
  console.error('usage: node bench/rest_bench.mjs <quorix> <bare_webengine> [--display N] [--port P] [--trace]');
  process.exit(2);
}
const ROUNDS = Math.max(1, Number(process.env.ROUNDS || 3));
const IDLE = Number(process.env.IDLE_SECONDS || 60);
async function ports() {
  return portBase === undefined ? [await freePort(), await freePort()] : [Number(portBase), Number(portBase) + 1];
}

// Where the renderer main thread of the comms page spent `seconds` at rest.
async function traceAtRest(p, seconds) {
  const page = p.page;
  const file = path.join(os.tmpdir(), `quorix-rest-trace-${process.pid}.json`);
  await page.tracing.start({
    path: file,
    categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink', 'cc', 'toplevel', 'gpu'],
  });
  await sleep(seconds * 1000);
  await page.tracing.stop();
  const events = JSON.parse(fs.readFileSync(file, 'utf8')).traceEvents;
  fs.rmSync(file, { force: true });
  const threads = new Map();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
  }
  const byName = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || typeof e.dur !== 'number') continue;
    const thread = threads.get(`${e.pid}:${e.tid}`) || '?';
    const key = `${thread} | ${e.name}${e.args && e.args.data && e.args.data.functionName ? ` ${e.args.data.functionName}` : ''}`;
    const v = byName.get(key) || { n: 0, ms: 0 };
    v.n += 1;
    v.ms += e.dur / 1000;
    byName.set(key, v);
  }
  const top = [...byName.entries()].sort((a, b) => b[1].ms - a[1].ms).slice(0, 30);
  console.log(`\nat rest, ${seconds} s trace of ${p.kind}: thread | event, count, total ms (top 30 by time; nested events overlap)`);
  for (const [k, v] of top) console.log(`${k.slice(0, 90).padEnd(90)} ${String(v.n).padStart(6)} ${v.ms.toFixed(1).padStart(9)}`);
  const timers = events.filter((e) => e.name === 'TimerInstall' && e.args && e.args.data);
  if (timers.length) {
    console.log('timers installed during the trace (timeout ms, single shot):');
    const seen = new Map();
    for (const t of timers) {
      const k = `${t.args.data.timeout} ${t.args.data.singleShot}`;
      seen.set(k, (seen.get(k) || 0) + 1);
    }
    for (const [k, n] of seen) console.log(`  ${k}: ${n}`);
  }
}

const server = await startWorld();
const site = await serveBuild(path.resolve(HERE, '../build/pages'));
const x = [];
try {
  for (let i = 0; i < 2; i++) x.push(await startXvfb(displayBase === undefined ? undefined : Number(displayBase) + i));
  const rows = [];
  for (let r = 0; r < ROUNDS; r++) {
    const [pq, pb] = await ports();
    // The two programs swap X servers every round.
    const [dq, db] = r % 2 ? [x[1], x[0]] : [x[0], x[1]];
    const q = await startProgram('quorix', { bin: quorix, display: dq.display, port: pq, server, pages: site, key: false });
    const b = await startProgram('bare', { bin: bare, display: db.display, port: pb, server, pages: site, key: false });
    try {
      await Promise.all([q.signIn(), b.signIn()]);
      q.disconnect();
      b.disconnect();
      await sleep(10000);
      const pss = [pssKiB(q.pid), pssKiB(b.pid)];
      const c0 = [cpuTicks(q.pid), cpuTicks(b.pid)];
      const stackEvents = watchStacking(dq.display, IDLE);
      await sleep(IDLE * 1000);
      const cpu = [(cpuTicks(q.pid) - c0[0]) / TICK, (cpuTicks(b.pid) - c0[1]) / TICK];
      const row = { pss, cpu, stackEvents: await stackEvents };
      rows.push(row);
      process.stderr.write(`round ${r + 1}/${ROUNDS}: CPU ${cpu[0].toFixed(2)} s / ${cpu[1].toFixed(2)} s, PSS ${(pss[0] / 1024).toFixed(0)} / ${(pss[1] / 1024).toFixed(0)} MiB\n`);
      if (trace && r === ROUNDS - 1) {
        await q.connect();
        await traceAtRest(q, 10);
        await b.connect();
        await traceAtRest(b, 10);
      }
    } finally {
      await q.stop();
      await b.stop();
      if (rows.length) rows[rows.length - 1].stacking = stackingOfLog(q.log);
    }
  }
  const line = (label, i, scale, unit, digits) => {
    const a = median(rows.map((r) => r[i][0])) / scale;
    const c = median(rows.map((r) => r[i][1])) / scale;
    const ratio = median(rows.map((r) => r[i][0] / r[i][1]));
    console.log(`${label.padEnd(40)} ${a.toFixed(digits).padStart(9)} ${c.toFixed(digits).padStart(9)} ${unit.padEnd(4)} ${ratio.toFixed(2).padStart(6)}`);
  };
  console.log(`\nsigned in, 3 of 6 nets joined with TX armed, overlay and roster shown, at rest (${ROUNDS} rounds, medians)`);
  console.log(`${'figure'.padEnd(40)} ${'quorix'.padStart(9)} ${'bare'.padStart(9)} ${''.padEnd(4)} ${'ratio'.padStart(6)}`);
  line('PSS of the process tree', 'pss', 1024, 'MiB', 1);
  line(`CPU over ${IDLE} s at rest`, 'cpu', 1, 's', 2);
  console.log('goal (ratio to bare): CPU <= 1.5x, PSS <= 1.1x');
  // The side windows' stacking wakes only for these events; at rest there should be none.
  console.log(`stacking events on the program's display over each ${IDLE} s at rest: ${rows.map((r) => r.stackEvents).join(', ')}`);
  console.log(`side-window stacking over each whole run (start-up and sign-in included): ${rows.map((r) => (r.stacking
    ? `${r.stacking.raises} raises, ${r.stacking.checks} checks, ${r.stacking.events} events` : 'not in the log')).join('; ')}`);
  console.log(`load average at the end: ${os.loadavg().map((v) => v.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`);
} finally {
  for (const d of x) await d.close();
  await site.close();
  await server.close();
}
