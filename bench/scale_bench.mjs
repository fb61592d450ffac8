// What the comms page costs as the world grows: 10 × 50, 100 × 500 and
// 500 × 2000 (nets × operators on the shown net, bench/scale_fixtures.js), in
// Debian's Chromium and, given the program, in the program with its overlay and
// roster windows shown. Prints figures; asserts nothing.
//
//   node tools/build_pages.mjs build/pages && node bench/scale_bench.mjs [--pages DIR] [--program build/quorix] [--no-chromium] [--sizes 0,1,2]
//   REPEAT (default 5): events of one kind measured per figure (median taken)
//   REST_SECONDS (default 10): the window each at-rest figure is averaged over
//
// Busy is the renderer main thread's time (DevTools' TaskDuration) from the
// event to the second frame after it; "lands" and "first draw" add the wall
// time over the same span. --pages measures another page build (a copy of an
// older tree's, say) against the same worlds. The exponent column is the growth
// from 100 × 500 to 500 × 2000 against the size that drives the figure (nets,
// operators, lines or requests); 1.0 is linear.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { boundRequestLog, commandLine, freePort, median, sleep, startProgram, startXvfb, serveBuild } from './bench_world.mjs';

const require = createRequire(import.meta.url);
const { SCALE_SIZES, BURSTS, scaleWorld, chatPayloads, accessRequests } = require('./scale_fixtures.js');
const { startHarness } = require('../tests/pages/support/browser.js');
const { FakeQuorixServer } = require('../tests/pages/support/fake_server.js');
const { netsWorld, installFakeMic } = require('../tests/pages/support/nets_session.js');
const { openComms } = require('../tests/pages/support/comms_session.js');

const HERE = path.dirname(fileURLToPath(import.meta.url));
const { option } = commandLine();
const pagesDir = path.resolve(option('--pages') || path.join(HERE, '../build/pages'));
const program = option('--program');
const skipChromium = option('--no-chromium', false);
const sizeIdx = (option('--sizes') || '0,1,2').split(',').map(Number);
const REPEAT = Math.max(1, Number(process.env.REPEAT || 5));
const REST = Number(process.env.REST_SECONDS || 10);
const CHAT_BURSTS = BURSTS.concat([2000]);
// Puppeteer's own limit on one call is 180 s.
const CALL_LIMIT_MS = 90000;

// In the page: frames to wait out, and the page's own counters.
function pageKit() {
  window.__frames = async (n = 2) => {
    for (let i = 0; i < n; i += 1) await new Promise((r) => requestAnimationFrame(() => r()));
  };
}

// Main-thread time and wall time of `fn` run in the page, to the second frame
// after it (the frame that paints it and the one after).
const note = (text) => { if (process.env.BENCH_VERBOSE) process.stderr.write(`  ${text}\n`); };

async function measure(page, fn, arg) {
  note(String(fn).slice(0, 60).replace(/\s+/g, ' '));
  const m0 = (await page.metrics()).TaskDuration;
  const wall = await page.evaluate(async (src, a) => {
    const t0 = performance.now();
    // eslint-disable-next-line no-new-func
    await (new Function(`return (${src})`)())(a);
    await window.__frames(2);
    return performance.now() - t0;
  }, fn.toString(), arg);
  const m1 = (await page.metrics()).TaskDuration;
  return { busy: (m1 - m0) * 1000, wall };
}

async function restRate(page, seconds) {
  const m0 = (await page.metrics()).TaskDuration;
  await sleep(seconds * 1000);
  const m1 = (await page.metrics()).TaskDuration;
  return ((m1 - m0) * 1000) / seconds;
}

