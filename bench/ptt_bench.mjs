// Push-to-talk through the real X11 path in the whole program, beside a bare Qt
// WebEngine program doing the same work: an XInput2 raw-key listener thread that
// hands holdNets/releaseNets to the page with runJavaScript. Prints figures;
// asserts nothing.
//
//   node bench/ptt_bench.mjs <quorix> <bare_webengine> <key_injector> [--display N] [--port P]
//   ROUNDS (default 4) x PRESSES (default 60) presses per program and page load;
//   LOADS (default idle,busy,rest) picks the page loads.
//
// Each program runs on a virtual X server of its own (displays N and N+1 with
// --display, DevTools on ports P and P+1 with --port), both signed in on the
// same fake server with the same page build, three of six nets joined with TX
// armed. key_injector presses F13 for 120 ms every 300 ms through XTest and
// prints when each press left (CLOCK_REALTIME); the page stamps, on the same
// wall clock, when holdNets was entered and when the net's media track turned
// on, and when that track was also carried: the audio context that renders the
// microphone chain running (the first syllable's delay). Rounds alternate the
// programs and the idle, busy and resting pages, so other load on the machine
// falls on both alike. Busy: twenty operators on the net in the roster, the
// speakers changing every 100 ms and a transmission starting or ending every
// 100 ms (a log line each), on both programs at once. Resting: no remote
// operator on any net, REST_PRESSES (default 12) presses REST_PERIOD_MS (default 3000) apart,
// so each press finds the page at rest: its audio context suspended, as the page
// leaves it half a minute after a release (the bench suspends it a second after
// each release, so a round stands for presses a quiet spell apart).
import { execFile } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { KEYCODE, commandLine, freePort, pct, serveBuild, sleep, startProgram, startWorld, startXvfb } from './bench_world.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const run = promisify(execFile);
const { args, option } = commandLine();
const displayBase = option('--display');
const portBase = option('--port');
const [quorix, bare, injector] = args;
if (!quorix || !bare || !injector) {
  console.error('usage: node bench/ptt_bench.mjs <quorix> <bare_webengine> <key_injector> [--display N] [--port P]');
  process.exit(2);
}
const ROUNDS = Math.max(1, Number(process.env.ROUNDS || 4));
const PRESSES = Math.max(1, Number(process.env.PRESSES || 60));
const HOLD_MS = 120;
const PERIOD_MS = 300;
const REST_PRESSES = Math.max(1, Number(process.env.REST_PRESSES || 12));
const REST_PERIOD_MS = Math.max(1000, Number(process.env.REST_PERIOD_MS || 3000));
// LOADS (default idle,busy,rest): the page loads to measure, in this order.
const LOADS = (process.env.LOADS || 'idle,busy,rest').split(',').filter((l) => ['idle', 'busy', 'rest'].includes(l));

// Every press calls holdNets once and every release releaseNets once, in order,
// so the k-th stamp answers the k-th key event; on a loaded machine an answer
// can come after the next key has been sent. Should the counts differ (a press
// lost on the way), each key event takes the first stamp after it and before
// the next one.
function latencies(sent, stamps) {
  if (sent.length === stamps.length) return sent.map((t, k) => stamps[k] - t);
  const out = [];
  let j = 0;
  sent.forEach((t, k) => {
    while (j < stamps.length && stamps[j] < t) j += 1;
    if (j < stamps.length && (k + 1 === sent.length || stamps[j] < sent[k + 1])) out.push(stamps[j++] - t);
  });
  return out;
}

async function round(p, load) {
  const [presses, period] = load === 'rest' ? [REST_PRESSES, REST_PERIOD_MS] : [PRESSES, PERIOD_MS];
  // The first press of a resting round finds the page at rest too.
  if (load === 'rest') await sleep(period);
  await p.ask(() => {
    for (const k of Object.keys(__pttStamps)) __pttStamps[k].length = 0;
    window.__pttRested = 0;
  });
  const { stdout } = await run(injector, [String(KEYCODE), String(presses), String(HOLD_MS), String(period)],
    { env: { ...process.env, DISPLAY: p.display } });
  await sleep(PERIOD_MS);
  // The page's high-resolution clock is monotonic time placed on the wall clock
  // once, at the page's start; Date.now() is the wall clock itself, in whole
  // milliseconds. Its next tick, caught by spinning, gives the offset between them.
  const stamps = await p.ask(() => {
    const offsets = [];
    for (let i = 0; i < 5; i++) {
      const d0 = Date.now();
      let d;
      let t;
      do { t = performance.timeOrigin + performance.now(); d = Date.now(); } while (d === d0);
      offsets.push(d - t);
    }
    offsets.sort((a, b) => a - b);
    const off = offsets[2];
    const out = {};
    for (const k of Object.keys(__pttStamps)) out[k] = __pttStamps[k].map((v) => v + off);
    out.offset = off;
    out.rested = window.__pttRested;
    return out;
  });
  if (process.env.DEBUG_PTT) {
    process.stderr.write(`${p.kind} page clock offset ${stamps.offset.toFixed(3)} ms\n`);
    const t0 = Number(stdout.split('\n')[0].split(' ')[1]) / 1e6;
    const rel = (l) => l.map((v) => (v - t0).toFixed(1)).join(' ');
    process.stderr.write(`sent: ${rel(stdout.split('\n').filter(Boolean).map((l) => Number(l.split(' ')[1]) / 1e6))}\nhold: ${rel(stamps.hold)}\non: ${rel(stamps.on)}\nrelease: ${rel(stamps.release)}\n`);
  }
  const downs = stdout.split('\n').filter((l) => l.startsWith('down ')).map((l) => Number(l.slice(5)) / 1e6);
  const ups = stdout.split('\n').filter((l) => l.startsWith('up ')).map((l) => Number(l.slice(3)) / 1e6);
  const on = latencies(downs, stamps.on);
  return {
    hold: latencies(downs, stamps.hold),
    on,
    live: latencies(downs, stamps.live),
    release: latencies(ups, stamps.release),
    missed: downs.length - on.length,
    rested: stamps.rested,
    load,
  };
}

