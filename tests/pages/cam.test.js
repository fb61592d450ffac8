// The cam page: what it tells the main window and when (jsdom), and its
// answering side of the loopback peer connection against a test offerer
// (Chromium).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { loadSidePage, fakeKit } = require('./support/side_page');
const { startHarness } = require('./support/browser');

const net = (id, cam = [], extra = {}) => ({ id, name: id.toUpperCase(), listening: true, cam, ...extra });
const snap = (nets) => ({ callsign: 'ALPHA', nets });

async function cam(plans = {}, opts = {}) {
  const kit = fakeKit({ 'window.isVisible': { resolve: false }, ...plans }, opts.kit || {});
  const env = await loadSidePage('cam.html', { kit, local: opts.local });
  return { kit, env, ctl: () => kit.emittedOf('quorix://cam-ctl') };
}

const ctlOf = (open, extra = {}) => ({ open, mode: 'single', netId: null, identity: null, w: 0, h: 0, ...extra });

test('nothing is sent until the visibility is settled; then one cam-ctl per show and per hide', async () => {
  const { kit, env, ctl } = await cam({ 'window.isVisible': { hang: true } });
  kit.send('quorix://cam-hello', {});
  kit.send('quorix://state', snap([net('a', ['BRAVO'])]));
  kit.send('quorix://cam-select', { netId: 'a' });
  env.window.dispatchEvent(new env.window.Event('resize'));
  env.clock.advance(1000);
  assert.deepEqual(ctl(), [], 'unsettled: silent');

  kit.send('quorix://cam-visible', { visible: true });
  assert.deepEqual(ctl(), [ctlOf(true, { netId: 'a', identity: 'BRAVO' })]);
  kit.send('quorix://cam-visible', { visible: true });
  assert.equal(ctl().length, 1, 'a show that changes nothing sends nothing');
  kit.send('quorix://cam-visible', { visible: false });
  kit.send('quorix://cam-visible', { visible: false });
  assert.deepEqual(ctl().map((c) => c.open), [true, false]);
  assert.equal(env.$('#placeholder').hidden, false);
});

test('the start query settles the visibility', async () => {
  const rows = [
    ['visible', { resolve: true }, [true]],
    ['hidden', { resolve: false }, []],
    ['refused counts as hidden', { reject: 'window.isVisible is not allowed' }, []],
  ];
  for (const [label, plan, opens] of rows) {
    const { kit, ctl } = await cam({ 'window.isVisible': plan });
    assert.deepEqual(ctl().map((c) => c.open), opens, label);
    kit.send('quorix://cam-hello', {});
    assert.deepEqual(ctl().map((c) => c.open), [...opens, opens.length > 0], `${label}: settled, so hello answers`);
  }
});

test('the selection follows who is live and falls back to AUTO', async () => {
  const { kit, ctl } = await cam({ 'window.isVisible': { resolve: true } });
  const last = () => { const all = ctl(); return [all.length, all[all.length - 1].netId, all[all.length - 1].identity]; };
  assert.deepEqual(last(), [1, null, null]);
  kit.send('quorix://state', snap([net('a', ['BRAVO', 'CHARLIE']), net('b', ['DELTA'])]));
  assert.deepEqual(last(), [1, null, null], 'AUTO stays AUTO: no cam-ctl for a snapshot');
  kit.send('quorix://cam-select', { netId: 'a' });
  assert.deepEqual(last(), [2, 'a', 'BRAVO'], 'a net-only selection lands on its first operator');
  kit.send('quorix://cam-select', { netId: 'a', identity: 'CHARLIE' });
  assert.deepEqual(last(), [3, 'a', 'CHARLIE']);
  kit.send('quorix://state', snap([net('a', ['BRAVO', 'CHARLIE']), net('b', ['DELTA']), net('c')]));
  assert.equal(ctl().length, 3, 'a snapshot that keeps the selection sends nothing');
  kit.send('quorix://state', snap([net('a', ['BRAVO']), net('b', ['DELTA'])]));
  assert.deepEqual(last(), [4, 'a', 'BRAVO'], 'the selected operator stopped: the next on the net');
  kit.send('quorix://state', snap([net('a'), net('b', ['DELTA'])]));
  assert.deepEqual(last(), [5, null, null], 'the last one on the net stopped: AUTO');
  kit.send('quorix://cam-select', { netId: 'b', identity: 7 });
  assert.deepEqual(last(), [6, 'b', 'DELTA'], 'an identity that is not text counts as none');
  kit.send('quorix://cam-select', { netId: 'nobody-live' });
  assert.deepEqual(last(), [7, null, null], 'a net where nobody is live: AUTO, still one cam-ctl');
  kit.send('quorix://cam-select', { identity: 'DELTA' });
  kit.send('quorix://cam-select', null);
  assert.equal(ctl().length, 7, 'no netId: ignored');
});

