// Zarezero Dod in Chromium against the fake server and the fake LiveKit: going
// live and stopping, the pre-flight and the picker, watching, watchers and the
// directory. Remote shares are canvas streams; the picker is held by the fake.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { answerModal, painted } = require('./support/comms_session');
const { netsWorld, netsTab, CHANNELS, row } = require('./support/nets_session');
const { advance } = require('./support/live_session');
const { pageClock } = require('./support/clock');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

const NETS = () => CHANNELS().concat([row('1', 'ONE'), row('12', 'TWELVE')]);

// One tab for the file, loaded anew for each test with that test's init (none
// given is none, not the last test's).
const loadTab = netsTab(() => ({ h, server }));

async function open(opts = {}) {
  const w = netsWorld(server, { channels: NETS() });
  w.nets.mayShare = opts.mayShare !== false;
  if (opts.presence) w.live.presence = opts.presence;
  const page = await loadTab({ token: opts.token || 'tok-a', init: opts.init || [] });
  return { page, ...w };
}

const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-msg'), (l) => l.textContent));
const count = (list, text) => list.filter((l) => l.includes(text)).length;
const ops = (page, op) => page.evaluate((o) => __fakeLivekit.log.filter((e) => e.op === o), op);
const listen = (page, id) => page.evaluate((i) => toggleListen(i), id);
const select = (page, id) => page.evaluate((i) => { selectChannel(i); renderRoster(false); }, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('going live, LOW while live, two stops at once, and leaving the net', async () => {
  const { page } = await open();
  await listen(page, 'alpha');
  await select(page, 'alpha');
  assert.equal(await textOf(page, 'shareHint'), 'Broadcasts to ALPHA NET. Everyone monitoring that net can watch.');
  await page.click('#shareBtn');
  assert.equal(await textOf(page, 'preflightNet'), 'ALPHA NET');
  await page.click('#preflightGoBtn');
  await page.waitForFunction(() => sharingNet === 'alpha');
  const [start] = await ops(page, 'setScreenShareEnabled');
  assert.deepEqual([start.enabled, start.options, start.publishOptions], [true,
    { audio: false, resolution: { width: 1920, height: 1080, frameRate: 30 } },
    { videoEncoding: { maxBitrate: 3000000, maxFramerate: 30 }, simulcast: false }]);
  assert.equal(await textOf(page, 'shareBtn'), '■ STOP ZAREZERO DOD — ALPHA NET');
  assert.equal(count(await logTexts(page), 'ALPHA: went live on Zarezero Dod at HIGH (1080p30 @ 3 Mbps)'), 1);

  // Until the pre-flight's shield has gone, a click there lands on the shield.
  await page.waitForFunction(() => document.getElementById('camPreflightOverlay').hidden);
  await painted(page);
  await page.click('#camQuality [data-q="low"]');
  await page.waitForFunction(() => __fakeLivekit.log.some((e) => e.op === 'setParameters'));
  const [params] = await ops(page, 'setParameters');
  assert.deepEqual(params.encodings, [{ maxBitrate: 800000, maxFramerate: 15 }]);
  await page.waitForFunction(() => document.getElementById('log').textContent.includes('Zarezero Dod now LOW'));
  assert.equal(count(await logTexts(page),
    'Zarezero Dod now LOW — bitrate and framerate applied live; 1280x720 takes effect next share'), 1);

  // The STOP button and the browser's own stop bar in the same instant.
  await page.evaluate(() => {
    __fakeLivekit.endLocalScreen('alpha');
    return stopScreenShare();
  });
  // The bar's stop ends the share on its own path; both have run once its line is in.
  await page.waitForFunction(() => document.getElementById('log').textContent.includes('ended Zarezero Dod'));
  assert.equal(count(await logTexts(page), 'ended Zarezero Dod'), 1);
  assert.equal((await ops(page, 'setScreenShareEnabled')).filter((e) => !e.enabled).length, 1);

  await page.evaluate(() => beginScreenShare());
  assert.equal(await page.evaluate(() => sharingNet), 'alpha');
  await listen(page, 'alpha');
  assert.equal(count(await logTexts(page), 'SYSTEM: Zarezero Dod on ALPHA NET ended with the net'), 1);
  assert.equal(await page.evaluate(() => sharingNet), null);
  await listen(page, 'bravo');
  await select(page, 'bravo');
  assert.equal(await page.evaluate(() => document.getElementById('shareBtn').disabled), false, 'SHARE usable on another net');
  assert.deepEqual(page.pageErrors, []);
});

test('the pre-flight: Escape, the target moving, a double GO LIVE, and leaving while the picker is open', async () => {
  const { page } = await open();
  await page.evaluate(() => __fakeLivekit.holdPicker());
  await listen(page, 'alpha');
  await listen(page, 'bravo');
  await select(page, 'alpha');
  const starts = async () => (await ops(page, 'setScreenShareEnabled')).filter((e) => e.enabled).length;
  const settleShield = () => page.waitForFunction(() => document.getElementById('camPreflightOverlay').hidden);
  // GO LIVE on offer. Once closed, the box hides at once and the shield after it,
  // so "not offered" holds for good where "box hidden" lasts only the shield's time.
  const offered = () => page.evaluate(() => !document.getElementById('camPreflightOverlay').hidden
    && !document.getElementById('camPreflightBox').hidden);

  await page.click('#shareBtn');
  assert.equal(await offered(), true, 'SHARE opens the pre-flight');
  await page.keyboard.press('Escape');
  await settleShield();
  assert.equal(await starts(), 0, 'Escape never starts');

  // An order moves the active net while the dialog is up; the dialog follows
  // the move on its next paint.
  await page.click('#shareBtn');
  assert.equal(await offered(), true);
  await page.evaluate(() => { obeyOrder({ netId: 'bravo', from: 'BRAVO' }, session); });
  await painted(page);
  assert.equal(await offered(), false, 'closed under the move');
  await settleShield();
  assert.equal(await starts(), 0);

  // A GO LIVE landing in the same instant as the order, before that paint, is
  // refused by name.
  await select(page, 'alpha');
  await page.click('#shareBtn');
  assert.equal(await textOf(page, 'preflightNet'), 'ALPHA NET');
  await page.evaluate(() => {
    obeyOrder({ netId: 'bravo', from: 'BRAVO' }, session);
    document.getElementById('preflightGoBtn').click();
  });
  assert.equal(count(await logTexts(page),
    'Zarezero Dod not started — the dialog named ALPHA NET, but the active net is now BRAVO NET. Nothing was broadcast; press SHARE again to go live on BRAVO NET.'), 1);
  await settleShield();
  assert.equal(await starts(), 0);

  // A double-click on GO LIVE: the second click meets the shield, not the rail.
  await page.click('#shareBtn');
  const go = await page.$('#preflightGoBtn');
  const box = await go.boundingBox();
  const behind = await page.evaluate(() => channels.map((n) => [n.id, n.listening]));
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 1 });
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 2 });
  await page.waitForFunction(() => __fakeLivekit.pickersOpen() === 1);
  assert.equal(await starts(), 1, 'one capture');
  assert.deepEqual(await page.evaluate(() => channels.map((n) => [n.id, n.listening])), behind, 'nothing behind changed');
  assert.equal(await textOf(page, 'shareHint'), 'waiting for your screen picker…');

  // Leaving while the picker is open, whether the publish then lands or fails.
  for (const answer of [{}, { error: { name: 'Error', message: 'publication timed out' } }]) {
    if (!(await page.evaluate(() => shareStarting))) {
      await listen(page, 'bravo');
      await page.evaluate(() => { beginScreenShare(); });
      await page.waitForFunction(() => __fakeLivekit.pickersOpen() === 1);
    }
    await listen(page, 'bravo');
    const want = answer.error ? 2 : 1;
    await page.evaluate((a) => __fakeLivekit.answerPicker(a), answer);
    await page.waitForFunction((n) => document.getElementById('log').textContent
      .split('you left BRAVO NET while the picker was open — nothing was broadcast').length - 1 === n, {}, want);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
    const lines = await logTexts(page);
    assert.equal(count(lines, 'you left BRAVO NET while the picker was open — nothing was broadcast'), want, JSON.stringify(answer));
    assert.equal(await page.evaluate(() => shareStarting), null);
    assert.equal(count(lines, 'could not start'), 0);
    assert.equal(await page.evaluate(() => sharingNet), null);
  }
  const bravo = (await ops(page, 'setScreenShareEnabled')).filter((e) => e.room === 'bravo');
  assert.deepEqual(bravo.map((e) => e.enabled), [true, false, true], 'the landed publish was turned off');
  assert.deepEqual(page.pageErrors, []);
});

