// What a session starts ends with it: one operator signs out of the page and
// another signs in on it, while the first one's dialogs, requests, key
// derivations and joins are still under way. Nothing of the first session may
// act on the page, reach the server under the second operator's token, or hold
// up what the second operator asks for.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { answerModal, openComms, painted, settled, stillPending } = require('./support/comms_session');
const { netsWorld, netsTab, installFakeMic } = require('./support/nets_session');
const { installChatRoutes, installSecureRoutes } = require('./support/chat_routes');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

const loadTab = netsTab(() => ({ h, server }));

// ALPHA (COMMAND, tok-a) and BRAVO (tok-b), the nets, chat and secure text.
function world() {
  const { world: w, nets, live } = netsWorld(server);
  w.accounts.push({ id: 'c3', callsign: 'CHARLIE', discord_username: 'charlie', status: 'pending', role: 'member' });
  // Each sign-in says whether it reads the reports, so it asks the account only once.
  for (const a of w.accounts) a.is_admin = false;
  w.reports.push({ id: 'r1', callsign: 'CHARLIE', created_at: new Date().toISOString(), surface: 'web', version: null,
    user_agent: 'UA', archived_at: null, body: 'it broke' });
  const chat = installChatRoutes(server, w);
  chat.add('alpha', { callsign: 'ALPHA', body: 'mine' }); // id 100
  const sec = installSecureRoutes(server, w);
  sec.channels.push({ id: 's1', name: 'S-ONE', level: 'ORG INTERNAL', high: false, cleared: ['ALPHA', 'BRAVO'], keys: {}, messages: [] });
  return { world: w, nets, live, chat, sec };
}

// Held answers: the server keeps a request until the test lets it go.
function hold(method, path, extra = {}) {
  let letGo;
  server.fail(method, path, { until: new Promise((r) => { letGo = r; }), times: 1, ...extra });
  return () => letGo();
}

async function arrived(method, path, count = 1) {
  while (server.requests(method, path).length < count) await new Promise((r) => setTimeout(r, 10));
}

// Signs the page in as another operator, without a reload, as the desktop does
// after LOG OUT.
async function signInAs(page, token) {
  await page.evaluate((t) => { storeToken(t); return boot(); }, token);
  await settled(page);
  await page.waitForFunction(() => session.live && session.channelsLoaded);
}

// Whatever the ended session still had under way has had its turn: the server
// has answered everything it held, and the page has made one more round trip.
async function drained(page) {
  await page.evaluate(() => checkApiHealth());
  await painted(page);
}

const modalShown = (page) => page.evaluate(() => !document.getElementById('modalOverlay').hidden);
// Requests that reached the server since `since`, as "METHOD path (token)".
const requestsSince = (since) => server.log.slice(since).filter((r) => !r.preflight && r.path !== '/api/health')
  .map((r) => `${r.method} ${r.path} (${r.headers.authorization || 'no token'})`);

test('a dialog open at sign-out closes as cancelled: answered later, it sends nothing under anyone\'s name', async () => {
  // [label, what opens the dialog, the answers the old dialog would get, the request it must never make]
  const rows = [
    ['passphrase set-up', () => { window.__job = promptUnlockIdentity(); }, ['correct horse battery', 'correct horse battery'],
      /^POST \/api\/auth\/keys /],
    ['a move order', () => { window.__job = moveOperator('CHARLIE', 'alpha'); }, [true], /^POST \/api\/channels\/[^/]+\/move /],
    ['deleting a chat line', () => { window.__job = deleteNetChatMessage('alpha', { id: 100, callsign: 'ALPHA', body: 'mine' }); }, [true],
      /^DELETE \/api\/channels\/alpha\/messages\/100/],
    ['editing a chat line', () => { window.__job = editNetChatMessage('alpha', { id: 100, callsign: 'ALPHA', body: 'mine' }); }, ['edited'],
      /^PATCH \/api\/channels\/alpha\/messages\/100 /],
    ['removing a secure channel', async () => { await refetchThreads(); window.__job = removeThread('s1'); }, [true],
      /^DELETE \/api\/secure-channels\/s1 /],
    ['approving an access request', () => { window.__job = approveAccount({ id: 'c3', callsign: null, discord_username: 'charlie', status: 'pending' }); },
      ['CHARLIE'], /^POST \/api\/auth\/accounts\/c3\/approve /],
    ['denying an access request', () => { window.__job = revokeAccount({ id: 'c3', callsign: null, discord_username: 'charlie', status: 'pending' }); },
      [true], /^POST \/api\/auth\/accounts\/c3\/revoke /],
    ['deleting a problem report', () => { window.__job = deleteBugReport({ id: 'r1' }, document.createElement('button')); }, [true],
      /^DELETE \/api\/bug-reports\/r1 /],
    ['watching a cam on a net not monitored', () => { window.__job = watchCam('bravo', 'CHARLIE'); }, [true],
      /^GET \/api\/livekit\/token /],
  ];
  for (const [label, open, answers, never] of rows) {
    world();
    const page = await loadTab({ token: 'tok-a' });
    await page.evaluate(open);
    await page.waitForFunction(() => !document.getElementById('modalOverlay').hidden);
    const since = server.log.length;
    await page.evaluate(() => signOut());
    assert.equal(await modalShown(page), false, `${label}: closed at sign-out`);
    // Whatever the old dialog would have been answered with, on the card and then
    // in the next operator's session.
    await page.evaluate(() => window.__job);
    await signInAs(page, 'tok-b');
    for (const answer of answers) if (await modalShown(page)) await answerModal(page, answer);
    await drained(page);
    assert.deepEqual(requestsSince(since).filter((r) => never.test(r)), [], `${label}: never sent`);
    assert.deepEqual(await page.evaluate(() => [getCallsign(), identityUnlocked(),
      ['accountsOverlay', 'atcOverlay', 'bugAdminOverlay'].filter((id) => !document.getElementById(id).hidden)]),
    ['BRAVO', false, []], label);
  }
});

