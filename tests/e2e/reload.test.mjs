// The signed-in comms window of the real program reloaded again and again while
// its calls are still being answered, task commands (kept keys, answered later
// from another thread) among them: the window keeps one channel across its
// documents, and an answer must reach only the document that asked. Each new
// document asks at once, while the old one's answers are on the way, and each
// of its calls must settle with its own answer; and no page error, ever.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { signInWithFakes, startQuorix } from './harness.mjs';
import fakeServer from '../pages/support/fake_server.js';
import netsSession from '../pages/support/nets_session.js';

const APP = 'quorixapp://localhost';
const RELOADS = 16;
const { FakeQuorixServer } = fakeServer;
const { netsWorld } = netsSession;

// Runs in every document of the window, as early as the page interface is
// there. Every call's answer can be told from any other's: an origin given back
// as it went, and kept keys saved under a scope of their own whose revision
// ends in the length of what was saved, a length no other call uses.
function askAtOnce() {
  if (window.top !== window.self || location.protocol !== 'quorixapp:') return;
  const hex = (bytes) => Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  const probe = { name: hex(8), sent: 0, own: 0, crossed: [], waiting: [] };
  window.__probe = probe;
  const expect = (what, promise, isOwn) => {
    probe.sent += 1;
    probe.waiting.push(what);
    promise.finally(() => probe.waiting.splice(probe.waiting.indexOf(what), 1));
    promise.then((value) => {
      if (isOwn(value)) probe.own += 1;
      else probe.crossed.push(`${what} was answered ${JSON.stringify(value)}`);
    }, (e) => probe.crossed.push(`${what} failed: ${String(e)}`));
  };
  const base = 100 + Math.floor(Math.random() * 2000) * 8;
  const ask = () => {
    const kit = window.__QUORIX_KIT__;
    if (!kit) {
      // Injected at the same moment as this script; one turn later at most.
      setTimeout(ask, 0);
      return;
    }
    for (let i = 0; i < 4; i += 1) {
      const origin = `https://n${probe.name}-${i}.example.net`;
      expect(`normalize ${origin}`, kit.invoke('normalize_server_origin', { origin }), (v) => v === origin);
      const value = JSON.stringify({ pad: 'x'.repeat(base + i) });
      expect(`trust_set of ${value.length} characters`,
        kit.invoke('trust_set', { scope: hex(32), value, base: null }),
        (v) => v && v.saved === true && typeof v.rev === 'string' && v.rev.endsWith(`-${value.length}`));
    }
    expect('app_version', kit.invoke('app_version'), (v) => typeof v === 'string' && /^\d+\.\d+\.\d+/.test(v));
  };
  ask();
}

// In the current document: a burst of calls, most of them still unanswered
// when the reload comes (at once, or as the first answer arrives).
function burstThenReload(round) {
  const kit = window.__QUORIX_KIT__;
  const hex = (bytes) => Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  const calls = [];
  for (let i = 0; i < 6; i += 1) {
    const scope = hex(32);
    calls.push(kit.invoke('trust_set', { scope, value: JSON.stringify({ pad: 'o'.repeat(7 + i * 3) }), base: null }));
    calls.push(kit.invoke('trust_get', { scope }));
    calls.push(kit.invoke('update_status'));
    calls.push(kit.invoke('webview_ping', { signedIn: true }));
    calls.push(kit.invoke('normalize_server_origin', { origin: `https://old-${round}-${i}.example.net` }));
  }
  calls.forEach((c) => c.catch(() => {}));
  if (round % 2) location.reload();
  else Promise.race(calls).finally(() => location.reload());
  return calls.length;
}

// The window's next document, once every one of its own calls has settled and
// the page is signed in again.
async function nextDocument(main, previous) {
  for (;;) {
    try {
      await main.waitForFunction((prev) => {
        const p = window.__probe;
        return p && p.name !== prev && p.sent > 0 && p.own + p.crossed.length === p.sent
          && typeof session === 'object' && session.live && session.channelsLoaded;
      }, { timeout: 30000 }, previous);
      return await main.evaluate(() => ({ ...window.__probe }));
    } catch (e) {
      // The reload may land in the middle of a look at the old document.
      if (/context was destroyed|Cannot find context|detached|navigat/i.test(String(e && e.message))) continue;
      const seen = await main.evaluate(() => ({
        probe: window.__probe,
        session: typeof session === 'object' ? { live: session.live, channelsLoaded: session.channelsLoaded } : null,
      })).catch((why) => String(why));
      throw new Error(`${e.message}; the page has ${JSON.stringify(seen)}`);
    }
  }
}

test('answers reach only the document that asked, reload after reload of the signed-in comms window', async (t) => {
  const server = new FakeQuorixServer();
  const origin = await server.start();
  netsWorld(server);
  const q = await startQuorix({ config: { server_origin: origin } });
  t.after(async () => {
    q.cleanup();
    await server.close();
  });
  const main = await q.page((url) => url === `${APP}/index.html`);
  const errors = [];
  main.on('pageerror', (e) => errors.push(String((e && e.message) || e)));
  await main.evaluateOnNewDocument(askAtOnce);
  await signInWithFakes(main);

  let probe = await nextDocument(main, '');
  assert.deepEqual(probe.crossed, []);
  for (let round = 0; round < RELOADS; round += 1) {
    const previous = probe.name;
    await main.evaluate(burstThenReload, round).catch((e) => {
      if (!/context was destroyed|navigat/i.test(String(e && e.message))) throw e;
    });
    probe = await nextDocument(main, previous);
    assert.deepEqual(probe.crossed, [], `reload ${round + 1}: a call of the new document took another's answer`);
    assert.equal(probe.own, probe.sent);
    assert.deepEqual(errors, [], `reload ${round + 1}`);
  }
  // The last document's conversation goes on: an event it listens to reaches it.
  const got = await main.evaluate(() => new Promise((resolve, reject) => {
    const kit = window.__QUORIX_KIT__;
    kit.event.listen('quorix://state', (payload, name, from) => {
      if (payload && payload.e2e === 'after the reloads') resolve(from);
    }).then(() => kit.event.emitTo('main', 'quorix://state', { e2e: 'after the reloads' })).catch(reject);
  }));
  assert.equal(got, 'main');
  assert.deepEqual(errors, []);
});
