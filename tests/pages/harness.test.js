// The support pieces later page tests stand on: the fake server seen from the
// page's origin, the fake LiveKit's media and events, and the probe page.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { fakeToken } = require('./support/fake_livekit');
const { useBrowserAndServer } = require('./support/suite');
const { pageClock } = require('./support/clock');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

test('the fake server answers a cross-origin page with CORS, logs requests and injects failures', async () => {
  server.route('POST', '/api/echo', ({ body, headers }) => ({ json: { got: body, auth: headers.authorization } }));
  const page = await h.open({ shell: false });
  const call = (init) => page.evaluate(async (origin, i) => {
    try {
      const r = await fetch(`${origin}/api/echo`, i);
      return { status: r.status, body: await r.json() };
    } catch (e) {
      return { error: e.name };
    }
  }, server.origin, init);
  const init = { method: 'POST', headers: { Authorization: 'Bearer t', 'Content-Type': 'application/json' }, body: '{"a":1}' };

  assert.deepEqual(await call(init), { status: 200, body: { got: { a: 1 }, auth: 'Bearer t' } });
  assert.equal(server.preflights('/api/echo').length > 0, true, 'a preflight was answered');
  assert.equal(server.requests('POST', '/api/echo').at(-1).headers.origin, h.origin);

  server.fail('POST', '/api/echo', { status: 503, times: 1 });
  assert.equal((await call(init)).status, 503);
  assert.equal((await call(init)).status, 200, 'the failure was used up');

  // Chromium retries a dropped request once on a fresh connection, so drop them all.
  server.fail('POST', '/api/echo', { drop: true });
  assert.deepEqual(await call(init), { error: 'TypeError' });
  server.clearFailures();

  server.fail('POST', '/api/echo', { delayMs: 300, times: 1 });
  const t0 = Date.now();
  assert.equal((await call(init)).status, 200);
  assert.ok(Date.now() - t0 >= 300);
  await page.closeAll();
});

test('the fake LiveKit connects, delivers remote media and events, and logs page operations in order', async () => {
  const page = await h.open({ shell: false });
  const result = await page.evaluate(async (token) => {
    const L = window.LivekitClient;
    const events = [];
    const room = new L.Room();
    room.on(L.RoomEvent.ParticipantConnected, (p) => events.push(`joined ${p.identity}`));
    room.on(L.RoomEvent.TrackSubscribed, (t, pub, p) => events.push(`track ${p.identity} ${pub.source}`));
    room.on(L.RoomEvent.TrackUnmuted, (pub, p) => events.push(`unmuted ${p.identity}`));
    room.on(L.RoomEvent.DataReceived, (payload, p, kind, topic) => events.push(`data ${topic} ${new TextDecoder().decode(payload)}`));
    room.on(L.RoomEvent.Disconnected, (reason) => events.push(`gone ${reason}`));
    await room.connect('wss://media.test', token);
    __fakeLivekit.addParticipant('net-1', 'BRAVO');
    __fakeLivekit.publishAudio('net-1', 'BRAVO');
    __fakeLivekit.setMuted('net-1', 'BRAVO', L.Track.Source.Microphone, false);
    __fakeLivekit.sendData('net-1', 'BRAVO', { text: 'hi' }, 'netchat');

    const remote = room.remoteParticipants.get('BRAVO').getTrackPublication(L.Track.Source.Microphone).track;
    const el = remote.attach();
    const live = el.srcObject.getAudioTracks()[0].readyState;

    const ctx = new AudioContext();
    const dest = ctx.createMediaStreamDestination();
    const mic = new L.LocalAudioTrack(dest.stream.getAudioTracks()[0]);
    await room.localParticipant.publishTrack(mic);
    await mic.unmute();
    await mic.mute();
    await room.localParticipant.publishData(new TextEncoder().encode('{"x":1}'), { reliable: true, topic: 'netchat' });
    __fakeLivekit.serverDisconnect('net-1', L.DisconnectReason.DUPLICATE_IDENTITY);
    return { events, live, ops: __fakeLivekit.log.map((o) => `${o.op}${o.topic ? ' ' + o.topic : ''}`), self: room.localParticipant.identity };
  }, fakeToken('net-1', 'ALPHA'));
  assert.deepEqual(result.events, ['joined BRAVO', 'track BRAVO microphone', 'unmuted BRAVO', 'data netchat {"text":"hi"}', 'gone 2']);
  assert.equal(result.live, 'live');
  assert.equal(result.self, 'ALPHA');
  assert.deepEqual(result.ops, ['connect', 'attach', 'publishTrack', 'unmute', 'mute', 'publishData netchat']);
  await page.closeAll();
});