test('an unlock still deriving at sign-out keeps its key out of the next operator\'s session', async () => {
  const { world: w } = world();
  const page = await loadTab({ token: 'tok-a' });
  w.accounts[0].keyBundle = await page.evaluate(async () => (await buildKeyBundle('correct horse battery')).bundle);
  // The passphrase derivation waits until the test lets it go.
  await page.evaluate(() => {
    const derive = crypto.subtle.deriveKey.bind(crypto.subtle);
    window.__deriving = 0;
    window.__gate = new Promise((r) => { window.__letGo = r; });
    crypto.subtle.deriveKey = async (...a) => { window.__deriving += 1; await window.__gate; return derive(...a); };
    window.__unlock = promptUnlockIdentity();
  });
  await answerModal(page, 'correct horse battery');
  await page.waitForFunction(() => window.__deriving > 0);
  await page.evaluate(() => signOut());
  await signInAs(page, 'tok-b');
  await page.evaluate(() => { window.__letGo(); return window.__unlock; });
  await drained(page);
  assert.deepEqual(await page.evaluate(() => [getCallsign(), identityUnlocked(), document.getElementById('threadHeaderName').textContent]),
    ['BRAVO', false, 'SECURE TEXT LOCKED']);
});

test('the unlock\'s account check answered after sign-out asks nothing and keeps nothing', async () => {
  const { world: w } = world();
  w.accounts[0].keyBundle = { publicKey: '{"kty":"EC"}', wrappedPrivateKey: 'x', wrapIv: 'x', wrapSalt: 'x' };
  const page = await loadTab({ token: 'tok-a' });
  const letGo = hold('GET', '/api/auth/me');
  await page.evaluate(() => { window.__unlock = promptUnlockIdentity(); });
  await arrived('GET', '/api/auth/me', 2);
  await page.evaluate(() => signOut());
  letGo();
  assert.equal(await stillPending(page, 'window.__unlock'), true, 'it ends with its session');
  await drained(page);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('modalOverlay').hidden, session.keyBundle]), [true, null]);
});

test('a Discord sign-in that finishes after the start-up retry let the stored operator in is dropped and logged', async () => {
  const { world: w } = world();
  w.discordAccount = 'b2';
  server.fail('GET', '/api/auth/me', { status: 502, times: 1 });
  const page = await openComms(h, server, {
    token: 'tok-a', init: installFakeMic,
    answers: { discord_redirect_uri: { resolve: 'http://127.0.0.1:47821/callback' }, discord_login: { hold: true } },
  });
  await page.waitForFunction(() => document.getElementById('authError').textContent.includes('Retrying'));
  await page.evaluate(() => document.getElementById('discordLoginBtn').click());
  await page.waitForFunction(() => __shellRecorder.held.some((c) => c.cmd === 'discord_login'));
  // The retry (as its timer would) lets the stored operator in first.
  await page.evaluate(() => boot());
  await page.waitForFunction(() => session.live && session.channelsLoaded);
  await page.evaluate(() => __shellRecorder.held.find((c) => c.cmd === 'discord_login').resolve('CODE-1'));
  await arrived('POST', '/api/auth/discord/exchange');
  await drained(page);
  assert.deepEqual(await page.evaluate(() => [getCallsign(), session.token, localStorage.getItem('quorix_token'),
    document.getElementById('identityChip').textContent, document.getElementById('discordLoginBtn').disabled]),
  ['ALPHA', 'tok-a', 'tok-a', 'ALPHA · COMMAND', false]);
  assert.deepEqual(await page.evaluate(() => __shellRecorder.callsOf('diag').map((c) => c.args.msg).filter((m) => m.includes('dropped'))),
    ['sign-in: the Discord sign-in finished after the stored session had let an operator in — dropped']);
  await page.leave();
});