test('the grant withdrawn while the picker is open, and while live, ends the share', async () => {
  const { page } = await open();
  await listen(page, 'alpha');
  await select(page, 'alpha');
  await page.evaluate(() => __fakeLivekit.holdPicker());
  await page.evaluate(() => { beginScreenShare(); });
  await page.waitForFunction(() => __fakeLivekit.pickersOpen() === 1);
  await page.evaluate(() => __fakeLivekit.setPermissions('alpha', { canPublish: true, canPublishSources: [2] }));
  await page.evaluate(() => __fakeLivekit.answerPicker({}));
  await page.waitForFunction(() => shareStarting === null && document.getElementById('log').textContent.includes('while the picker was open'));
  assert.equal(count(await logTexts(page),
    'COMMAND withdrew your Zarezero Dod grant while the picker was open — nothing was broadcast on ALPHA NET'), 1);
  assert.deepEqual((await ops(page, 'setScreenShareEnabled')).map((e) => e.enabled), [true, false]);
  assert.equal(await page.evaluate(() => sharingNet), null);

  await page.evaluate(() => __fakeLivekit.setPermissions('alpha', { canPublish: true, canPublishSources: [] }));
  await page.evaluate(() => { beginScreenShare(); });
  await page.evaluate(() => __fakeLivekit.answerPicker({}));
  await page.waitForFunction(() => sharingNet === 'alpha');
  await page.evaluate(() => __fakeLivekit.setPermissions('alpha', { canPublish: true, canPublishSources: [2] }));
  await page.waitForFunction(() => sharingNet === null && document.getElementById('log').textContent.includes('ended Zarezero Dod'));
  assert.equal(count(await logTexts(page), 'COMMAND withdrew your Zarezero Dod grant — your share on ALPHA NET was stopped'), 1);
  assert.deepEqual((await ops(page, 'setScreenShareEnabled')).map((e) => e.enabled), [true, false, true, false]);
});

