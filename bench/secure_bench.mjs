// What secure text costs a real group: channels of 200, 2000 and 10,000
// messages, each drawn the first time (key, members, every message opened),
// then polled with nothing new, then polled with one new message, with the DOM
// the pane holds; and a channel whose cleared list grows by 300 members (each
// one's key asked for and kept) until the pane is drawn again, with the most
// member key requests the page had out at once. In Debian's Chromium and, given
// the program, in the program's own engine. Prints figures; asserts nothing.
//
//   node tools/build_pages.mjs build/pages && node bench/secure_bench.mjs [build/quorix] [--rounds N] [--pages DIR]
//
// --pages serves another page build to Chromium (say, one made from an earlier
// commit), so two builds can be measured in turns under the same load.
//
// Both run against the fake server the page tests use, which answers at once:
// wall times are the page's own work and its round trips to a server on this
// machine (the server's own serialising of a long history included); busy is
// the page's main-thread task time (DevTools' TaskDuration) over the same span.
import { createRequire } from 'node:module';
import path from 'node:path';

import { signInWithFakes, startQuorix } from '../tests/e2e/harness.mjs';
import { commandLine } from './bench_world.mjs';

const require = createRequire(import.meta.url);
const { startHarness } = require('../tests/pages/support/browser.js');
const { FakeQuorixServer } = require('../tests/pages/support/fake_server.js');
const { netsWorld, openNets } = require('../tests/pages/support/nets_session.js');
const { installSecureRoutes } = require('../tests/pages/support/chat_routes.js');
const { makeIdentity, makeMember, wrapFor, seal, newChannelKey } = require('../tests/pages/support/secure_keys.js');

const { args, option } = commandLine();
const ROUNDS = Number(option('--rounds') || 5);
const PAGES = option('--pages');
const PROGRAM = args[0];
const HISTORIES = [200, 2000, 10000];
const NEW_MEMBERS = 300;