test('a callsign answer that lands after "Sign out" signs nobody back in', async () => {
  // [label, the callsign request's refusal (none: accepted), whether the account check behind it is held]
  const rows = [['accepted', null, false], ['taken, while COMMAND approved the account', { status: 409, json: { error: 'taken' } }, true]];
  for (const [label, refusal, meHeld] of rows) {
    const { world: w } = world();
    w.accounts.push({ id: 'n4', callsign: null, discord_username: 'newbie', status: 'pending', role: 'member', is_admin: false });
    w.tokens['tok-n'] = 'n4';
    const page = await openComms(h, server, { token: 'tok-n', init: installFakeMic });
    assert.equal(await page.evaluate(() => document.getElementById('authModeLabel').textContent), 'CHOOSE YOUR CALLSIGN', label);
    let letGo;
    if (meHeld) {
      server.fail('POST', '/api/auth/callsign', { ...refusal, times: 1 });
      letGo = hold('GET', '/api/auth/me');
      Object.assign(w.accounts.at(-1), { callsign: 'NOVA', status: 'approved' });
    } else {
      letGo = hold('POST', '/api/auth/callsign');
    }
    await page.evaluate(() => {
      document.getElementById('authCallsign').value = 'NOVA';
      document.getElementById('callsignSubmit').click();
    });
    await arrived(meHeld ? 'GET' : 'POST', meHeld ? '/api/auth/me' : '/api/auth/callsign', meHeld ? 2 : 1);
    await page.evaluate(() => document.getElementById('authSignOut').click());
    letGo();
    await drained(page);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('authModeLabel').textContent, localStorage.getItem('quorix_token'),
      getCallsign(), session.live]), ['OPERATOR SIGN-IN', null, 'UNKNOWN', false], label);
    await page.leave();
  }
});

test('an own rename that ends with its session reloads nothing and leaves no snapshot for the next operator', async () => {
  // [label, how the rename goes]
  const rows = [
    ['the rename answered after sign-out', 'late answer'],
    ['the CALLSIGN CHANGED alert up at sign-out', 'alert'],
    ['a rename by COMMAND, its alert up at sign-out', 'by command'],
  ];
  for (const [label, how] of rows) {
    const { live } = world();
    const page = await loadTab({ token: 'tok-a' });
    await page.evaluate(async () => {
      window.__reloads = 0;
      window.reloadPage = () => { window.__reloads += 1; };
      await toggleListen('alpha');
      await toggleTx('bravo');
    });
    const letGo = how === 'late answer' ? hold('PATCH', '/api/auth/accounts/a1/profile') : () => {};
    if (how === 'by command') {
      live.you = () => ({ callsign: 'ALPHA-2', role: 'command' });
      await page.evaluate(() => { window.__job = pollOrders(); });
    } else {
      await page.evaluate(async () => {
        await openProfile();
        document.getElementById('profCallsign').value = 'ALPHA-2';
        window.__job = saveProfile();
      });
    }
    if (how === 'late answer') await arrived('PATCH', '/api/auth/accounts/a1/profile');
    else await page.waitForFunction(() => document.getElementById('modalTitle').textContent === 'CALLSIGN CHANGED' && !document.getElementById('modalOverlay').hidden);
    live.you = null;
    await page.evaluate(() => signOut());
    letGo();
    await drained(page);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('modalOverlay').hidden, window.__reloads,
      localStorage.getItem('quorix_session_snapshot'), document.getElementById('authModeLabel').textContent]),
    [true, 0, null, 'OPERATOR SIGN-IN'], label);
    await signInAs(page, 'tok-b');
    await drained(page);
    assert.deepEqual(await page.evaluate(() => [window.__reloads, findNet('alpha').listening, findNet('bravo').tx,
      document.getElementById('log').textContent.includes('session restored')]), [0, false, false, false], `${label}: BRAVO gets nothing of it`);
  }
});

test('a join still connecting at sign-out is not the next operator\'s: their LISTEN joins on its own', async () => {
  world();
  const page = await loadTab({ token: 'tok-a' });
  await page.evaluate(() => { __fakeLivekit.holdConnects(); window.__first = toggleListen('alpha'); });
  await page.waitForFunction(() => __fakeLivekit.heldConnects() >= 1);
  await page.evaluate(() => signOut());
  await signInAs(page, 'tok-b');
  await page.evaluate(() => { window.__second = toggleListen('alpha'); });
  await page.evaluate(() => __fakeLivekit.releaseConnects());
  assert.equal(await page.evaluate(() => window.__second), true);
  await drained(page);
  assert.deepEqual(await page.evaluate(() => [findNet('alpha').listening, findNet('alpha').pending, rooms.has('alpha'),
    __fakeLivekit.rooms(), document.getElementById('log').textContent.includes('signed out while joining')]),
  [true, false, true, ['alpha'], false]);
});

