// The signed-in comms window of the real program reloaded again and again while
// its calls are still being answered, task commands (kept keys, answered later
// from another thread) among them: the window keeps one channel across its
// documents, and an answer must reach only the document that asked. Each new
// document asks at once, while the old one's answers are on the way, and each
// of its calls must settle with its own answer; and no page error, ever.
//
// Then each of the three guards alone, staged so that only it stands between
// the fault and the page: an answer the program finishes for a document after
// the next one has spoken is not sent (the program's guard: the page's own
// would drop it too, so the test listens on the channel itself); an answer or
// event stamped for another document, or the channel's answer to a message of
// another, settles nothing in the page (the page interface's guard); and a
// call that comes late from a replaced document is never run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { PATIENCE, readProc, signInWithFakes, startOnNetsWorld, until } from './harness.mjs';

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

// In the page: hears, beside the page interface, everything the channel
// delivers to this document (window.__tap.heard), and lets the test speak on
// the channel by hand as another document of the window could.
function tapChannel() {
  if (window.__tap) return;
  const transport = window.qt.webChannelTransport;
  const kitHears = transport.onmessage;
  const heard = [];
  transport.onmessage = (m) => {
    try { heard.push(typeof m.data === 'string' ? JSON.parse(m.data) : m.data); } catch { /* not the channel's */ }
    kitHears.call(transport, m);
  };
  window.__tap = { heard, kitHears, transport };
}

// A reply of the program: [document, id, ok, answer]; an event has a name where the id is.
const isReply = (m) => m && m.type === 1 && Array.isArray(m.args) && m.args.length === 4 && typeof m.args[1] === 'number';

// The name this document gives itself in its calls, from the program's answer to one.
async function documentName(page) {
  await page.evaluate(tapChannel);
  return page.evaluate(async () => {
    await window.__QUORIX_KIT__.invoke('app_version');
    const own = window.__tap.heard.filter((m) => m.type === 1 && Array.isArray(m.args) && m.args.length === 4 && typeof m.args[1] === 'number');
    return own.at(-1).args[0];
  });
}

// The comms window loaded again with nothing of the test's asking in it; once
// its page interface is connected.
async function reloadQuiet(main) {
  await main.reload({ waitUntil: 'load' });
  await main.waitForFunction(() => window.__QUORIX_KIT__ && window.qt && window.qt.webChannelTransport
    && typeof window.qt.webChannelTransport.onmessage === 'function');
}

const scopeOf = (n) => n.toString(16).padStart(64, 'e');

// Whether the program waits for the flock someone holds on the folder `dir`
// (/proc/locks lists each waiter after "->").
function waitsForFolder(pid, dir) {
  const ino = fs.statSync(dir).ino;
  return fs.readFileSync('/proc/locks', 'utf8').split('\n').some((line) => {
    const f = line.trim().split(/\s+/);
    return f[1] === '->' && f[2] === 'FLOCK' && Number(f[5]) === pid && f[6].endsWith(`:${ino}`);
  });
}

// The program's threads that run a task command (each answers before it ends).
const taskThreads = (pid) => fs.readdirSync(`/proc/${pid}/task`).filter((tid) => readProc(pid, `task/${tid}/comm`).trim() === 'quorix-task');

