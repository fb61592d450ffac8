// What a push-to-talk press and release cost the comms page at 6, 60 and 300
// nets: the page's own work for the hold call and for the frame that paints it,
// beside a whole-rail rebuild at the same size. Prints figures; asserts nothing.
//
//   node tools/build_pages.mjs build/pages && node bench/rail_bench.js [presses]
//
// Runs in Debian's Chromium against the fake server and the fake media library
// the page tests use; three nets are joined with TX armed, and the hold keys one.
'use strict';

const { startHarness } = require('../tests/pages/support/browser');
const { FakeQuorixServer } = require('../tests/pages/support/fake_server');
const { netsWorld, openNets, row } = require('../tests/pages/support/nets_session');

const PRESSES = Number(process.argv[2] || 200);
const SIZES = [6, 60, 300];

// `count` nets: every fifth a primary, the others its subnets.
function channels(count) {
  const out = [];
  let parent = null;
  for (let i = 0; i < count; i += 1) {
    const id = `n${i}`;
    if (i % 5 === 0) parent = id;
    out.push(row(id, `NET ${i}`, { sort_order: i, parent_id: i % 5 === 0 ? null : parent }));
  }
  return out;
}

const pct = (list, p) => {
  const s = list.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

async function measure(h, server, count) {
  netsWorld(server, { channels: channels(count) });
  const page = await openNets(h, server);
  await page.evaluate(async () => {
    await requestMic();
    for (const id of ['n0', 'n1', 'n5']) await toggleTx(id);
  });
  return page.evaluate(async (presses) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    // The frame's paint jobs, timed as they run.
    let painted = 0;
    const run = runPaintJobs;
    window.runPaintJobs = () => {
      const t0 = performance.now();
      run();
      painted += performance.now() - t0;
    };
    const calls = [];
    const paints = [];
    for (let i = 0; i < presses; i += 1) {
      const down = i % 2 === 0;
      await frame();
      painted = 0;
      const t0 = performance.now();
      const pending = down ? window.QUORIX_APP.holdNets(['n0']) : window.QUORIX_APP.releaseNets(['n0']);
      calls.push(performance.now() - t0);
      await pending;
      // The paint was asked for with rAF; it has run once this frame callback runs.
      await frame();
      paints.push(painted);
    }
    const rebuilds = [];
    for (let i = 0; i < 20; i += 1) {
      for (const r of railRows.values()) r.slots.clear();
      railRows.clear();
      const t0 = performance.now();
      renderChannels();
      rebuilds.push(performance.now() - t0);
      await frame();
    }
    return { calls, paints, rebuilds };
  }, PRESSES).finally(() => page.closeAll());
}

(async () => {
  const h = await startHarness();
  const server = new FakeQuorixServer();
  await server.start();
  try {
    console.log(`${'nets'.padStart(5)} ${'hold call p50/p99 ms'.padStart(22)} ${'frame paint p50/p99 ms'.padStart(24)} ${'whole rail p50 ms'.padStart(18)}`);
    for (const n of SIZES) {
      const r = await measure(h, server, n);
      const two = (list) => `${pct(list, 50).toFixed(3)} / ${pct(list, 99).toFixed(3)}`;
      console.log(`${String(n).padStart(5)} ${two(r.calls).padStart(22)} ${two(r.paints).padStart(24)} ${pct(r.rebuilds, 50).toFixed(3).padStart(18)}`);
    }
  } finally {
    await server.close();
    await h.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