// Every figure at one size, on a page signed in as COMMAND with ALPHA NET
// joined and shown; `ctl` reaches the fake server's net list and presence.
async function figures(page, ctl, world) {
  const out = {};
  await page.evaluate(pageKit);
  await page.evaluate(async () => {
    if (!rooms.has('alpha')) selectChannel('alpha');
    for (let i = 0; i < 200 && !rooms.has('alpha'); i += 1) await new Promise((r) => setTimeout(r, 50));
    await refreshPresence();
  });
  // The operators arrive in one go: the roster of everyone lands.
  const land = await measure(page, (ops) => {
    for (const id of ops) __fakeLivekit.addParticipant('alpha', id, id);
  }, world.operators);
  out.rosterLands = land.wall;
  out.rosterLandsBusy = land.busy;
  out.rosterDom = await page.evaluate(() => document.getElementById('roster').getElementsByTagName('*').length);

  // The first draw of the rail and the roster, as sign-in does it, from nothing.
  const draws = [];
  const drawsWall = [];
  for (let i = 0; i < Math.min(REPEAT, 3); i += 1) {
    await page.evaluate(() => {
      for (const n of Array.from(document.getElementById('channels').children)) n.remove();
      railRows.clear();
      railAdders.clear();
      railTitle = null;
      document.getElementById('roster').replaceChildren();
      invalidateRosterDrawing();
    });
    await page.evaluate(() => window.__frames(2));
    const r = await measure(page, () => {
      renderChannels();
      renderRoster();
      updateTxLabel();
    });
    draws.push(r.busy);
    drawsWall.push(r.wall);
  }
  out.netListDraw = median(draws);
  out.netListDrawWall = median(drawsWall);
  out.pageDom = await page.evaluate(() => document.getElementsByTagName('*').length);

  const joins = [];
  for (let i = 0; i < REPEAT; i += 1) {
    joins.push((await measure(page, (id) => { __fakeLivekit.addParticipant('alpha', id, id); }, `JOINER${i}`)).busy);
  }
  out.join = median(joins);
  const leaves = [];
  for (let i = 0; i < REPEAT; i += 1) {
    leaves.push((await measure(page, (id) => { __fakeLivekit.removeParticipant('alpha', id); }, `JOINER${i}`)).busy);
  }
  out.leave = median(leaves);

  // LISTEN on a net not yet monitored, then off again (not measured).
  const targets = world.channels.filter((c) => c.type !== 'command' && !['alpha', 'bravo', 'ops', 'command'].includes(c.id))
    .slice(0, REPEAT).map((c) => c.id);
  const listens = [];
  for (const id of targets) {
    listens.push((await measure(page, (n) => toggleListen(n), id)).busy);
    await page.evaluate((n) => toggleListen(n), id);
    await page.evaluate(() => window.__frames(2));
  }
  out.listen = median(listens);

  // A rename the structure poll finds.
  const renames = [];
  const bravo = ctl.nets.channels.find((c) => c.id === 'bravo');
  for (let i = 0; i < REPEAT; i += 1) {
    bravo.name = `BRAVO NET ${i}`;
    renames.push((await measure(page, () => pollStructure())).busy);
  }
  out.rename = median(renames);
  // The same poll with nothing changed: what every tick costs (the answer of
  // every net fetched and read), which a rename pays as well.
  const polls = [];
  for (let i = 0; i < REPEAT; i += 1) polls.push((await measure(page, () => pollStructure())).busy);
  out.pollNoChange = median(polls);

  // The ATC board: opened, then one operator appears on one net.
  // One operator appears on one net, REPEAT times on spread-out nets.
  const presenceChanges = async (stride, offset, who) => {
    const busy = [];
    for (let i = 0; i < REPEAT; i += 1) {
      const id = world.channels[(i * stride + offset) % world.channels.length].id;
      const nets = { ...ctl.live.presence.nets };
      nets[id] = (nets[id] || []).concat([`${who}${i}`]).sort();
      ctl.live.presence = { ...ctl.live.presence, nets };
      busy.push((await measure(page, () => refreshPresence())).busy);
    }
    return median(busy);
  };
  out.atcOpen = (await measure(page, () => openAtc())).busy;
  out.atcChange = await presenceChanges(7, 3, 'MOVER');
  // The same change with the board closed: what the board adds.
  await page.evaluate(() => closeAtc());
  out.presenceChange = await presenceChanges(11, 5, 'WALKER');

  // At rest: nobody talking, then one operator talking on the shown net.
  await page.evaluate(() => window.__frames(2));
  await sleep(2000);
  out.restQuiet = await restRate(page, REST);
  await page.evaluate((id) => __fakeLivekit.setActiveSpeakers('alpha', [id]), world.operators[0]);
  await sleep(1000);
  out.restTalker = await restRate(page, REST);
  await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', []));
  out.speakerChange = median(await (async () => {
    const list = [];
    for (let i = 0; i < REPEAT; i += 1) {
      list.push((await measure(page, (id) => __fakeLivekit.setActiveSpeakers('alpha', [id]), world.operators[i % world.operators.length])).busy);
    }
    await page.evaluate(() => __fakeLivekit.setActiveSpeakers('alpha', []));
    return list;
  })());

  // Chat lines arriving together on the shown net.
  // A burst whose cost, projected from the one before it, would outlast the
  // DevTools call is not run: its figure is printed as "> projection".
  let perLine = 0;
  for (const n of CHAT_BURSTS) {
    if (perLine * n > CALL_LIMIT_MS) {
      out[`chat${n}`] = { over: perLine * n };
      continue;
    }
    const lines = chatPayloads(n, n, Math.min(50, world.operators.length));
    const r = await measure(page, (list) => {
      for (const [who, text] of list) __fakeLivekit.sendData('alpha', who, text, 'netchat');
    }, lines);
    out[`chat${n}`] = r.busy;
    perLine = r.wall / n;
  }
  out.chatDom = await page.evaluate(() => document.getElementById('netChatMsgs').childElementCount);

  // Access requests arriving in one poll.
  await page.evaluate(async () => {
    clearToasts();
    await refreshPendingRequests();
  });
  let next = 1;
  for (const n of BURSTS) {
    ctl.live.pending.push(...accessRequests(n, next));
    next += n;
    const r = await measure(page, () => refreshPendingRequests());
    out[`access${n}`] = r.busy;
    out[`toasts${n}`] = await page.evaluate(() => document.querySelectorAll('#toasts .toast').length);
    await page.evaluate(() => clearToasts());
  }
  return out;
}