test('a demotion the first session found is never applied to the operator who signed in meanwhile', async () => {
  const { world: w, live } = world();
  w.accounts[1].role = 'command';
  const page = await loadTab({ token: 'tok-a' });
  await page.evaluate(async () => { await toggleListen('command'); });
  // ALPHA's demotion leaves the COMMAND net, held there until BRAVO has signed in.
  await page.evaluate(() => __fakeLivekit.holdDisconnects());
  w.accounts[0].role = 'member';
  live.you = (a) => ({ callsign: a.callsign, role: a.role });
  await page.evaluate(() => { window.__poll = pollOrders(); });
  await page.waitForFunction(() => __fakeLivekit.heldDisconnects() === 1
    && __fakeLivekit.log.some((o) => o.op === 'disconnect' && o.room === 'command'));
  await page.evaluate(() => signOut());
  await signInAs(page, 'tok-b');
  await page.evaluate(() => __fakeLivekit.releaseDisconnects());
  await page.waitForFunction(() => __fakeLivekit.rooms().length === 0);
  await drained(page);
  assert.deepEqual(await page.evaluate(() => [getCallsign(), isCommand(), document.getElementById('atcBtn').hidden,
    document.getElementById('log').textContent.includes('COMMAND clearance withdrawn')]), ['BRAVO', true, false, false]);
});

test('SAVE on an attachment answered after sign-out downloads nothing', async () => {
  const { chat } = world();
  const page = await loadTab({ token: 'tok-a' });
  await page.evaluate(async () => { await toggleListen('alpha'); });
  const att = { id: 101, callsign: 'BRAVO', body: '', attFile: 'f1.png', attName: 'map.png', attMime: 'image/png', attSize: 70 };
  chat.files.push({ net: 'alpha', name: 'f1.png', type: 'image/png', size: 70 });
  const letGo = hold('GET', '/api/channels/alpha/attachments/f1.png');
  await page.evaluate((line) => {
    window.__downloads = [];
    HTMLAnchorElement.prototype.click = function () { window.__downloads.push(this.download); };
    window.__save = saveAttachment('alpha', line);
  }, att);
  await arrived('GET', '/api/channels/alpha/attachments/f1.png');
  await page.evaluate(() => signOut());
  letGo();
  assert.equal(await stillPending(page, 'window.__save'), true);
  await drained(page);
  assert.deepEqual(await page.evaluate(() => window.__downloads), []);
});

test('an upload, a secure send or a reports refresh stuck at sign-out never holds the next operator\'s', async () => {
  // [label, ALPHA's job, the request the server never answers, BRAVO's own go at it, what shows it went through]
  const rows = [
    ['an upload and ATTACH', async () => {
      await toggleListen('alpha');
      await selectChannel('alpha');
      uploadNetChatFile(new File(['x'], 'a.txt', { type: 'text/plain' }));
    }, ['POST', '/api/channels/alpha/attachments'], async () => {
      await toggleListen('alpha');
      await selectChannel('alpha');
    }, () => rooms.has('alpha') && !document.getElementById('netChatAttach').disabled],
    ['a secure send and SEND', async () => {
      session.privateKey = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
      activeThread = 's1';
      document.getElementById('msgInput').value = 'from alpha';
      sendMessage();
    }, ['GET', '/api/secure-channels/s1/key'], async () => {
      const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);
      session.privateKey = key;
      session.channelKeys.set('s1', key);
      activeThread = 's1';
      document.getElementById('msgInput').value = 'from bravo';
      sendMessage();
    }, () => document.getElementById('msgInput').value === ''],
    ['a reports refresh and REPORTS', () => { openBugAdmin(); }, ['GET', '/api/bug-reports'], () => { openBugAdmin(); },
      () => document.getElementById('bugAdminList').textContent.includes('it broke')],
  ];
  for (const [label, stuck, [method, path], again, through] of rows) {
    world();
    const page = await loadTab({ token: 'tok-a' });
    server.fail(method, path, { hang: true, times: 1 });
    await page.evaluate(stuck);
    await arrived(method, path);
    const since = server.log.length;
    await page.evaluate(() => signOut());
    await signInAs(page, 'tok-b');
    await page.evaluate(again);
    await page.waitForFunction(through);
    assert.deepEqual(requestsSince(since).filter((r) => r.includes('tok-a')), [], `${label}: nothing more under ALPHA's token`);
    if (label.includes('secure')) {
      assert.deepEqual(server.requests('POST', '/api/secure-channels/s1/messages').map((r) => r.headers.authorization), ['Bearer tok-b'],
        `${label}: only BRAVO's own message, with BRAVO's token`);
    }
  }
});