test('under the fake LiveKit the comms page never compiles the pinned library, and its own script still runs', async () => {
  const page = await h.open({ shell: false });
  const cdp = await page.createCDPSession();
  const parsed = [];
  cdp.on('Debugger.scriptParsed', (e) => parsed.push(e.url));
  await cdp.send('Debugger.enable');
  parsed.length = 0;
  await page.reopen();
  await cdp.detach();
  const compiled = parsed.filter((u) => u.startsWith(h.origin)).map((u) => new URL(u).pathname);
  assert.deepEqual([...new Set(compiled)], ['/index.html'], 'only the page itself');
  assert.deepEqual(await page.evaluate(() => [typeof boot, LivekitClient.Room === new LivekitClient.Room().constructor,
    typeof __fakeLivekit.log]), ['function', true, 'object']);
  await page.closeAll();
});

test('the page clock owns the page\'s time of day: it moves only when the test moves it, and dates given a time are untouched', async () => {
  const page = await h.open({ shell: false, init: pageClock('none') });
  const read = () => page.evaluate(async () => {
    const first = [Date.now(), new Date().getTime()];
    // Real time passes in the page; the clock's does not.
    await new Promise((r) => setTimeout(r, 20));
    return { now: Date.now(), made: new Date().getTime(), first, text: Date() === new Date(Date.now()).toString() };
  });
  const at = await read();
  assert.deepEqual([at.first, at.made, at.text], [[at.now, at.now], at.now, true]);
  await page.evaluate(() => __clock.advance(61000));
  const later = await read();
  assert.equal(later.now - at.now, 61000);
  assert.equal(later.made, later.now);
  assert.deepEqual(await page.evaluate(() => [new Date(0).getTime(), new Date(2030, 0, 2).getDate(), Date.UTC(1970, 0, 1, 0, 0, 1),
    new Date() instanceof Date, Object.prototype.toString.call(new Date()), typeof Date.parse('2030-01-01')]),
  [0, 2, 1000, true, '[object Date]', 'number']);
  await page.closeAll();
});

test('without the shell the screen-capture probe still runs its checks', async () => {
  const page = await h.open({ shell: false, path: 'screentest.html' });
  // The request without a gesture may wait on a picker that never comes when headless.
  await page.waitForFunction(() => document.querySelectorAll('#features .row').length >= 5);
  const rows = await page.evaluate(() => [...document.querySelectorAll('.row')].map((r) => r.querySelector('.k').textContent));
  for (const key of ['shell page interface', 'Chromium version', 'Edge/WebView2 version', 'secure context', 'origin',
    'navigator.mediaDevices', 'getUserMedia (mic baseline)', 'getDisplayMedia',
    'getSupportedConstraints().displaySurface', 'RTCPeerConnection']) {
    assert.ok(rows.includes(key), key);
  }
  const env = await page.evaluate(() => document.querySelector('#env .row .v').textContent);
  assert.equal(env, 'NO — not running in the app');
  assert.equal(await page.evaluate(() => document.getElementById('result').textContent), 'Not attempted yet. Click the button above.');
  assert.deepEqual(page.pageErrors, []);
  await page.closeAll();
});

test('under the shell the probe sends each row and step to the log', async () => {
  const page = await h.open({ path: 'screentest.html' });
  await page.waitForFunction(() => __shellRecorder.callsOf('diag').some((c) => c.args.msg === '[screentest] probe loaded'));
  const lines = await page.evaluate(() => __shellRecorder.callsOf('diag').map((c) => c.args.msg));
  assert.ok(lines.includes('[screentest] shell page interface = yes'));
  assert.ok(lines.includes('[screentest] probe loaded'));
  assert.ok(lines.every((l) => l.startsWith('[screentest] ')));
  await page.closeAll();
});