test('the picker is rebuilt only when its list or the selection changes', async () => {
  const { kit, env } = await cam({ 'window.isVisible': { resolve: true } });
  const picker = env.$('#picker');
  assert.deepEqual([...picker.options].map((o) => [o.value, o.text]), [['', 'AUTO']]);
  kit.send('quorix://state', snap([net('a', ['BRAVO']), net('b', ['<b>x</b>'])]));
  assert.deepEqual([...picker.options].map((o) => [o.value, o.text]), [['', 'AUTO'], ['0', 'BRAVO · A'], ['1', '<b>x</b> · B']]);
  const same = snap([net('a', ['BRAVO'], { listening: false }), net('b', ['<b>x</b>']), net('c')]);
  assert.equal(await env.mutations(() => kit.send('quorix://state', same)), 0);

  picker.value = '1';
  picker.dispatchEvent(new env.window.Event('change'));
  const ctl = kit.emittedOf('quorix://cam-ctl');
  assert.deepEqual([ctl.at(-1).netId, ctl.at(-1).identity], ['b', '<b>x</b>']);
  assert.equal(picker.value, '1');
  picker.value = '';
  picker.dispatchEvent(new env.window.Event('change'));
  assert.equal(kit.emittedOf('quorix://cam-ctl').at(-1).netId, null);
});

test('the mode button flips single and multi, hides the picker and survives a reload', async () => {
  const first = await cam({ 'window.isVisible': { resolve: true } });
  first.env.click(first.env.$('#modeBtn'));
  assert.equal(first.env.$('#modeBtn').textContent, 'MULTI');
  assert.equal(first.env.$('#picker').hidden, true);
  assert.equal(first.ctl().at(-1).mode, 'multi');
  assert.equal(first.env.window.localStorage.getItem('quorix_cam_mode'), 'multi');

  const again = await cam({ 'window.isVisible': { resolve: true } }, { local: { quorix_cam_mode: 'multi' } });
  assert.equal(again.env.$('#modeBtn').textContent, 'MULTI');
  assert.equal(again.ctl()[0].mode, 'multi');
  const odd = await cam({}, { local: { quorix_cam_mode: 'grid' } });
  assert.equal(odd.env.$('#modeBtn').textContent, 'SINGLE');
});

test('a resize sends one cam-ctl once it settles; CLOSE only asks the shell', async () => {
  const { env, kit, ctl } = await cam({ 'window.isVisible': { resolve: true } });
  for (let i = 0; i < 5; i++) {
    env.window.dispatchEvent(new env.window.Event('resize'));
    env.clock.advance(100);
  }
  assert.equal(ctl().length, 1);
  env.clock.advance(200);
  assert.equal(ctl().length, 2);
  env.click(env.$('#closeBtn'));
  await env.settle();
  assert.deepEqual(kit.callsOf('set_cam_visible').map((c) => c.args), [{ visible: false }]);
  assert.equal(ctl().length, 2, 'the shell\'s cam-visible sends the closing cam-ctl');
});

test('interactive mode shows the header and grip; opacity reaches the video area only', async () => {
  const { kit, env } = await cam({ overlay_mode: { resolve: true }, get_config: { resolve: { overlay: { opacity: 40 } } } });
  await env.settle();
  assert.ok(env.document.body.classList.contains('interactive'));
  assert.equal(env.document.documentElement.style.getPropertyValue('--alpha'), '0.4');
  kit.send('quorix://overlay-mode', false);
  kit.send('quorix://overlay-opacity', 0);
  assert.equal(env.document.body.classList.contains('interactive'), false);
  assert.equal(env.document.documentElement.style.getPropertyValue('--alpha'), '0.85');
});

