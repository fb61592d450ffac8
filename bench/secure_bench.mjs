// What secure text costs a real group: a channel of 2000 messages drawn the
// first time (key, member keys, every message opened) and drawn again after a
// send, and a channel whose cleared list grows by 300 members (each one's key
// asked for and kept) until the pane is drawn again, with the most member key
// requests the page had out at once. In Debian's Chromium and, given the
// program, in the program's own engine. Prints figures; asserts nothing.
//
//   node tools/build_pages.mjs build/pages && node bench/secure_bench.mjs [build/quorix] [--rounds N]
//
// Both run against the fake server the page tests use, which answers at once:
// the figures are the page's own work and its round trips to a server on this
// machine.
import { createRequire } from 'node:module';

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
const PROGRAM = args[0];
const MESSAGES = 2000;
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

// BRAVO cleared on LONG (2000 messages) and GROW (one message, members to come).
async function makeWorld(server) {
  const { world } = netsWorld(server);
  const alpha = await makeIdentity('alpha passphrase');
  const bravo = await makeIdentity('bravo passphrase');
  world.accounts[0].keyBundle = alpha.bundle;
  world.accounts[1].keyBundle = bravo.bundle;
  const sec = installSecureRoutes(server, world);
  const channel = async (id, texts) => {
    const rawKey = newChannelKey();
    const messages = [];
    for (const [i, text] of texts.entries()) {
      messages.push({ id: `${id}-${i}`, who: i % 3 ? 'ALPHA' : 'BRAVO', created_at: '2030-05-04T10:00:00Z', ...(await seal(rawKey, text)) });
    }
    sec.channels.push({ id, name: id.toUpperCase(), level: 'ORG INTERNAL', high: false, cleared: ['ALPHA', 'BRAVO'],
      keys: { BRAVO: await wrapFor(rawKey, alpha, bravo) }, messages });
  };
  await channel('long', Array.from({ length: MESSAGES }, (_, i) => `message number ${i} of the long channel`));
  await channel('grow', ['hello']);
  return { world, sec, bravo };
}

async function measure(page, { world, sec, bravo }, tag) {
  await page.evaluate(async (bundle, pass) => {
    await unlockIdentity(pass, bundle);
    resetSecureTextCaches();
    await refetchThreads();
    activeThread = 'long';
    switchView('text');
  }, bravo.bundle, bravo.passphrase);
  const first = [];
  const again = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    // A poll may take over a load: each figure ends on the frame that shows the rows.
    first.push(await page.evaluate(async (want) => {
      const shown = async () => {
        while (renderedThread !== 'long' || document.querySelectorAll('#messages .msg').length !== want) {
          await new Promise((r) => requestAnimationFrame(() => r()));
        }
      };
      // As after an unlock: no key, no member checked, nothing opened.
      resetSecureTextCaches();
      const t0 = performance.now();
      await loadAndRenderMessages();
      await shown();
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    }, MESSAGES + i));
    again.push(await page.evaluate(async (n) => {
      const want = document.querySelectorAll('#messages .msg').length + 1;
      const t0 = performance.now();
      document.getElementById('msgInput').value = `sent ${n}`;
      await sendMessage();
      while (document.querySelectorAll('#messages .msg').length !== want) await new Promise((r) => requestAnimationFrame(() => r()));
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    }, i));
  }

  const fmt = (list) => `p50 ${pct(list, 50).toFixed(0)} ms, max ${Math.max(...list).toFixed(0)} ms`;
  console.log(`${tag}: ${MESSAGES} messages first drawn (key, members, every message opened): ${fmt(first)}`);
  console.log(`${tag}: drawn again after a send (its round trips included): ${fmt(again)}`);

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
  console.log(`${tag}: ${NEW_MEMBERS} new members, each key asked for and kept, drawn again: ${fmt(grow)}; most key requests at once: ${Math.max(...inFlight)}`);
}

async function inChromium() {
  const h = await startHarness();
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
    q.cleanup();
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