// A fake server holding `world`, with ALPHA (COMMAND) and BRAVO as accounts.
function serve(server, world) {
  const { nets, live } = netsWorld(server, { channels: world.channels });
  live.presence = JSON.parse(JSON.stringify(world.presence));
  return { nets, live };
}

async function inChromium(server, size) {
  const world = scaleWorld(size);
  const ctl = serve(server, world);
  const h = await startHarness({ root: pagesDir });
  try {
    const page = await openComms(h, server, { token: 'tok-a', init: installFakeMic });
    await page.waitForFunction(() => session.channelsLoaded, { timeout: 120000 });
    return await figures(page, ctl, world);
  } finally {
    await h.close();
  }
}

async function inProgram(server, size) {
  const world = scaleWorld(size);
  const ctl = serve(server, world);
  const x = await startXvfb();
  const site = await serveBuild(pagesDir);
  const p = await startProgram('quorix', { bin: program, display: x.display, port: await freePort(), server, pages: site, key: false });
  try {
    await p.signIn();
    return await figures(p.page, ctl, world);
  } finally {
    await p.stop();
    await site.close();
    await x.close();
  }
}

const ROWS = [
  ['net list + roster first draw, busy', 'netListDraw', 'nets', 'ms'],
  ['net list + roster first draw, wall', 'netListDrawWall', 'nets', 'ms'],
  ['roster: everyone lands, wall', 'rosterLands', 'operators', 'ms'],
  ['roster: everyone lands, busy', 'rosterLandsBusy', 'operators', 'ms'],
  ['roster DOM nodes', 'rosterDom', 'operators', ''],
  ['page DOM nodes', 'pageDom', 'nets', ''],
  ['one operator joins, busy', 'join', 'operators', 'ms'],
  ['one operator leaves, busy', 'leave', 'operators', 'ms'],
  ['one speaker change, busy', 'speakerChange', 'operators', 'ms'],
  ['LISTEN one net, busy', 'listen', 'nets', 'ms'],
  ['rename of one net, busy', 'rename', 'nets', 'ms'],
  ['structure poll, nothing changed, busy', 'pollNoChange', 'nets', 'ms'],
  ['ATC board open, busy', 'atcOpen', 'nets', 'ms'],
  ['presence change, ATC open, busy', 'atcChange', 'nets', 'ms'],
  ['presence change, ATC closed, busy', 'presenceChange', 'nets', 'ms'],
  ['at rest, nobody talking', 'restQuiet', 'nets', 'ms/s'],
  ['at rest, one talker', 'restTalker', 'nets', 'ms/s'],
  ...CHAT_BURSTS.map((n) => [`chat burst of ${n} lines, busy`, `chat${n}`, 'operators', 'ms']),
  ['chat lines drawn after the bursts', 'chatDom', 'operators', ''],
  ...BURSTS.map((n) => [`${n} access requests, busy`, `access${n}`, 'operators', 'ms']),
  ...BURSTS.map((n) => [`${n} access requests, toasts standing`, `toasts${n}`, 'operators', '']),
];