test('names from the server and from other operators reach every Zarezero Dod surface as text', async () => {
  const XSS = '<img src=x onerror="window.__xss=1">';
  const w = netsWorld(server, { channels: [row('alpha', 'ALPHA NET'), row('x', `NET ${XSS}`)] });
  w.nets.mayShare = true;
  w.live.presence = { nets: {}, cams: { x: [`OP ${XSS}`] }, live: true };
  const page = await loadTab({ token: 'tok-a', init: [] });
  await listen(page, 'alpha');
  await page.evaluate((id) => {
    __fakeLivekit.addParticipant('alpha', id);
    __fakeLivekit.publishScreen('alpha', id);
    openShareViewer();
  }, `OP ${XSS}`);
  await page.evaluate(() => refreshPresence());
  await page.evaluate(() => openCamDirectory());
  const asked = page.evaluate((id) => watchCam('x', id), `OP ${XSS}`);
  const modal = await page.evaluate(() => new Promise((r) => setTimeout(() => r(document.getElementById('modalBody').textContent), 50)));
  await answerModal(page, false);
  await asked;
  await painted(page);
  const seen = await page.evaluate(() => ({
    xss: window.__xss === undefined,
    imgs: ['toasts', 'shareOverlay', 'camDirOverlay', 'modalOverlay', 'channels', 'roster', 'log']
      .reduce((n, id) => n + document.getElementById(id).querySelectorAll('img').length, 0),
    toast: document.querySelector('#toasts .toast-body').textContent,
    tab: document.querySelector('#shareTabs button').textContent,
    dir: Array.from(document.querySelectorAll('#camDirList .cam-dir-row'), (r) => r.textContent),
    tip: document.querySelector('#camDirList button').title,
  }));
  assert.deepEqual(seen, {
    xss: true, imgs: 0,
    toast: `OP ${XSS} is live on ALPHA NET`,
    tab: `OP ${XSS} · ALPHA NET`,
    dir: [`OP ${XSS}ALPHA NETMONITORINGWATCH`, `OP ${XSS}NET ${XSS}NOT ON THIS NETLISTEN + WATCH`],
    tip: `Open the viewer on OP ${XSS}'s stream — it is already arriving here`,
  });
  assert.ok(modal.startsWith(`OP ${XSS} is live on NET ${XSS}, but you are not monitoring that net`), modal);
});

