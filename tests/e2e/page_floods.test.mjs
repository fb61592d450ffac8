// What a page names is bounded. Three floods of made-up names from real pages
// of the program, each as a hostile page would send it: listens to names no
// event has (the overlay), calls under document names the page interface
// never makes (the roster, over the web channel by hand), and events under
// names nobody knows (the cam window). Each costs the main process next to no
// memory, measured against a baseline taken in the same run, and the log a
// line or two; and after each a real event still goes through and a real
// refusal is still named.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PATIENCE, endAll, readProc, startQuorix, stopIfBroken } from './harness.mjs';

const APP = 'quorixapp://localhost';
const MiB = 1 << 20;

// The main process's resident memory.
const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readProc(pid, 'status'))[1]) * 1024;

const shellLines = (q) => q.log().split('\n').filter((l) => l.startsWith('[shell] '));
const isCount = (line) => /^\[shell\] \d+ more refusals? /.test(line);

// Listens to `n` names no event has, `size` bytes each, 500 at a time; answers
// how many were refused. Runs in the page.
function listenFlood(n, size, from) {
  const kit = window.__QUORIX_KIT__;
  const pad = 'x'.repeat(size);
  return (async () => {
    let refused = 0;
    for (let i = 0; i < n; i += 500) {
      const batch = [];
      for (let j = i; j < Math.min(n, i + 500); j++) {
        batch.push(kit.event.listen(`quorix://made-up-${from + j}-${pad}`, () => {}).then(() => 0, () => 1));
      }
      for (const r of await Promise.all(batch)) refused += r;
    }
    return refused;
  })();
}

// Sends `n` events under names nobody knows, 500 at a time; answers how many
// were refused. Runs in the page.
function emitFlood(n, from) {
  const kit = window.__QUORIX_KIT__;
  return (async () => {
    let refused = 0;
    for (let i = 0; i < n; i += 500) {
      const batch = [];
      for (let j = i; j < Math.min(n, i + 500); j++) {
        batch.push(kit.event.emit(`quorix://made-up-${from + j}`, null).then(() => 0, () => 1));
      }
      for (const r of await Promise.all(batch)) refused += r;
    }
    return refused;
  })();
}

// Speaks the web channel by hand beside the page interface, as a hostile page
// would: `n` calls under document names of `size` bytes, none of the page
// interface's shape, then one call of the page interface's own after every
// few, whose answer says the program has handled all sent before it. Answers
// whether the page interface's calls were all answered. Runs in the page.
function documentFlood(n, size, patience) {
  const t = window.qt.webChannelTransport;
  const kit = window.__QUORIX_KIT__;
  const own = t.onmessage;
  const mine = [];
  // Answers to these messages are this function's; everything else goes on to the page interface.
  t.onmessage = (m) => {
    try {
      const d = JSON.parse(m.data);
      if (d && d.type === 10 && d.id >= 900000) {
        mine.push(d);
        return;
      }
    } catch (e) { /* not ours */ }
    own(m);
  };
  const answered = () => Promise.race([kit.app.getVersion().then(() => true),
    new Promise((resolve) => setTimeout(() => resolve(false), patience))]);
  return (async () => {
    try {
      t.send(JSON.stringify({ type: 3, id: 900000 }));
      while (!mine.some((d) => d.id === 900000)) await new Promise((r) => setTimeout(r, 10));
      const methods = mine.find((d) => d.id === 900000).data.quorix.methods;
      const call = methods.find((e) => String(e[0]) === 'call' || String(e[0]).startsWith('call('))[1];
      const name = 'document-'.repeat(Math.ceil(size / 9)).slice(0, size);
      for (let i = 0; i < n; i++) {
        t.send(JSON.stringify({ type: 6, object: 'quorix', method: call, id: 900001 + i, args: [`${i}${name}`, 1, 'app.version', '{}'] }));
        if (i % 4 === 3 && !(await answered())) return false;
      }
      return await answered();
    } finally {
      t.onmessage = own;
    }
  })();
}

// Records what arrives of the events the test sends itself (marked `e2e`). Runs in the page.
function record(names) {
  window.__got = [];
  return Promise.all(names.map((name) => window.__QUORIX_KIT__.event.listen(name, (payload, n, from) => {
    if (payload && typeof payload === 'object' && 'e2e' in payload) window.__got.push([n, payload.e2e, from]);
  }))).then(() => true);
}

const send = (page, name, payload) => page.evaluate((n, p) =>
  window.__QUORIX_KIT__.event.emit(n, p).then(() => 'sent', (e) => String(e)), name, payload);

