// The signed-in comms window of the real program reloaded again and again while
// its calls are still being answered, task commands (kept keys, answered later
// from another thread) among them: the window keeps one channel across its
// documents, and an answer must reach only the document that asked. Each new
// document asks at once, while the old one's answers are on the way, and each
// of its calls must settle with its own answer; and no page error, ever.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PATIENCE, signInWithFakes, startOnNetsWorld } from './harness.mjs';

const APP = 'quorixapp://localhost';
const RELOADS = 16;

// Runs in every document of the window, from its first moment until the page
// is signed in again, so its calls take the numbers the old document's late
// answers carry: a wave of calls, and the next once the wave has settled.
// Every call's answer can be told from any other's: an origin given back as it
// went, and kept keys saved under a scope of their own whose revision ends in
// the length of what was saved, a length no other call of the window uses.
function askUntilSignedIn() {
  if (window.top !== window.self || location.protocol !== 'quorixapp:') return;
  const hex = (bytes) => Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  const probe = { name: hex(8), sent: 0, own: 0, crossed: [], waiting: [], done: false };
  window.__probe = probe;
  const expect = (what, promise, isOwn) => {
    probe.sent += 1;
    probe.waiting.push(what);
    return promise.then((value) => {
      if (isOwn(value)) probe.own += 1;
      else probe.crossed.push(`${what} was answered ${JSON.stringify(value)}`);
    }, (e) => probe.crossed.push(`${what} failed: ${String(e)}`)).finally(() => probe.waiting.splice(probe.waiting.indexOf(what), 1));
  };
  let length = 100 + Math.floor(Math.random() * 2000) * 8;
  const wave = () => {
    const kit = window.__QUORIX_KIT__;
    if (!kit) {
      // Injected at the same moment as this script; one turn later at most.
      setTimeout(wave, 0);
      return;
    }
    const calls = [];
    for (let i = 0; i < 3; i += 1) {
      const origin = `https://n${probe.name}-${probe.sent}.example.net`;
      calls.push(expect(`normalize ${origin}`, kit.invoke('normalize_server_origin', { origin }), (v) => v === origin));
      const value = JSON.stringify({ pad: 'x'.repeat(length) });
      length += 1;
      calls.push(expect(`trust_set of ${value.length} characters`,
        kit.invoke('trust_set', { scope: hex(32), value, base: null }),
        (v) => v && v.saved === true && typeof v.rev === 'string' && v.rev.endsWith(`-${value.length}`)));
    }
    calls.push(expect('app_version', kit.invoke('app_version'), (v) => typeof v === 'string' && /^\d+\.\d+\.\d+/.test(v)));
    Promise.all(calls).then(() => {
      const signedIn = typeof session === 'object' && session.live && session.channelsLoaded;
      if (signedIn || probe.sent > 2000) probe.done = true;
      else wave();
    });
  };
  wave();
}

// In the current document: a burst of calls, most of them still unanswered
// when the reload comes (at once, or as the first answer arrives). Large kept
// keys first, as a big group's are saved just after sign-in: the program is
// still reading them when the new document starts, so the answers to the calls
// behind them can only reach the new one.
function burstThenReload(round) {
  const kit = window.__QUORIX_KIT__;
  const hex = (bytes) => Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  const calls = [];
  for (let i = 0; i < 4; i += 1) {
    calls.push(kit.invoke('trust_set', { scope: hex(32), value: JSON.stringify({ pad: 'k'.repeat((2 << 20) + i) }), base: null }));
  }
  for (let i = 0; i < 20; i += 1) {
    const scope = hex(32);
    calls.push(kit.invoke('trust_set', { scope, value: JSON.stringify({ pad: 'o'.repeat(7 + i * 3) }), base: null }));
    calls.push(kit.invoke('trust_get', { scope }));
    calls.push(kit.invoke('update_status'));
    calls.push(kit.invoke('webview_ping', { signedIn: true }));
    calls.push(kit.invoke('normalize_server_origin', { origin: `https://old-${round}-${i}.example.net` }));
  }
  // And on until the document goes, as a live page's timers do: these reach
  // the program while the new document is being made.
  const more = () => {
    for (let i = 0; i < 5; i += 1) kit.invoke('webview_ping', { signedIn: true }).catch(() => {});
  };
  const keepAsking = () => {
    more();
    setTimeout(keepAsking, 0);
  };
  addEventListener('pagehide', () => { for (let i = 0; i < 4; i += 1) more(); });
  const reload = () => {
    location.reload();
    keepAsking();
  };
  calls.forEach((c) => c.catch(() => {}));
  if (round % 2) reload();
  else Promise.race(calls).finally(reload);
  return calls.length;
}

// The window's next document, once it is signed in again and every one of its
// probe's calls has settled.
async function nextDocument(main, previous) {
  for (;;) {
    try {
      await main.waitForFunction((prev) => {
        const p = window.__probe;
        return p && p.name !== prev && p.done && p.own + p.crossed.length === p.sent;
      }, { timeout: PATIENCE }, previous);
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
  const q = await startOnNetsWorld(t);
  const main = await q.page((url) => url === `${APP}/index.html`);
  const errors = [];
  main.on('pageerror', (e) => errors.push(String((e && e.message) || e)));
  await main.evaluateOnNewDocument(askUntilSignedIn);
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