test('viewing: the stage, the route in through an unmonitored net, and releasing one net', async () => {
  const { page } = await open();
  await listen(page, 'alpha');
  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'BRAVO');
    __fakeLivekit.publishScreen('alpha', 'BRAVO');
  });
  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.publishScreen('alpha', 'CHARLIE', { colour: '#603020' });
  });
  assert.equal(await page.evaluate(() => shareViewing), 'alpha/BRAVO', 'the second arrival does not take the stage');
  const toasts = await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast-body'), (t) => t.textContent));
  assert.deepEqual(toasts, ['BRAVO is live on ALPHA NET', 'CHARLIE is live on ALPHA NET']);
  await page.evaluate(() => openShareViewer());
  const stage = await page.evaluate(() => ({
    tabs: Array.from(document.querySelectorAll('#shareTabs button'), (b) => [b.textContent, b.classList.contains('on')]),
    video: document.querySelector('#shareStage video') === shareEntry('alpha', 'BRAVO').el,
    label: document.querySelector('#shareStage .share-label').textContent,
    mode: document.getElementById('shareModeBtn').textContent,
  }));
  assert.deepEqual(stage, {
    tabs: [['BRAVO · ALPHA NET', true], ['CHARLIE · ALPHA NET', false]],
    video: true, label: 'BRAVO  ·  ALPHA NET', mode: '▦ MULTIVIEW (2)',
  });
  await page.evaluate(() => closeShareViewer());

  // bravo is not monitored: the question first; no, then yes.
  const before = await page.evaluate(() => [findNet('bravo').listening, rooms.has('bravo'), shareViewing]);
  let asked = page.evaluate(() => watchCam('bravo', 'DELTA'));
  const declined = await answerModal(page, false).then(() => asked);
  assert.equal(declined, false);
  assert.deepEqual(await page.evaluate(() => [findNet('bravo').listening, rooms.has('bravo'), shareViewing]), before);
  assert.equal(await shown(page, 'shareOverlay'), false);
  asked = page.evaluate(() => watchCam('bravo', 'DELTA'));
  assert.equal(await answerModal(page, true).then(() => asked), true);
  assert.deepEqual(await page.evaluate(() => [findNet('bravo').listening, rooms.has('bravo')]), [true, true]);
  assert.equal(await shown(page, 'shareOverlay'), true);
  // The stream asked for takes the stage when it arrives, after the join.
  const staged = await page.evaluate(() => {
    __fakeLivekit.addParticipant('bravo', 'DELTA');
    __fakeLivekit.publishScreen('bravo', 'DELTA');
    return [shareViewing, document.querySelector('#shareStage video') === shareEntry('bravo', 'DELTA').el];
  });
  assert.deepEqual(staged, ['bravo/DELTA', true]);

  // Net "1" is not a prefix of net "12".
  await listen(page, '1');
  await listen(page, '12');
  const left = await page.evaluate(() => {
    for (const net of ['1', '12']) {
      __fakeLivekit.addParticipant(net, 'ECHO');
      __fakeLivekit.publishScreen(net, 'ECHO');
      camRefreshing.set(`${net}/ECHO`, true);
    }
    dropNetShares('1');
    return { nets: Array.from(screenShares.keys()), refreshing: Array.from(camRefreshing.keys()) };
  });
  assert.deepEqual(left, { nets: ['alpha', 'bravo', '12'], refreshing: ['12/ECHO'] });
  assert.deepEqual(page.pageErrors, []);
});