test('answers reach only the document that asked, reload after reload of the signed-in comms window', async (t) => {
  const q = await startOnNetsWorld(t);
  const main = await q.page((url) => url === `${APP}/index.html`);
  const errors = [];
  main.on('pageerror', (e) => errors.push(String((e && e.message) || e)));
  const asking = await main.evaluateOnNewDocument(askUntilSignedIn);
  await signInWithFakes(main);

  await t.test('every call of each new document settles with its own answer, the old one\'s still on the way', async () => {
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
  await main.removeScriptToEvaluateOnNewDocument(asking.identifier);

  // The document a reload below replaces, by the name it gave itself.
  let replaced;

  await t.test('an answer the program finishes for a replaced document does not go out once the next one has spoken', async (st) => {
    const trust = path.join(q.configDir, 'trust');
    fs.mkdirSync(trust, { recursive: true, mode: 0o700 });
    // The test holds the kept keys' folder, so a save the program takes in cannot finish until it lets go.
    const holder = spawn('flock', [trust, 'sh', '-c', 'echo held; read _'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const released = new Promise((r) => holder.once('exit', r));
    st.after(() => { holder.stdin.end(); return released; });
    let said = '';
    holder.stdout.on('data', (d) => { said += d; });
    assert.ok(await until(() => said.includes('held'), { on: q }), 'the test holds the folder');
    replaced = await documentName(main);
    const scope = scopeOf(1);
    await main.evaluate((s) => {
      window.__QUORIX_KIT__.invoke('trust_set', { scope: s, value: '{"late":true}', base: null }).catch(() => {});
    }, scope);
    assert.ok(await until(() => waitsForFolder(q.programPid(), trust), { on: q }), 'the save waits for the folder');
    await reloadQuiet(main);
    const current = await documentName(main);
    assert.notEqual(current, replaced);
    const waiting = taskThreads(q.programPid());
    assert.ok(waiting.length > 0, 'the save runs on a task thread');
    holder.stdin.end();
    await released;
    assert.ok(await until(() => fs.existsSync(path.join(trust, `${scope}.json`)), { on: q }), 'the save went through');
    // A task thread hands its answer to the window before it ends; a call
    // after that is answered after the answers those threads handed over.
    assert.ok(await until(() => waiting.every((tid) => !readProc(q.programPid(), `task/${tid}/comm`)), { on: q }),
      'the task threads that waited ended');
    await main.evaluate(() => window.__QUORIX_KIT__.invoke('app_version'));
    const replies = (await main.evaluate(() => window.__tap.heard)).filter(isReply);
    const own = replies.findIndex((m) => m.args[0] === current);
    assert.ok(own >= 0, 'the new document was answered');
    assert.deepEqual(replies.slice(own).filter((m) => m.args[0] !== current).map((m) => m.args), [],
      'answers for another document after this one\'s own');
  });

  await t.test('an answer or event stamped for another document, or a channel answer to what this one did not send, reaches nothing of it', async () => {
    const current = await documentName(main);
    // One of the page's own events, and the channel's own answer to an opening this document did not send.
    await main.evaluate(() => {
      window.__seen = [];
      return window.__QUORIX_KIT__.event.listen('quorix://state', (payload) => window.__seen.push(payload && payload.e2e))
        .then(() => window.__QUORIX_KIT__.event.emitTo('main', 'quorix://state', { e2e: 'own' }));
    });
    await main.evaluate(() => window.__tap.transport.send(JSON.stringify({ type: 3, id: 990001 })));
    await main.waitForFunction(() => window.__seen.includes('own') && window.__tap.heard.some((m) => m.type === 10 && m.id === 990001));
    const got = await main.evaluate(async (other) => {
      const { heard, kitHears, transport } = window.__tap;
      const reply = heard.filter((m) => m.type === 1 && Array.isArray(m.args) && m.args.length === 4 && typeof m.args[1] === 'number');
      const event = heard.find((m) => m.type === 1 && Array.isArray(m.args) && m.args[1] === 'quorix://state');
      const deliver = (m) => kitHears.call(transport, { data: JSON.stringify(m) });
      // The next call's number is past every answered one: an answer for
      // each of the next numbers, stamped for the other document, lands
      // before the program can have answered it.
      const next = Math.max(...reply.map((m) => m.args[1])) + 1;
      const pending = window.__QUORIX_KIT__.invoke('app_version');
      for (let id = next; id < next + 200; id += 1) deliver({ ...reply.at(-1), args: [other, id, true, JSON.stringify('forged')] });
      deliver({ ...event, args: [other, 'quorix://state', JSON.stringify({ e2e: 'forged' }), 'main'] });
      return { answer: await pending, seen: window.__seen };
    }, replaced);
    assert.match(String(got.answer), /^\d+\.\d+\.\d+/, 'the call settles with its own answer');
    assert.deepEqual(got.seen, ['own'], 'the listener heard only its own document\'s event');
    assert.notEqual(current, replaced);
  });

  await t.test('a call that comes late from a replaced document is never run', async () => {
    const current = await documentName(main);
    await main.evaluate(() => window.__tap.transport.send(JSON.stringify({ type: 3, id: 990002 })));
    await main.waitForFunction(() => window.__tap.heard.some((m) => m.type === 10 && m.id === 990002));
    // The same call by hand, from the replaced document and from this one,
    // then one of the page's own, which the program answers after both.
    const prefs = await main.evaluate(async (ended, now) => {
      const { heard, transport } = window.__tap;
      const methods = heard.find((m) => m.type === 10 && m.id === 990002).data.quorix.methods;
      const call = methods.find(([name]) => name === 'call' || String(name).startsWith('call('))[1];
      const ask = (doc, id, key) => transport.send(JSON.stringify({
        type: 6, object: 'quorix', method: call, id, args: [doc, id, 'invoke', JSON.stringify({ cmd: 'pref_set', args: { key, value: 'ran' } })],
      }));
      ask(ended, 990003, 'quorix_e2e_late_replaced');
      ask(now, 990004, 'quorix_e2e_late_current');
      return window.__QUORIX_KIT__.invoke('prefs_get');
    }, replaced, current);
    assert.equal(prefs.quorix_e2e_late_current, 'ran', 'the call by hand is run for the current document');
    assert.equal(prefs.quorix_e2e_late_replaced, undefined, 'the replaced document\'s call was run');
  });
});