function print(label, results) {
  const sizes = sizeIdx.map((i) => SCALE_SIZES[i]);
  const head = sizes.map((s) => `${s.nets}×${s.operators}`.padStart(10)).join(' ');
  console.log(`\n${label}`);
  console.log(`${'figure'.padEnd(40)} ${head} ${'exp'.padStart(6)}`);
  for (const [name, key, driver, unit] of ROWS) {
    const vals = results.map((r) => r[key]);
    const cell = (v) => {
      if (typeof v === 'number') return v.toFixed(v < 10 ? 1 : 0);
      if (v && v.over) return `>${v.over.toFixed(0)}`;
      return '—';
    };
    const cells = vals.map((v) => cell(v).padStart(10)).join(' ');
    let exp = '';
    const a = sizeIdx.indexOf(1);
    const b = sizeIdx.indexOf(2);
    if (a >= 0 && b >= 0 && vals[a] > 0 && vals[b] > 0) {
      exp = (Math.log(vals[b] / vals[a]) / Math.log(SCALE_SIZES[2][driver === 'nets' ? 'nets' : 'operators'] / SCALE_SIZES[1][driver === 'nets' ? 'nets' : 'operators'])).toFixed(2);
    }
    console.log(`${`${name}${unit ? ` (${unit})` : ''}`.padEnd(40)} ${cells} ${exp.padStart(6)}`);
  }
}

const server = new FakeQuorixServer();
await server.start();
boundRequestLog(server);
try {
  if (!skipChromium) {
    const chromium = [];
    for (const i of sizeIdx) {
      process.stderr.write(`chromium ${SCALE_SIZES[i].nets}×${SCALE_SIZES[i].operators}\n`);
      chromium.push(await inChromium(server, SCALE_SIZES[i]));
    }
    print(`Chromium, pages from ${pagesDir} (${REPEAT} events per figure, medians; rest over ${REST} s)`, chromium);
  }
  if (program) {
    if (process.getuid && process.getuid() === 0) process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    const prog = [];
    for (const i of sizeIdx) {
      process.stderr.write(`program ${SCALE_SIZES[i].nets}×${SCALE_SIZES[i].operators}\n`);
      prog.push(await inProgram(server, SCALE_SIZES[i]));
    }
    print(`the program (${program}, its own built-in pages; overlay and roster windows shown)`, prog);
  }
} finally {
  await server.close();
}
