// What one speaker change costs the comms page and each side window in the
// whole program, with the overlay and roster shown, at growing sizes (nets ×
// operators on the shown net: 10 × 50, 100 × 500, 500 × 2000; the operators in
// the shown net's room and in the server's presence, a few on every other net).
// Prints figures; asserts nothing.
//
//   node bench/state_feed_bench.mjs <quorix> [<quorix> ...] [--display N] [--port P]
//   CHANGES (default 16): speaker changes per size; SIZES (default all): e.g. "10x50,500x2000"
//
// Each program given is measured in turn (say, one built from main and one from
// a branch), each size in a fresh program signed in against the fake server.
// A speaker change on the shown net (one operator starts or stops speaking)
// every 1200 ms. Busy is each window's main-thread task time (DevTools'
// TaskDuration); per change it is the median busy of the 600 ms after a change
// less the median of the 600 ms after those (as many 200 ms state ticks in each).
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import {
  commandLine, freePort, median, serveBuild, sleep, startBenchServer, startProgram, startXvfb,
} from './bench_world.mjs';

const require = createRequire(import.meta.url);
const { SCALE_SIZES, scaleWorld } = require('./scale_fixtures.js');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const { args, option } = commandLine();
const displayBase = option('--display');
const portBase = option('--port');
if (!args.length) {
  console.error('usage: node bench/state_feed_bench.mjs <quorix> [<quorix> ...] [--display N] [--port P]');
  process.exit(2);
}
const CHANGES = Math.max(2, Number(process.env.CHANGES || 16));
const PERIOD_MS = 1200;
const HALF_MS = PERIOD_MS / 2;
const SIZES = process.env.SIZES
  ? process.env.SIZES.split(',').map((s) => { const [nets, operators] = s.split('x').map(Number); return { nets, operators }; })
  : SCALE_SIZES;
const WINDOWS = ['index.html', 'overlay.html', 'roster.html', 'cam.html'];

async function startScaleWorld(size) {
  const w = scaleWorld(size);
  const { server } = await startBenchServer({ channels: w.channels, presence: w.presence });
  return { server, w };
}

// Main-thread task time so far, in ms, of each window's page by name.
async function taskTimes(sessions) {
  const out = {};
  await Promise.all(Object.entries(sessions).map(async ([page, cdp]) => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    out[page] = 1000 * metrics.find((m) => m.name === 'TaskDuration').value;
  }));
  return out;
}

async function measureSize(bin, size, display, port, site) {
  const { server, w } = await startScaleWorld(size);
  const q = await startProgram('quorix', { bin, display, port, server, pages: site, key: false });
  try {
    await q.signIn();
    // The shown net's room holds every operator of the world.
    await q.ask((names) => {
      for (const id of names) __fakeLivekit.addParticipant('alpha', id, id);
    }, w.operators);
    await q.ask(() => new Promise((r) => setTimeout(r, 6000)));
    const sessions = {};
    for (const t of q.browser.targets()) {
      const page = t.type() === 'page' ? path.basename(new URL(t.url()).pathname) : '';
      if (!WINDOWS.includes(page) || sessions[page]) continue;
      sessions[page] = await t.createCDPSession();
      await sessions[page].send('Performance.enable');
    }
    const speaker = w.operators[Math.floor(w.operators.length / 2)];
    const after = Object.fromEntries(WINDOWS.map((p) => [p, []]));
    const later = Object.fromEntries(WINDOWS.map((p) => [p, []]));
    for (let i = 0; i < CHANGES; i++) {
      const t0 = await taskTimes(sessions);
      const start = Date.now();
      await q.ask(([who, on]) => __fakeLivekit.setActiveSpeakers('alpha', on ? [who] : []), [speaker, i % 2 === 0]);
      await sleep(HALF_MS - (Date.now() - start));
      const t1 = await taskTimes(sessions);
      await sleep(HALF_MS);
      const t2 = await taskTimes(sessions);
      for (const p of Object.keys(sessions)) {
        after[p].push(t1[p] - t0[p]);
        later[p].push(t2[p] - t1[p]);
      }
    }
    const out = {};
    for (const p of WINDOWS) out[p] = sessions[p] ? median(after[p]) - median(later[p]) : NaN;
    const stateBytes = await q.ask(() => JSON.stringify(window.QUORIX_APP.overlayState()).length);
    return { per: out, stateBytes, feed: await q.ask(() => typeof window.QUORIX_APP.overlayFeed === 'function') };
  } finally {
    await q.stop();
    await server.close();
  }
}

const site = await serveBuild(path.resolve(HERE, '../build/pages'));
const x = await startXvfb(displayBase === undefined ? undefined : Number(displayBase));
try {
  for (const bin of args) {
    const rows = [];
    for (const size of SIZES) {
      const port = portBase === undefined ? await freePort() : Number(portBase);
      const r = await measureSize(bin, size, x.display, port, site);
      rows.push({ size, ...r });
      process.stderr.write(`${bin} ${size.nets}x${size.operators}: ${JSON.stringify(r.per)}\n`);
    }
    console.log(`\n${bin}${rows[0] && rows[0].feed ? ' (deltas)' : ' (whole state)'}: busy per speaker change, ms of main thread (median of ${CHANGES})`);
    console.log(`${'nets x operators'.padEnd(18)} ${'state KB'.padStart(9)} ${WINDOWS.map((p) => p.padStart(13)).join(' ')}`);
    for (const r of rows) {
      console.log(`${`${r.size.nets} x ${r.size.operators}`.padEnd(18)} ${(r.stateBytes / 1024).toFixed(0).padStart(9)} `
        + WINDOWS.map((p) => r.per[p].toFixed(1).padStart(13)).join(' '));
    }
    const a = rows.find((r) => r.size.nets === 100 && r.size.operators === 500);
    const b = rows.find((r) => r.size.nets === 500 && r.size.operators === 2000);
    if (a && b) {
      // The world grows 4x in operators (5x in nets) from one to the other.
      const exp = (p) => Math.log(Math.max(b.per[p], 0.05) / Math.max(a.per[p], 0.05)) / Math.log(4);
      console.log(`${'exponent 500->2000'.padEnd(18)} ${''.padStart(9)} ${WINDOWS.map((p) => exp(p).toFixed(2).padStart(13)).join(' ')}`);
    }
  }
  console.log('goals at 500 x 2000: <= 20 ms in the comms page, <= 10 ms in each side window; exponent <= 1.0');
} finally {
  await x.close();
  await site.close();
}