const pct = (list, p) => {
  const s = list.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

// Counts the member key requests the page has out at once.
function countKeyRequests() {
  const fetchNow = window.fetch;
  window.__keysOut = { now: 0, most: 0 };
  window.fetch = (input, ...rest) => {
    if (!/\/api\/auth\/public-key\//.test(String(input))) return fetchNow(input, ...rest);
    const out = window.__keysOut;
    out.now += 1;
    out.most = Math.max(out.most, out.now);
    return fetchNow(input, ...rest).finally(() => { out.now -= 1; });
  };
}

// BRAVO cleared on a channel per history length and on GROW (one message, members to come).
async function makeWorld(server) {
  const { world } = netsWorld(server);
  const alpha = await makeIdentity('alpha passphrase');
  const bravo = await makeIdentity('bravo passphrase');
  world.accounts[0].keyBundle = alpha.bundle;
  world.accounts[1].keyBundle = bravo.bundle;
  const sec = installSecureRoutes(server, world);
  const keys = {};
  const channel = async (id, texts) => {
    const rawKey = newChannelKey();
    keys[id] = rawKey;
    const messages = [];
    for (const [i, text] of texts.entries()) {
      messages.push({ id: `${id}-${i}`, who: i % 3 ? 'ALPHA' : 'BRAVO', created_at: '2030-05-04T10:00:00Z', ...(await seal(rawKey, text)) });
    }
    sec.channels.push({ id, name: id.toUpperCase(), level: 'ORG INTERNAL', high: false, cleared: ['ALPHA', 'BRAVO'],
      keys: { BRAVO: await wrapFor(rawKey, alpha, bravo) }, messages });
  };
  for (const n of HISTORIES) await channel(`h${n}`, Array.from({ length: n }, (_, i) => `message number ${i} of ${n}`));
  await channel('grow', ['hello']);
  return { world, sec, bravo, keys };
}

async function measure(page, { world, sec, bravo, keys }, tag) {
  await page.evaluate(async (bundle, pass) => {
    await unlockIdentity(pass, bundle);
    resetSecureTextCaches();
    await refetchThreads();
    switchView('text');
    // The bench polls itself: a tick of the page's own could take a load over.
    clearInterval(secureMsgTimer);
  }, bravo.bundle, bravo.passphrase);
  const cdp = await page.target().createCDPSession();
  await cdp.send('Performance.enable');
  const taskMs = async () => 1000 * (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  // Wall and busy ms of what `fn` does in the page.
  const timed = async (fn, arg) => {
    const b0 = await taskMs();
    const wall = await page.evaluate(fn, arg);
    return { wall, busy: (await taskMs()) - b0 };
  };
  // One load, to the frame after it.
  await page.evaluate(() => {
    window.__benchLoad = async () => {
      const t0 = performance.now();
      await loadAndRenderMessages();
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    };
  });
  const p50 = (list, key) => `${pct(list.map((x) => x[key]), 50).toFixed(1)}`;
  console.log(`${tag}: ms, p50 of ${ROUNDS}: wall / busy; "answer alone" is the message list fetched and read as text, which every poll costs`);
  console.log(`${tag}: ${'messages'.padStart(8)} ${'first draw'.padStart(16)} ${'no-change poll'.padStart(16)} ${'one new message'.padStart(16)} ${'answer alone'.padStart(16)} ${'pane nodes'.padStart(11)} ${'page nodes'.padStart(11)}`);
  for (const n of HISTORIES) {
    const id = `h${n}`;
    const channel = sec.channels.find((c) => c.id === id);
    await page.evaluate((c) => selectThread(c), id);
    const first = [];
    const quiet = [];
    const one = [];
    const fetchOnly = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      // As after an unlock: no key, no member checked, nothing opened.
      first.push(await timed(() => {
        resetSecureTextCaches();
        return window.__benchLoad();
      }));
    }
    for (let i = 0; i < ROUNDS; i += 1) quiet.push(await timed(() => window.__benchLoad()));
    // The same answer fetched and read as text, and nothing more: what any poll of it costs.
    for (let i = 0; i < ROUNDS; i += 1) {
      fetchOnly.push(await timed(async (c) => {
        const t0 = performance.now();
        await timedFetch(apiPath('/api/secure-channels/{}/messages', c), { headers: authHeaders(session) }, (r) => r.text());
        return performance.now() - t0;
      }, id));
    }
    for (let i = 0; i < ROUNDS; i += 1) {
      channel.messages.push({ id: `${id}-new-${i}`, who: 'ALPHA', created_at: '2030-05-04T11:00:00Z', ...(await seal(keys[id], `new message ${i}`)) });
      one.push(await timed(() => window.__benchLoad()));
    }
    const nodes = await page.evaluate(() => [document.getElementById('messages').getElementsByTagName('*').length,
      document.getElementsByTagName('*').length]);
    const cell = (list) => `${p50(list, 'wall')} / ${p50(list, 'busy')}`.padStart(16);
    console.log(`${tag}: ${String(n).padStart(8)} ${cell(first)} ${cell(quiet)} ${cell(one)} ${cell(fetchOnly)} ${String(nodes[0]).padStart(11)} ${String(nodes[1]).padStart(11)}`);
  }
  console.log(`${tag}: goals at 10,000: one message <= 30 ms, a no-change poll <= 5 ms, pane nodes independent of the history`);
  // Where the lists were read: a page build without the worker, or an engine that cannot run it, reads them on the page.
  console.log(`${tag}: message lists read ${await page.evaluate(() => (typeof secureLists === 'object' && secureLists ? 'by the worker' : 'on the page'))}`);
  await cdp.detach();

  const grow = [];
  const inFlight = [];
  await page.evaluate(() => selectThread('grow'));
  const channel = sec.channels.find((c) => c.id === 'grow');
  for (let r = 0; r < ROUNDS; r += 1) {
    for (let i = 0; i < NEW_MEMBERS; i += 1) {
      const callsign = `R${r}-NEW-MEMBER-${String(i).padStart(3, '0')}`;
      const member = await makeMember();
      world.accounts.push({ id: callsign, callsign, status: 'approved', role: 'member', keyBundle: { publicKey: JSON.stringify(member.publicJwk) } });
      channel.cleared.push(callsign);
    }
    const out = await page.evaluate(async (want) => {
      window.__keysOut.most = 0;
      const t0 = performance.now();
      await secureListTick();
      while (document.querySelectorAll('#clearedRoster .cleared-row').length !== want) await new Promise((res) => requestAnimationFrame(() => res()));
      await new Promise((res) => requestAnimationFrame(() => res()));
      return { ms: performance.now() - t0, most: window.__keysOut.most };
    }, channel.cleared.length);
    grow.push(out.ms);
    inFlight.push(out.most);
  }
  console.log(`${tag}: ${NEW_MEMBERS} new members, each key asked for and kept, drawn again: p50 ${pct(grow, 50).toFixed(0)} ms, max ${Math.max(...grow).toFixed(0)} ms; most key requests at once: ${Math.max(...inFlight)}`);
}

async function inChromium() {
  const h = await startHarness(PAGES ? { root: path.resolve(PAGES) } : {});
  const server = new FakeQuorixServer();
  await server.start();
  try {
    const world = await makeWorld(server);
    const page = await openNets(h, server, { token: 'tok-b', trust: {}, init: [countKeyRequests] });
    await measure(page, world, 'chromium');
    await page.closeAll();
  } finally {
    await server.close();
    await h.close();
  }
}

async function inProgram(bin) {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  const q = await startQuorix({ bin, config: { server_origin: origin } });
  try {
    const world = await makeWorld(server);
    const main = await q.page((url) => url === 'quorixapp://localhost/index.html', 60000);
    await main.evaluateOnNewDocument(countKeyRequests);
    await signInWithFakes(main, 'tok-b');
    await measure(main, world, 'program');
  } finally {
    await q.terminate().catch(() => q.kill());
    await q.cleanup();
    await server.close();
  }
}

try {
  await inChromium();
  if (PROGRAM) await inProgram(PROGRAM);
} catch (e) {
  console.error(e);
  process.exit(1);
}