test('floods of made-up names from the pages cost next to no memory or log, and leave events and refusals working', async (t) => {
  const q = await startQuorix({ config: { server_origin: 'http://127.0.0.1:9' } });
  t.after(() => endAll(q));
  stopIfBroken(t, q);
  const pages = {};
  for (const label of ['index', 'overlay', 'roster', 'cam', 'settings']) {
    pages[label] = await q.page((url) => url === `${APP}/${label}.html`);
  }
  assert.equal(await pages.index.evaluate(record, ['quorix://collapse', 'quorix://state-resync']), true);
  const pid = q.programPid();

  // Runs a flood once small, so what the first of its kind costs once is in
  // the baseline, then whole; then a real event and a real refusal.
  async function flood(st, { warm, whole, limit, after }) {
    await warm();
    const before = { rss: rss(pid), lines: shellLines(q), bytes: q.log().length };
    const start = Date.now();
    await whole();
    const grown = rss(pid) - before.rss;
    st.diagnostic(`the main process grew by ${(grown / MiB).toFixed(1)} MiB`);
    await after();
    const minutes = (Date.now() - start) / 60000;
    const added = shellLines(q).slice(before.lines.length);
    assert.ok(grown < limit, `the main process grew by ${(grown / MiB).toFixed(1)} MiB`);
    return { added, minutes, bytes: q.log().length - before.bytes };
  }

  // The log after a flood: its first line (or none, when the warm-up had it),
  // the real refusal named, and at most one count line a minute for the rest.
  function checkLog({ added, minutes, bytes }, named) {
    const counts = added.filter(isCount);
    assert.deepEqual(added.filter((l) => !isCount(l)), named);
    assert.ok(counts.length <= 1 + Math.ceil(minutes), `${counts.length} count lines in ${minutes.toFixed(1)} minutes:\n${counts.join('\n')}`);
    assert.ok(bytes < 16 * 1024, `the log grew by ${bytes} bytes`);
  }

  await t.test('listens to 100,000 names of 1 KiB that no event has', async (st) => {
    const result = await flood(st, {
      warm: async () => assert.equal(await pages.overlay.evaluate(listenFlood, 2000, 1024, 0), 2000),
      whole: async () => assert.equal(await pages.overlay.evaluate(listenFlood, 100000, 1024, 2000), 100000),
      // Kept, the names alone would be 98 MiB.
      limit: 24 * MiB,
      after: async () => {
        assert.equal(await send(pages.overlay, 'quorix://collapse', { e2e: 'after listens', id: 'none', collapsed: true }), 'sent');
        assert.equal(await send(pages.overlay, 'quorix://state', { e2e: 'refused' }), 'quorix://state may not be sent from the overlay window');
        await pages.index.waitForFunction(() => window.__got.some(([, tag]) => tag === 'after listens'));
      },
    });
    checkLog(result, ['[shell] refused event quorix://state from the overlay window (overlay.html): not its to send']);
    assert.deepEqual(await pages.index.evaluate(() => window.__got.at(-1)), ['quorix://collapse', 'after listens', 'overlay']);
    assert.match(q.log(), /\[shell\] refused a listen to "quorix:\/\/made-up-0-x+"\.\.\. from the overlay window \(overlay\.html\): no event has that name/);
  });

  await t.test('calls under 40 document names of 4 MiB that the page interface never makes', async (st) => {
    const result = await flood(st, {
      warm: async () => assert.equal(await pages.roster.evaluate(documentFlood, 4, 4 * MiB, PATIENCE), true),
      whole: async () => assert.equal(await pages.roster.evaluate(documentFlood, 40, 4 * MiB, PATIENCE), true,
        "the roster's own calls went unanswered after the flood"),
      // Kept, the last 32 names would be 128 MiB.
      limit: 32 * MiB,
      after: async () => {
        assert.equal(await send(pages.roster, 'quorix://state-resync', { e2e: 'after documents', label: 'roster' }), 'sent');
        assert.equal(await send(pages.roster, 'quorix://state', { e2e: 'refused' }), 'quorix://state may not be sent from the roster window');
        await pages.index.waitForFunction(() => window.__got.some(([, tag]) => tag === 'after documents'));
      },
    });
    checkLog(result, ['[shell] refused event quorix://state from the roster window (roster.html): not its to send']);
    assert.deepEqual(await pages.index.evaluate(() => window.__got.at(-1)), ['quorix://state-resync', 'after documents', 'roster']);
    assert.match(q.log(), /\[shell\] dropped a call from the roster window: its document name "0document-[a-z-]{54}"\.\.\. is not one the page interface makes/);
  });

  await t.test('events under 5,000 names nobody knows', async (st) => {
    const result = await flood(st, {
      warm: async () => assert.equal(await pages.cam.evaluate(emitFlood, 300, 0), 300),
      whole: async () => assert.equal(await pages.cam.evaluate(emitFlood, 5000, 300), 5000),
      limit: 16 * MiB,
      after: async () => {
        assert.equal(await send(pages.cam, 'quorix://state-resync', { e2e: 'after names', label: 'cam' }), 'sent');
        // Another window's real refusal is named however many names came before it.
        assert.equal(await send(pages.settings, 'quorix://state', { e2e: 'refused' }), 'quorix://state may not be sent from the settings window');
        await pages.index.waitForFunction(() => window.__got.some(([, tag]) => tag === 'after names'));
      },
    });
    checkLog(result, ['[shell] refused event quorix://state from the settings window (settings.html): not its to send']);
    assert.deepEqual(await pages.index.evaluate(() => window.__got.at(-1)), ['quorix://state-resync', 'after names', 'cam']);
    assert.ok(shellLines(q).includes('[shell] refused event quorix://made-up-0 from the cam window (cam.html): not its to send'));
  });

  await t.test('SIGTERM quits with code 0', async () => {
    assert.equal(await q.terminate(), 0);
  });
});