const x = [];
const programs = [];
const server = await startWorld();
const site = await serveBuild(path.resolve(HERE, '../build/pages'));
try {
  for (let i = 0; i < 2; i++) x.push(await startXvfb(displayBase === undefined ? undefined : Number(displayBase) + i));
  const ports = portBase === undefined ? [await freePort(), await freePort()] : [Number(portBase), Number(portBase) + 1];
  const q = await startProgram('quorix', { bin: quorix, display: x[0].display, port: ports[0], server, pages: site });
  const b = await startProgram('bare', { bin: bare, display: x[1].display, port: ports[1], server, pages: site });
  programs.push(q, b);
  await q.signIn({ stamps: true });
  await b.signIn({ stamps: true });
  await sleep(2000);

  const figures = Object.fromEntries(['quorix', 'bare'].map((k) => [k, Object.fromEntries(LOADS.map((l) => [l, []]))]));
  for (let r = 0; r < ROUNDS; r++) {
    for (const load of r % 2 ? LOADS.slice().reverse() : LOADS) {
      await Promise.all([q, b].map((p) => (load === 'rest' ? p.alone() : p.busy(load === 'busy'))));
      await sleep(1000);
      const order = (r + LOADS.indexOf(load)) % 2 ? [b, q] : [q, b];
      for (const p of order) figures[p.kind][load].push(await round(p, load));
    }
    process.stderr.write(`round ${r + 1}/${ROUNDS} done\n`);
  }
  await Promise.all([q.busy(false), b.busy(false)]);

  const merge = (list, key) => list.flatMap((r) => r[key]);
  console.log(`\npush-to-talk through X11, ${ROUNDS} rounds x ${PRESSES} presses (${HOLD_MS} ms every ${PERIOD_MS} ms) per program and load`
    + ` (rest: ${REST_PRESSES} presses ${REST_PERIOD_MS} ms apart)`);
  console.log(`${'page / figure (ms)'.padEnd(38)} ${'quorix p50'.padStart(10)} ${'p99'.padStart(7)} ${'bare p50'.padStart(9)} ${'p99'.padStart(7)} ${'ratio p50'.padStart(9)} ${'p99'.padStart(6)}`);
  const rows = [['hold', 'key -> holdNets entered'], ['on', 'key -> media track enabled'],
    ['live', 'key -> track on, context running'], ['release', 'key up -> releaseNets entered']];
  for (const load of LOADS) {
    for (const [key, label] of rows) {
      const a = merge(figures.quorix[load], key);
      const c = merge(figures.bare[load], key);
      const [a50, a99, c50, c99] = [pct(a, 50), pct(a, 99), pct(c, 50), pct(c, 99)];
      console.log(`${`${load}: ${label}`.padEnd(38)} ${a50.toFixed(2).padStart(10)} ${a99.toFixed(2).padStart(7)} ${c50.toFixed(2).padStart(9)} ${c99.toFixed(2).padStart(7)} ${(a50 / c50).toFixed(2).padStart(9)} ${(a99 / c99).toFixed(2).padStart(6)}`);
    }
    const missed = (k) => figures[k][load].reduce((s, r) => s + r.missed, 0);
    const n = (k) => merge(figures[k][load], 'on').length;
    console.log(`${`${load}: presses measured (missed)`.padEnd(38)} ${`${n('quorix')} (${missed('quorix')})`.padStart(18)} ${`${n('bare')} (${missed('bare')})`.padStart(17)}`);
    const rested = (k) => figures[k][load].reduce((s, r) => s + r.rested, 0);
    console.log(`${`${load}: presses that found it suspended`.padEnd(38)} ${String(rested('quorix')).padStart(18)} ${String(rested('bare')).padStart(17)}`);
  }
  console.log('goal (busy, ratio to bare): key -> holdNets p50 <= 1.3x, p99 <= 1.5x');
  console.log(`load average at the end: ${os.loadavg().map((v) => v.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`);
} finally {
  for (const p of programs) await p.stop();
  for (const d of x) await d.close();
  await site.close();
  await server.close();
}
