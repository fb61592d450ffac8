// Events between the windows of the real program: one goes out only from the
// page the program's event table names for it, stamped with the label of the
// window it came from; a forged one reaches no window and leaves one log line
// without its payload. One start, signed in, with a recorder in every window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { signInWithFakes, startOnNetsWorld } from './harness.mjs';

const APP = 'quorixapp://localhost';
const WINDOWS = { main: 'index.html', settings: 'settings.html', overlay: 'overlay.html', roster: 'roster.html', cam: 'cam.html' };

// Every event the sends below use, plus one the program sends itself.
const NAMES = ['quorix://state', 'quorix://state-delta', 'quorix://net-control', 'quorix://collapse', 'quorix://cam-hello',
  'quorix://update', 'quorix://overlay-visible'];

// In each window: what arrives of the test's own sends (marked `e2e`) and of the
// program's overlay-visible, with the stamp the program put on it.
function record(names) {
  window.__got = [];
  return Promise.all(names.map((name) => window.__QUORIX_KIT__.event.listen(name, (payload, n, from) => {
    if (payload && typeof payload === 'object' && 'e2e' in payload) window.__got.push([n, payload.e2e, from]);
    else if (typeof payload === 'boolean') window.__got.push([n, payload, from]);
  }))).then(() => true);
}

function send(page, to, name, payload) {
  return page.evaluate((t, n, p) => {
    const ev = window.__QUORIX_KIT__.event;
    return (t ? ev.emitTo(t, n, p) : ev.emit(n, p)).then(() => 'sent', (e) => String(e));
  }, to, name, payload);
}

const refusedLine = (label, name) => `[shell] refused event ${name} from the ${label} window (${WINDOWS[label]}): not its to send`;

test('events carry their sender, and only the page the table names gets one out', async (t) => {
  const q = await startOnNetsWorld(t);
  const pages = {};
  for (const [label, page] of Object.entries(WINDOWS)) pages[label] = await q.page((url) => url === `${APP}/${page}`);
  await signInWithFakes(pages.main);
  const alpha = () => pages.main.evaluate(() => ({ listening: findNet('alpha').listening, tx: findNet('alpha').tx }));
  await pages.main.waitForFunction(() => !findNet('alpha').pending);
  const before = await alpha();
  assert.equal(before.tx, false);

  await t.test("the comms window's state feed reaches the overlay", async () => {
    await pages.overlay.waitForFunction(() => document.getElementById('list').textContent.includes('ALPHA NET'));
  });

  for (const page of Object.values(pages)) assert.equal(await page.evaluate(record, NAMES), true);

  // [from, to (one window, or null for every window), event, payload, what the sender's promise says]
  const forged = { callsign: 'FORGED', nets: [{ id: 'forged', name: 'FORGED NET', listening: true, speakers: ['FORGED'] }] };
  const sends = [
    ['settings', null, 'quorix://state', { e2e: 'hotkeys-state', ...forged }, 'quorix://state may not be sent from the settings window'],
    ['settings', null, 'quorix://state-delta', { e2e: 'hotkeys-delta', epoch: 'x', seq: 1, top: { callsign: 'FORGED' } },
      'quorix://state-delta may not be sent from the settings window'],
    ['roster', null, 'quorix://net-control', { e2e: 'roster-tx', control: 'tx', id: 'alpha' },
      'quorix://net-control may not be sent from the roster window'],
    ['main', null, 'quorix://net-control', { e2e: 'comms-tx', control: 'tx', id: 'alpha' },
      'quorix://net-control may not be sent from the main window'],
    ['overlay', 'main', 'quorix://update', { e2e: 'overlay-update', state: 'available', version: '9.9.9' },
      'quorix://update may not be sent from the overlay window'],
    ['overlay', null, 'quorix://net-control', { e2e: 'overlay-listen', control: 'listen', id: 'alpha' }, 'sent'],
    ['overlay', null, 'quorix://collapse', { e2e: 'overlay-collapse', id: 'no-such-net', collapsed: true }, 'sent'],
    ['main', 'roster', 'quorix://state', { e2e: 'comms-state', callsign: 'ALPHA', nets: [] }, 'sent'],
  ];
  for (const [from, to, name, payload, answer] of sends) {
    assert.equal(await send(pages[from], to, name, payload), answer, `${name} from ${from}`);
  }
  // One the program sends itself, then a last one from the comms window that
  // every window waits for: whatever was sent before it has arrived by then.
  assert.equal(await pages.main.evaluate(() => window.__QUORIX_INVOKE__('set_overlay_visible', { visible: false })), null);
  assert.equal(await send(pages.main, null, 'quorix://cam-hello', { e2e: 'end' }), 'sent');
  for (const page of Object.values(pages)) {
    await page.waitForFunction(() => window.__got.some(([, tag]) => tag === 'end'));
  }

  await t.test('each allowed event reached its windows, stamped with its sender; no forged one reached any', async () => {
    const every = [
      ['quorix://net-control', 'overlay-listen', 'overlay'],
      ['quorix://collapse', 'overlay-collapse', 'overlay'],
    ];
    const tail = [['quorix://overlay-visible', false, null], ['quorix://cam-hello', 'end', 'main']];
    for (const label of Object.keys(pages)) {
      const want = label === 'roster' ? [...every, ['quorix://state', 'comms-state', 'main'], ...tail] : [...every, ...tail];
      assert.deepEqual(await pages[label].evaluate(() => window.__got), want, label);
    }
  });

  await t.test('each refusal is one log line naming the window and the event, never the payload', async () => {
    const lines = q.log().split('\n').filter((l) => l.startsWith('[shell] refused event '));
    assert.deepEqual(lines, [
      refusedLine('settings', 'quorix://state'),
      refusedLine('settings', 'quorix://state-delta'),
      refusedLine('roster', 'quorix://net-control'),
      refusedLine('main', 'quorix://net-control'),
      refusedLine('overlay', 'quorix://update'),
    ]);
    assert.doesNotMatch(q.log(), /FORGED|hotkeys-state|roster-tx|comms-tx|9\.9\.9/);
  });

  await t.test("the overlay's net control worked; the forged TX did nothing and no window shows the forged state", async () => {
    await pages.main.waitForFunction((was) => findNet('alpha').listening !== was && !findNet('alpha').pending, {}, before.listening);
    assert.deepEqual(await alpha(), { listening: !before.listening, tx: false });
    for (const label of ['overlay', 'roster', 'cam']) {
      assert.equal(await pages[label].evaluate(() => document.body.textContent.includes('FORGED')), false, label);
    }
    assert.equal(await pages.main.evaluate(() => document.body.textContent.includes('9.9.9')), false);
  });

  await t.test('SIGTERM quits with code 0', async () => {
    assert.equal(await q.terminate(), 0);
  });
});