// ---- the answering side, in Chromium, against a test offerer in the same page

// A page interface whose events the test delivers; installed before the page's script.
function installTestKit() {
  const handlers = new Map();
  const emitted = [];
  const ok = (v) => Promise.resolve(v === undefined ? null : v);
  window.__QUORIX_KIT__ = {
    invoke: (cmd) => ok(cmd === 'get_config' ? { overlay: { opacity: 85 } } : cmd === 'overlay_mode' ? false : null),
    event: {
      listen: (name, fn) => { (handlers.get(name) || handlers.set(name, []).get(name)).push(fn); return ok(() => {}); },
      emit: (name, payload) => { emitted.push({ name, payload }); return ok(); },
    },
    window: { isVisible: () => ok(true), startDragging: () => ok(), startResizeDragging: () => ok() },
  };
  window.__kit = { emitted, send: (name, payload) => (handlers.get(name) || []).forEach((fn) => fn(payload, name)) };
}

// Offers a canvas track the way the main window's compositor does: no ICE
// servers, the offer after gathering, the answer applied when it comes. Each wait
// is one of the page's own (named if it never ends), none inside one long evaluate.
async function offerStream(page) {
  await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext('2d');
    let n = 0;
    window.__drawTimer = setInterval(() => { g.fillStyle = n++ % 2 ? '#c04040' : '#4040c0'; g.fillRect(0, 0, 320, 180); }, 50);
    const stream = canvas.captureStream(15);
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.__offerer = pc;
    pc.addTrack(stream.getVideoTracks()[0], stream);
    await pc.setLocalDescription(await pc.createOffer());
  });
  // On loopback gathering completes; the offer carries every candidate.
  await page.waitForFunction(() => window.__offerer.iceGatheringState === 'complete');
  await page.evaluate(() => window.__kit.send('quorix://cam-offer', { sdp: window.__offerer.localDescription.sdp }));
  await page.waitForFunction(() => window.__kit.emitted.some((e) => e.name === 'quorix://cam-answer'));
  await page.evaluate(async () => {
    const answer = window.__kit.emitted.find((e) => e.name === 'quorix://cam-answer');
    await window.__offerer.setRemoteDescription({ type: 'answer', sdp: answer.payload.sdp });
  });
}

let h;
before(async () => { h = await startHarness(); });
after(() => h?.close());

test('a test offerer\'s stream is shown, and cam-idle brings the placeholder back', async () => {
  const page = await h.open({ path: 'cam.html', shell: false, init: installTestKit });
  await page.waitForFunction(() => window.__kit.emitted.some((e) => e.name === 'quorix://cam-ctl'));
  const first = await page.evaluate(() => window.__kit.emitted.filter((e) => e.name === 'quorix://cam-ctl').map((e) => e.payload));
  assert.equal(first.length, 1);
  assert.equal(first[0].open, true);
  assert.ok(first[0].w > 0 && first[0].h > 0, 'the video area in device pixels');

  await offerStream(page);
  await page.waitForFunction(() => {
    const v = document.getElementById('video');
    return document.getElementById('placeholder').hidden && v.srcObject && v.videoWidth === 320;
  });

  await page.evaluate(() => window.__kit.send('quorix://cam-idle', {}));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('placeholder').hidden, document.getElementById('video').srcObject]),
    [false, null]);
  assert.deepEqual(page.pageErrors, []);
  await page.evaluate(() => clearInterval(window.__drawTimer));
});

test('the placeholder\'s advice is what holds on X11: shown over a fullscreen game window, hidden only by a display grab', async () => {
  const { env } = await cam();
  const advice = env.$('#placeholder .small').textContent;
  assert.match(advice, /over a fullscreen game window/);
  assert.match(advice, /grabs the display exclusively/);
  assert.doesNotMatch(advice, /cannot draw over|use borderless/);
});