test('watchers: the beacon follows what is on screen; stale, echo and the line', async () => {
  const { page } = await open({ init: pageClock('intervals of a second or more') });
  await listen(page, 'alpha');
  const beacon = () => page.evaluate(() => __clock.periods().includes(15000));
  const sent = async () => (await ops(page, 'publishData')).filter((e) => e.topic === 'camview').map((e) => `${e.room}:${e.text}`);
  await page.evaluate(() => openShareViewer());
  assert.equal(await beacon(), false, 'an empty stage starts no beacon');
  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'BRAVO');
    __fakeLivekit.publishScreen('alpha', 'BRAVO');
  });
  assert.equal(await beacon(), true, 'a stream arriving while open starts it');
  assert.deepEqual(await sent(), ['alpha:{"watching":"alpha"}']);
  assert.equal(await textOf(page, 'shareWatchers'), 'Nobody else is watching this yet.');
  await advance(page, 15000);
  assert.deepEqual(await sent(), ['alpha:{"watching":"alpha"}', 'alpha:{"watching":"alpha"}'], 'repeated at 15 s');

  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.addParticipant('alpha', 'ALPHA');
    __fakeLivekit.sendData('alpha', 'CHARLIE', { watching: 'alpha' }, 'camview');
    __fakeLivekit.sendData('alpha', 'ALPHA', { watching: 'alpha' }, 'camview');
  });
  assert.equal(await textOf(page, 'shareWatchers'), 'WATCHING (2): ALPHA  ·  CHARLIE');
  assert.deepEqual(await page.evaluate(() => camWatchers('alpha')), ['CHARLIE'], 'own echo ignored');
  // The page's Date.now is the clock's: the watchers age only as the test moves it.
  await advance(page, 39000);
  await page.evaluate(() => renderCamWatchers());
  assert.equal(await textOf(page, 'shareWatchers'), 'WATCHING (2): ALPHA  ·  CHARLIE', 'fresh at 39 s');
  await advance(page, 2000);
  await page.evaluate(() => renderCamWatchers());
  assert.equal(await textOf(page, 'shareWatchers'), 'Nobody else is watching this yet.', 'stale at 41 s');

  await page.evaluate(() => __fakeLivekit.unpublish('alpha', 'BRAVO', 'screen_share'));
  assert.equal((await sent()).at(-1), 'alpha:{"stopped":"alpha"}');
  assert.equal(await beacon(), false, 'the last stream going stops it');
  await advance(page, 15000);
  assert.equal((await sent()).at(-1), 'alpha:{"stopped":"alpha"}', 'and nothing more is sent');

  // Nobody live anywhere: a presence poll at rest touches neither header button.
  await page.evaluate(() => {
    window.__headerMutations = [];
    const watch = new MutationObserver((records) => window.__headerMutations.push(...records.map((r) => r.attributeName || r.type)));
    for (const id of ['camLiveBtn', 'camDirBtn']) {
      watch.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    }
  });
  await advance(page, 8000);
  assert.deepEqual(await page.evaluate(() => __headerMutations), []);

  // The desktop CAM panel alone keeps the beacon going.
  await page.evaluate(() => { closeShareViewer(); window.QUORIX_APP.setOverlayCamWatch(['alpha']); });
  assert.equal(await beacon(), true);
  assert.deepEqual(page.pageErrors, []);
});

test('the directory: row states, a poll that changed nothing, and a stale feed', async () => {
  const presence = {
    nets: { alpha: ['BRAVO', 'CHARLIE'] }, live: true,
    cams: { alpha: ['BRAVO', 'CHARLIE', 'DELTA'], bravo: ['ECHO'], command: ['FOX'] },
  };
  const { page } = await open({ token: 'tok-b', presence, init: pageClock('intervals of a second or more') });
  await listen(page, 'alpha');
  await page.evaluate(() => {
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.publishScreen('alpha', 'CHARLIE');
  });
  await advance(page, 4000);
  await page.click('#camDirBtn');
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#camDirList .cam-dir-row'), (r) => {
    const b = r.querySelector('button');
    return [r.querySelector('.cam-dir-who').textContent, r.querySelector('.cam-dir-net').textContent,
      r.querySelector('.cam-dir-tag').textContent, b ? b.textContent : null];
  }));
  assert.deepEqual(rows, [
    ['BRAVO', 'ALPHA NET', 'YOU — LIVE', null],
    ['CHARLIE', 'ALPHA NET', 'MONITORING', 'WATCH'],
    ['DELTA', 'ALPHA NET', 'NOT ARRIVING', 'OPEN VIEWER'],
    ['ECHO', 'BRAVO NET', 'NOT ON THIS NET', 'LISTEN + WATCH'],
  ], 'a COMMAND net is left out for a member');
  const header = await page.evaluate(() => [document.getElementById('camDirBadge').textContent,
    document.getElementById('camLiveBtn').textContent, document.getElementById('camDirBtn').classList.contains('alert')]);
  assert.deepEqual(header, ['3', '● CHARLIE LIVE', true]);

  await page.evaluate(() => { window.__firstButton = document.querySelector('#camDirList button'); });
  await advance(page, 4000);
  assert.equal(await page.evaluate(() => document.querySelector('#camDirList button') === __firstButton), true,
    'an unchanged poll keeps the nodes');

  server.fail('GET', '/api/channels/presence', { status: 503 });
  await advance(page, 4000);
  assert.match(await textOf(page, 'camDirHint'), /^Every Zarezero Dod/, 'one failed poll is not yet stale');
  await advance(page, 4000);
  assert.match(await textOf(page, 'camDirHint'), /^PRESENCE FEED IS STALE/);
  server.clearFailures();

  // WATCH opens the viewer on that stream and closes the directory.
  await page.evaluate(() => document.querySelectorAll('#camDirList button')[0].click());
  await painted(page);
  assert.deepEqual([await shown(page, 'camDirOverlay'), await shown(page, 'shareOverlay'), await page.evaluate(() => shareViewing)],
    [false, true, 'alpha/CHARLIE']);
  assert.deepEqual(page.pageErrors, []);
});
