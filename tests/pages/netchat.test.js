// Net chat with its files, video links, viewer and mentions: the pure rules in a
// bare VM, the rest in Chromium against the fake server and the fake LiveKit.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadFragments } = require('./support/page_script');
const { answerModal, nextModal, painted, holdFrames, stillPending } = require('./support/comms_session');
const { netsWorld, openNets, netsTab } = require('./support/nets_session');
const { installChatRoutes } = require('./support/chat_routes');
const { useBrowserAndServer, waitUntil } = require('./support/suite');
const { pageClock } = require('./support/clock');

const XSS = '<img src=x onerror="window.__xss=1">';

function pure() {
  const document = { getElementById: () => null, addEventListener() {} };
  return loadFragments(['20-utils.js', '80-netchat.js', '81-attachments.js'], { globals: { document } }).context;
}

test('message ids: safe integers and their short decimal text, nothing else', () => {
  const { netMsgId } = pure();
  const rows = [
    ['a number', 123, 123],
    ['decimal text from an older sender', '123', 123],
    ['15 digits', '999999999999999', 999999999999999],
    ['16 digits', '1234567890123456', null],
    ['a fraction', 1.5, null],
    ['fraction text', '1.5', null],
    ['beyond the safe range', 2 ** 53, null],
    ['signed text', '-5', null],
    ['padded text', ' 12', null],
    ['empty text', '', null],
    ['null', null, null],
    ['an object', { id: 1 }, null],
  ];
  for (const [label, input, want] of rows) assert.equal(netMsgId(input), want, label);
});

test('the history merge keeps each stored message once, the server copy winning, in id order', () => {
  const { mergeNetChatHistory, chatRowLine } = pure();
  const row = (id, callsign, body, extra = {}) => ({ id: String(id), callsign, body, created_at: `2030-01-01T00:00:${String(id % 60).padStart(2, '0')}Z`, ...extra });
  const rows = (ids) => ids.map((id) => chatRowLine(row(id, 'ALPHA', `m${id}`), 'BRAVO'));
  const live = (id, callsign, body) => ({ id, callsign, body, at: 1, self: callsign === 'BRAVO', edited: false, attFile: null, attName: 'file', attMime: '', attSize: 0 });
  const shape = (lines) => Array.from(lines, (l) => `${l.id}:${l.callsign}:${l.body}${l.at === 1 ? ':live' : ''}`);
  const cases = [
    ['a rejoin over the lines kept from the last join doubles nothing',
      rows([101, 102, 103]), rows([101, 102, 103, 104]), ['101:ALPHA:m101', '102:ALPHA:m102', '103:ALPHA:m103', '104:ALPHA:m104']],
    ['a live line that is also in the history is shown once, the stored copy, in id order; a newer one follows',
      [live(107, 'ALPHA', 'm107'), live(109, 'ALPHA', 'later')], rows([105, 106, 107, 108]),
      ['105:ALPHA:m105', '106:ALPHA:m106', '107:ALPHA:m107', '108:ALPHA:m108', '109:ALPHA:later:live']],
    ['a line inside the fetched range that the server no longer has is removed; older lines stay',
      rows([90, 101, 102, 103]), rows([101, 103]), ['90:ALPHA:m90', '101:ALPHA:m101', '103:ALPHA:m103']],
    ['an id-less own line is absorbed by its stored row, one row per copy',
      [live(null, 'BRAVO', 'hello'), live(null, 'BRAVO', 'hello')], [chatRowLine(row(110, 'BRAVO', 'hello'), 'BRAVO')],
      ['110:BRAVO:hello', 'null:BRAVO:hello:live']],
    ['no rows: the kept lines stay', [live(5, 'ALPHA', 'x')], [], ['5:ALPHA:x:live']],
  ];
  for (const [label, existing, fetched, want] of cases) assert.deepEqual(shape(mergeNetChatHistory(existing, fetched)), want, label);

  const many = Array.from({ length: 200 }, (_, i) => live(i + 1, 'ALPHA', `k${i + 1}`));
  const merged = mergeNetChatHistory(many, rows([300, 301]));
  assert.equal(merged.length, 200, 'trimmed to 200');
  assert.deepEqual([merged[0].id, merged[199].id], [3, 301], 'the oldest go');
  const mapped = chatRowLine(row(7, 'BRAVO', 'b', { edited_at: 'x', att_file: 'f7.png', att_size: '12' }), 'BRAVO');
  assert.deepEqual([mapped.id, mapped.self, mapped.edited, mapped.attFile, mapped.attName, mapped.attMime, mapped.attSize],
    [7, true, true, 'f7.png', 'file', '', 12], 'a stored row as a line');
});

test('an append shows the log on a pane only when the pane\'s lines are still the log\'s own, in order', () => {
  const { netChatAppendPlan } = pure();
  const [a, b, c, d, e] = ['a', 'b', 'c', 'd', 'e'].map((body) => ({ id: null, body }));
  const shape = (plan) => plan && { gone: plan.gone, fresh: Array.from(plan.fresh, (l) => l.body).join('') };
  // [label, the lines held, the log, what the append does (or null: draw it whole)]
  const rows = [
    ['new lines after every held one', [a, b], [a, b, c, d], { gone: 0, fresh: 'cd' }],
    ['the oldest let go as new ones came', [a, b, c], [c, d, e], { gone: 2, fresh: 'de' }],
    ['the same lines', [a, b, c], [a, b, c], { gone: 0, fresh: '' }],
    ['every held line let go', [a, b], [c, d], null],
    ['a held line gone in between', [a, b, c], [a, c, d], null],
    ['the newest held line gone', [a, b, c], [a, b], null],
    ['the oldest held line moved after the rest', [a, b, c], [b, c, a], null],
    ['nothing held, nothing in the log', [], [], null],
  ];
  for (const [label, held, log, want] of rows) assert.deepEqual(shape(netChatAppendPlan(held, log)), want, label);
});

test('file names: cleaned for the upload header, stored names accepted only as the server makes them, saved with the stored type', () => {
  const { cleanUploadName, attStoredNameOk, attachmentSaveName, prettySize } = pure();
  const cleaned = [
    ['plain', 'report.pdf', 'report.pdf', 'report.pdf'],
    ['Western European letters stay', 'café menü.txt', 'café menü.txt', 'café menü.txt'],
    ['an en dash becomes _', 'a – b.png', 'a – b.png', 'a _ b.png'],
    ['one _ per character, astral ones included', 'x😀y.png', 'x😀y.png', 'x_y.png'],
    ['breaks, quotes and backslashes go first', 'a"b\\c\r\nd.txt', 'abcd.txt', 'abcd.txt'],
    ['a tab is outside the range', 'a\tb', 'a\tb', 'a_b'],
  ];
  for (const [label, input, first, want] of cleaned) assert.deepEqual({ ...cleanUploadName(input) }, { first, cleaned: want }, label);

  const stored = [
    ['a stored name', 'f123.png', true], ['letters, digits, dot, underscore, hyphen', 'A-b_c.9.txt', true],
    ['80 characters', 'x'.repeat(80), true], ['81 characters', 'x'.repeat(81), false],
    ['a parent segment', '..', false], ['a dot segment', '.', false], ['dots inside', 'a..png', false],
    ['a path', '../../auth/me', false], ['a slash', 'a/b.png', false], ['an encoded slash', 'a%2Fb', false],
    ['a query', 'a.png?x=1', false], ['a space', 'a b.png', false], ['empty', '', false], ['not text', 7, false],
  ];
  for (const [label, name, ok] of stored) assert.equal(attStoredNameOk(name), ok, label);

  const saved = [
    ['the stored extension is added', 'holiday', 'f1.png', 'holiday.png'],
    ['already there, any case', 'Holiday.PNG', 'f1.png', 'Holiday.PNG'],
    ['.jpeg counts for .jpg', 'cat.jpeg', 'f2.jpg', 'cat.jpeg'],
    ['a text file named like a program is saved as text', 'run.bat', 'f3.txt', 'run.bat.txt'],
    ['no display name', '', 'f4.pdf', 'file.pdf'],
    ['no extension on the stored name', 'notes', 'f5', 'notes'],
    ['an extension of more than 8 characters is none', 'x', 'f6.abcdefghi', 'x'],
  ];
  for (const [label, name, file, want] of saved) assert.equal(attachmentSaveName(name, file), want, label);

  const sizes = [[undefined, ''], [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1048576, '1.0 MB'], [10485760, '10.0 MB']];
  for (const [n, want] of sizes) assert.equal(prettySize(n), want, `size ${n}`);
});

test('video links: the first provider\'s first form wins; look-alike hosts and bad ids get no card', () => {
  const { videoLinkIn } = pure();
  const Y = 'dQw4w9WgXcQ';
  const rows = [
    ['watch link', `see https://www.youtube.com/watch?v=${Y}`, 'YouTube', [Y]],
    ['v= later in the query', `https://youtube.com/watch?feature=share&t=3&v=${Y}&x=1`, 'YouTube', [Y]],
    ['no scheme, a subdomain, any case', `M.YouTube.COM/watch?v=${Y}`, 'YouTube', [Y]],
    ['shorts', `(youtube.com/shorts/${Y})`, 'YouTube', [Y]],
    ['embed and live', `"https://www.youtube.com/live/${Y}"`, 'YouTube', [Y]],
    ['short link', `<https://youtu.be/${Y}>`, 'YouTube', [Y]],
    ['YouTube before TikTok, whatever the order in the text', `https://www.tiktok.com/@a.b/video/1234567 and https://youtu.be/${Y}`, 'YouTube', [Y]],
    ['tiktok video', 'https://www.tiktok.com/@user_1.x/video/7234567890123456789', 'TikTok', ['7234567890123456789']],
    ['tiktok embed', 'tiktok.com/embed/v2/123456', 'TikTok', ['123456']],
    ['reddit post', 'https://old.reddit.com/r/Hollen_mark/comments/abc123/title_here/', 'Reddit', ['Hollen_mark', 'abc123']],
    ['a look-alike domain', `https://evilyoutube.com/watch?v=${Y}`, null],
    ['a hyphenated look-alike', `https://my-youtube.com/watch?v=${Y}`, null],
    ['the domain in another host\'s path', `https://evil.example/youtube.com/watch?v=${Y}`, null],
    ['the domain as a subdomain of another host', `https://youtube.com.evil.example/watch?v=${Y}`, null],
    ['glued to a word', `xhttps://youtube.com/watch?v=${Y}`, null],
    ['inside a query of another link', `https://x.example/?u=https://youtu.be/${Y}`, null],
    ['an id one too long', `https://youtu.be/${Y}A`, null],
    ['an id one too short', 'https://youtu.be/dQw4w9WgXc', null],
    ['tiktok id too short', 'https://www.tiktok.com/@a/video/12345', null],
    ['tiktok short link', 'https://vm.tiktok.com/ZMabc123/', null],
    ['reddit short link', 'https://redd.it/abc123', null],
    ['reddit post id too long', 'https://reddit.com/r/abc/comments/abcdefghijklm', null],
    ['plain text', 'nothing to see', null],
  ];
  for (const [label, text, provider, ids] of rows) {
    const got = videoLinkIn(text);
    if (provider === null) assert.equal(got, null, label);
    else assert.deepEqual(got && { provider: got.provider, ids: Array.from(got.ids) }, { provider, ids }, label);
  }
});

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// One tab for the file, loaded anew per page a test asks for, parked between tests.
const loadTab = netsTab(() => ({ h, server }));

// Records every object URL the page revokes.
function watchRevokes() {
  window.__revoked = [];
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.revokeObjectURL = (u) => {
    window.__revoked.push(u);
    revoke(u);
  };
}

function chatWorld() {
  const { world, nets } = netsWorld(server);
  world.accounts.push({ id: 'c3', callsign: 'CHARLIE', discord_username: 'charlie', status: 'approved', role: 'member' });
  const chat = installChatRoutes(server, world);
  stored = chat;
  return { world, nets, chat };
}
let stored = null;

// Signed in, on the alpha net with its history loaded and CHARLIE in the room.
async function onAlpha(opts = {}) {
  // fresh: a tab of its own, for a test that changes how the tab loads.
  const tabOpts = { token: opts.token || 'tok-a', init: opts.init || [] };
  const page = opts.fresh ? await openNets(h, server, tabOpts) : await loadTab(tabOpts);
  await page.evaluate(() => selectChannel('alpha'));
  await page.waitForFunction(() => rooms.has('alpha') && netChatLoaded.has('alpha') && !findNet('alpha').pending);
  await historyLanded(page, 1);
  // The request may be counted long before a busy page has merged its answer.
  const held = Math.min((stored.messages.get('alpha') || []).length, 50);
  await page.waitForFunction((n) => (netChatLog.get('alpha') || []).length >= n, {}, held);
  for (const who of opts.peers || ['CHARLIE']) await page.evaluate((w) => __fakeLivekit.addParticipant('alpha', w), who);
  await painted(page);
  return page;
}

const historyGets = (net = 'alpha') => server.requests('GET', `/api/channels/${net}/messages`);

async function historyLanded(page, count, net = 'alpha') {
  await waitUntil(() => historyGets(net).length >= count, `history fetch ${count} of ${net}`);
  // The answer is merged (or its failure shown) in the turn it lands; a frame later it is drawn.
  await page.waitForFunction((n) => !(netChatHistory.get(n) || {}).loading, {}, net);
  await painted(page);
}

const send = (page, who, payload) => page.evaluate((w, p) => __fakeLivekit.sendData('alpha', w, p, 'netchat'), who, payload);

const lines = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#netChatMsgs .chat-line'), (l) => ({
  who: l.querySelector('.chat-who').textContent,
  body: l.querySelector('.chat-body').textContent,
  edited: !!l.querySelector('.chat-edited'),
  buttons: Array.from(l.querySelectorAll('.chat-act'), (b) => b.textContent),
})));

const logTexts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#log .log-line'), (l) => l.textContent));
const hasLog = async (page, text) => (await logTexts(page)).some((l) => l.includes(text));
const published = (page) => page.evaluate(() => __fakeLivekit.log.filter((o) => o.op === 'publishData').map((o) => ({ topic: o.topic, reliable: o.reliable, msg: JSON.parse(o.text) })));

test('history at join, live lines by the media server\'s identity, and a line borrowing an id', async () => {
  const { chat } = chatWorld();
  chat.add('alpha', { callsign: 'BRAVO', body: 'stored by bravo' });          // 100
  chat.add('alpha', { callsign: 'CHARLIE', body: 'hello @alpha and @bravo, not x@alpha' }); // 101
  const page = await onAlpha({ peers: ['CHARLIE', 'ALPHA'] });
  assert.deepEqual(await lines(page), [
    { who: 'BRAVO', body: 'stored by bravo', edited: false, buttons: ['✕'] },
    { who: 'CHARLIE', body: 'hello @alpha and @bravo, not x@alpha', edited: false, buttons: ['✕'] },
  ], 'COMMAND may delete every stored line');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#netChatMsgs .chat-line:nth-child(2) .chat-body > span'),
    (s) => [s.className, s.textContent])), [['mention-me', '@alpha'], ['mention', '@bravo']], 'own callsign marked strongest; x@alpha is no mention');
  assert.equal(historyGets()[0].query.get('limit'), '50');

  await send(page, 'CHARLIE', { id: 100, body: 'a forged copy of 100' });
  await send(page, 'CHARLIE', { id: '123', body: 'from an older sender' });
  await send(page, 'CHARLIE', { id: 124, body: XSS });
  await send(page, 'ALPHA', { id: 125, body: 'our own echo' });
  await page.evaluate(() => __fakeLivekit.sendData('alpha', null, { id: 126, body: 'nobody' }));
  await page.evaluate(() => __fakeLivekit.sendData('alpha', 'CHARLIE', { id: 127, body: 'wrong topic' }, 'other'));
  await page.evaluate(() => __fakeLivekit.sendData('alpha', 'CHARLIE', 'not json {'));
  await send(page, 'CHARLIE', { id: 128 });
  await painted(page);
  const shown = await lines(page);
  assert.deepEqual(shown.slice(2), [
    { who: 'CHARLIE', body: 'a forged copy of 100', edited: false, buttons: [] },
    { who: 'CHARLIE', body: 'from an older sender', edited: false, buttons: ['✕'] },
    { who: 'CHARLIE', body: XSS, edited: false, buttons: ['✕'] },
    { who: 'UNKNOWN', body: 'nobody', edited: false, buttons: ['✕'] },
  ], 'borrowed id shown without buttons; own echo, other topics, unreadable and empty payloads dropped');
  assert.equal(await page.evaluate(() => window.__xss === undefined && !document.querySelector('#netChatMsgs img')), true, 'a body is text');
  assert.deepEqual(await page.evaluate(() => netChatLog.get('alpha').map((l) => l.id)), [100, 101, null, 123, 124, 126]);

  // The text id became a number, so a later delete by its author reaches it; the real 100 survives the forgery.
  await send(page, 'CHARLIE', { deleted: 123 });
  await painted(page);
  assert.deepEqual((await lines(page)).map((l) => l.body).slice(0, 3), ['stored by bravo', 'hello @alpha and @bravo, not x@alpha', 'a forged copy of 100']);
  assert.equal((await lines(page)).some((l) => l.body === 'from an older sender'), false);
  assert.equal(historyGets().length, 1, 'an author\'s delete needs no request');
});

test('the pane says loading while the history loads, "No messages" only after a good empty answer, and a failure offers TRY AGAIN', async () => {
  const timedOut = '/api/channels/alpha/messages did not answer within 15 s — check the connection, then try again';
  // [label, how the first history request fails once it is let go, what the pane names]
  const rows = [
    ['a 503', { status: 503, json: { error: 'history store down' } }, 'history store down'],
    ['an answer that is no message list', { status: 200, json: { oops: true } }, 'the server\'s answer was not a message list'],
    ['no answer within the time limit', { hang: true }, timedOut],
  ];
  for (const [label, failure, why] of rows) {
    chatWorld();
    let letGo;
    server.fail('GET', '/api/channels/alpha/messages', { ...failure, until: new Promise((r) => { letGo = r; }), times: 1 });
    const page = await loadTab({ token: 'tok-b', init: pageClock('request limits') });
    if (failure.hang) letGo = () => page.evaluate(() => __clock.advance(15000));
    const pane = () => page.evaluate(() => document.getElementById('netChatMsgs').textContent);
    const controls = () => page.evaluate(() => ['netChatInput', 'netChatSend', 'netChatAttach'].map((id) => document.getElementById(id).disabled)
      .concat(document.getElementById('netChatInput').placeholder));
    assert.deepEqual(await controls(), [true, true, true, 'enable LISTEN on this net to chat'], `${label}: the first net is not monitored`);
    await page.evaluate(() => selectChannel('alpha'));
    await page.waitForFunction(() => rooms.has('alpha') && !findNet('alpha').pending);
    await painted(page);
    assert.equal(await pane(), 'loading…', `${label}: while the history is out`);
    assert.deepEqual(await controls(), [false, false, false, 'message this net…'], `${label}: written to at once`);
    await letGo();
    await page.waitForFunction(() => !netChatLoaded.has('alpha'));
    await painted(page);
    assert.equal(await pane(), `Could not load the chat history: ${why} TRY AGAIN`, label);
    await page.evaluate(() => document.querySelector('#netChatMsgs .chat-failed button').click());
    await page.waitForFunction(() => document.getElementById('netChatMsgs').textContent === 'No messages on this net yet.');
    assert.equal(historyGets().length, 2, `${label}: TRY AGAIN asked once more`);
    assert.equal(await page.evaluate(() => {
      const said = document.getElementById('netChatMsgs').firstElementChild;
      renderRoster();
      return document.getElementById('netChatMsgs').firstElementChild === said;
    }), true, `${label}: a repaint with nothing changed leaves the empty pane as it is`);
  }
});

test('edits and deletes announced by someone other than the author: one history request per 5 s, and the line stays', async () => {
  const { chat } = chatWorld();
  chat.add('alpha', { callsign: 'BRAVO', body: 'the real words' });   // 100
  chat.add('alpha', { callsign: 'CHARLIE', body: 'charlie said' });   // 101
  // The page's Date.now is the clock's: the flood falls in one window however long it takes.
  const page = await onAlpha({ peers: ['CHARLIE', 'BRAVO'], init: pageClock('none') });
  for (let i = 0; i < 15; i += 1) {
    await send(page, 'CHARLIE', { edited: 100, body: `forged ${i}` });
    await send(page, 'CHARLIE', { deleted: 100 });
  }
  await historyLanded(page, 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(historyGets().length, 2, 'one refetch for the whole flood');
  assert.deepEqual((await lines(page))[0], { who: 'BRAVO', body: 'the real words', edited: false, buttons: ['✕'] });

  // Edits by the author apply at once; an edit of an unknown id or a bad id changes nothing.
  await send(page, 'CHARLIE', { edited: 101, body: 'charlie meant' });
  await send(page, 'CHARLIE', { edited: 999, body: 'nothing' });
  await send(page, 'CHARLIE', { edited: '1.5', body: 'nothing', id: 130 });
  await painted(page);
  const after = await lines(page);
  assert.deepEqual(after.map((l) => [l.body, l.edited]), [['the real words', false], ['charlie meant', true]], 'an edit never becomes a new line');
  assert.equal(historyGets().length, 2);

  // Once the window has passed, the next foreign edit asks again.
  await page.evaluate(() => __clock.advance(NETCHAT_AUTHOR_REFETCH_MS));
  await send(page, 'CHARLIE', { edited: 100, body: 'forged again' });
  await historyLanded(page, 3);
  assert.deepEqual((await lines(page))[0], { who: 'BRAVO', body: 'the real words', edited: false, buttons: ['✕'] });
});

test('a rejoin doubles nothing, a live line during the history load shows once in id order, and a line deleted while away goes', async () => {
  const { chat } = chatWorld();
  for (let i = 0; i < 3; i += 1) chat.add('alpha', { callsign: 'BRAVO', body: `b${i}` }); // 100..102
  const page = await onAlpha({ peers: ['BRAVO'] });
  assert.deepEqual((await lines(page)).map((l) => l.body), ['b0', 'b1', 'b2']);

  await page.evaluate(() => { findNet('alpha').listening = false; return settleNet('alpha'); });
  const gone = chat.messages.get('alpha').splice(1, 1)[0];        // deleted while this client was away
  chat.add('alpha', { callsign: 'BRAVO', body: 'b3' });             // 103, stored and announced during the join
  // The history is held until both live lines are in.
  let release;
  server.fail('GET', '/api/channels/alpha/messages', { until: new Promise((r) => { release = r; }), times: 1 });
  await page.evaluate(() => { findNet('alpha').listening = true; settleNet('alpha'); });
  await page.waitForFunction(() => rooms.has('alpha'));
  await page.evaluate(() => __fakeLivekit.addParticipant('alpha', 'BRAVO'));
  await send(page, 'BRAVO', { id: 103, body: 'b3' });
  await send(page, 'BRAVO', { id: 104, body: 'b4, after the history' });
  release();
  await historyLanded(page, 2);
  await page.waitForFunction(() => netChatLog.get('alpha').length === 4);
  await painted(page);
  assert.deepEqual((await lines(page)).map((l) => l.body), ['b0', 'b2', 'b3', 'b4, after the history'], `${gone.body} is gone, nothing doubled`);
  assert.deepEqual(await page.evaluate(() => netChatLog.get('alpha').map((l) => l.id)), [100, 102, 103, 104]);

  // The history answered first and the announcement came after it: still once.
  await send(page, 'BRAVO', { id: 103, body: 'b3' });
  assert.equal(await page.evaluate(() => netChatLog.get('alpha').length), 4);
});

// The pane against the log it shows: each row's author, text and controls, and
// each line of the log with the controls the operator's role gives it now.
// Bodies are unique in these tests, so the text is the line's identity.
function paneAndLog(page) {
  return page.evaluate(() => {
    const controls = (l) => (l.id === null ? [] : [...(l.self ? ['✎'] : []), ...(l.self || isCommand() ? ['✕'] : [])]);
    return {
      pane: Array.from(document.querySelectorAll('#netChatMsgs .chat-line'), (row) => [row.querySelector('.chat-who').textContent,
        row.querySelector('.chat-body').textContent, Array.from(row.querySelectorAll('.chat-act'), (b) => b.textContent)]),
      log: (netChatLog.get(activeChannel) || []).map((l) => [l.callsign, l.body, controls(l)]),
    };
  });
}

async function paneIsLog(page, label, wants = []) {
  const { pane, log } = await paneAndLog(page);
  const bodies = log.map((l) => l[1]);
  assert.equal(new Set(bodies).size, bodies.length, `${label}: the log holds each line once`);
  for (const body of wants) assert.ok(bodies.includes(body), `${label}: the log holds ${body}`);
  assert.deepEqual(pane, log, `${label}: the pane shows the log`);
}

// A live line stored by the server, then announced on the net.
async function liveLine(page, chat, body, who = 'CHARLIE') {
  const row = chat.add('alpha', { callsign: who, body });
  await send(page, who, { id: Number(row.id), body });
}

// Where the reader is: the row at the top of the pane's view and how far up it
// starts, or the bottom.
const paneView = (page) => page.evaluate(() => {
  const box = document.getElementById('netChatMsgs');
  if (box.scrollHeight - box.scrollTop - box.clientHeight < 1) return 'at the bottom';
  const top = box.getBoundingClientRect().top;
  const row = Array.from(box.querySelectorAll('.chat-line')).find((r) => r.getBoundingClientRect().bottom > top);
  return `${row.querySelector('.chat-body').textContent} from ${Math.round(top - row.getBoundingClientRect().top)} px`;
});

// The operator scrolls the pane to a share of its range; the scroll event comes
// with the frame, and with it where the operator last scrolled to.
async function scrollPane(page, share) {
  await page.evaluate((f) => {
    const box = document.getElementById('netChatMsgs');
    box.scrollTop = Math.round((box.scrollHeight - box.clientHeight) * f);
  }, share);
  await painted(page);
}

// Every kind of whole draw of the pane, with the page's frames held from a live
// line to its frame. A draw at once comes after the line; a draw queued for the
// frame is queued ahead of it, so it runs first when the frame comes.
test('a live line waiting for its frame is drawn once, in order, whatever whole draw comes before the frame', async () => {
  const { world, nets, chat } = chatWorld();
  for (const [who, body] of [['BRAVO', 'b0'], ['BRAVO', 'b1'], ['ALPHA', 'mine'], ['BRAVO', 'b3'], ['BRAVO', 'b4']]) chat.add('alpha', { callsign: who, body });
  const page = await onAlpha({ peers: ['CHARLIE', 'BRAVO'] });
  await page.evaluate(() => requestMic());
  const storedId = (body) => Number(chat.messages.get('alpha').find((r) => r.body === body).id);
  const rows = [
    ['a history answer', false, async () => {
      // The answer left the server before the line was stored there.
      const kept = chat.messages.get('alpha');
      const later = kept.pop();
      await page.evaluate(() => { netChatLoaded.delete('alpha'); return loadNetChatHistory('alpha'); });
      kept.push(later);
    }],
    ['the author\'s edit', false, async () => {
      const row = chat.messages.get('alpha').find((r) => r.body === 'b1');
      row.body = 'b1 fixed';
      await send(page, 'BRAVO', { edited: Number(row.id), body: 'b1 fixed' });
    }],
    ['the author\'s delete', false, async () => {
      const id = storedId('b3');
      chat.messages.set('alpha', chat.messages.get('alpha').filter((r) => Number(r.id) !== id));
      await send(page, 'BRAVO', { deleted: id });
    }],
    ['the net-list poll with the shown net changed', true, async () => {
      nets.channels.find((c) => c.id === 'alpha').description = 'alpha net, changed';
      await page.evaluate(() => pollStructure());
    }],
    ['a move order to the shown net', true, () => page.evaluate(() => obeyOrder({ netId: 'alpha', from: 'BRAVO' }, session))],
    ['a COMMAND rename of the shown net', false, () => page.evaluate(() => {
      startChannelRename('alpha');
      renameRow('alpha').querySelector('input[data-rename="name"]').value = 'ALPHA RENAMED';
      return confirmChannelRename('alpha');
    })],
    ['open mic on and off', false, () => page.evaluate(async () => {
      await setOpenMic(true);
      await setOpenMic(false);
    })],
    ['the roster drawn at once, as the sign-in\'s net step draws it', false, () => page.evaluate(() => renderRoster())],
    ['another net and back', false, () => page.evaluate(() => {
      selectChannel('bravo');
      selectChannel('alpha');
    })],
    ['the voice tab shown again after an edit while the secure-text tab was up', false, async () => {
      await page.evaluate(() => switchView('text'));
      const row = chat.messages.get('alpha').find((r) => r.body === 'b4');
      row.body = 'b4 fixed';
      await send(page, 'BRAVO', { edited: Number(row.id), body: 'b4 fixed' });
      await page.evaluate(() => switchView('voice'));
    }],
    ['LISTEN toggled from the overlay', true, () => page.evaluate(() => QUORIX_APP.toggleListen('bravo'))],
    ['TX toggled from the overlay', true, () => page.evaluate(() => QUORIX_APP.toggleTx('bravo'))],
    ['COMMAND clearance withdrawn', false, async () => {
      world.accounts.find((a) => a.callsign === 'ALPHA').role = 'member';
      await page.evaluate(() => applyOwnRoleChange('member', 'clearance withdrawn'));
    }],
  ];
  let n = 0;
  for (const [label, queuedFirst, draw] of rows) {
    n += 1;
    const release = await holdFrames(page);
    if (queuedFirst) await draw();
    await liveLine(page, chat, `live ${n}`);
    if (!queuedFirst) await draw();
    assert.ok(await release() > 0, `${label}: a frame was waited for`);
    await paneIsLog(page, label, [`live ${n}`]);
  }
  assert.equal(await page.evaluate(() => isCommand()), false);
  // Clearance gone: only the operator's own line keeps its controls.
  assert.deepEqual((await lines(page)).filter((l) => l.buttons.length).map((l) => [l.body, l.buttons]), [['mine', ['✎', '✕']]]);
});

// Behind another tab the page runs no frame at all while its timers go on, as a
// minimised window: the lines wait for the operator to look again.
test('hidden behind another tab: an edit, a LISTEN toggle from the overlay and live lines show once each on return', async () => {
  const { chat } = chatWorld();
  for (let i = 0; i < 5; i += 1) chat.add('alpha', { callsign: 'BRAVO', body: `b${i}` });
  const page = await onAlpha({ peers: ['CHARLIE', 'BRAVO'] });
  const cover = await page.browserContext().newPage();
  try {
    await cover.bringToFront();
    // Polled by timer: a hidden page has no frame to poll on.
    await page.waitForFunction(() => document.visibilityState === 'hidden', { polling: 20 });
    await liveLine(page, chat, 'live 1');
    const b1 = chat.messages.get('alpha')[1];
    b1.body = 'b1 fixed';
    await send(page, 'BRAVO', { edited: Number(b1.id), body: 'b1 fixed' });
    await liveLine(page, chat, 'live 2');
    await page.evaluate(() => QUORIX_APP.toggleListen('bravo'));
    await liveLine(page, chat, 'live 3');
    assert.equal(await page.evaluate(() => new Promise((r) => setTimeout(() => r(paintFrame !== 0), 0))), true,
      'a timer ran; the frame asked for the first line has not');
  } finally {
    await page.bringToFront();
    await cover.close();
  }
  await painted(page);
  await paneIsLog(page, 'back in front', ['b1 fixed', 'live 1', 'live 2', 'live 3']);
});

// A reader in a full pane, scrolled up or following its bottom, while lines wait
// for their frame and the history is asked for again. A history's state changes
// no line: the lines are appended and the view stays. The answer's rebuild keeps
// the pixel offset, which over the same lines is the same view.
test('a full pane keeps the reader\'s row, or its bottom, through a refetch while lines wait for their frame', async (t) => {
  const { chat } = chatWorld();
  // Answers still held when a check fails are let go, so no request outlives the test.
  const held = [];
  t.after(() => { for (const answer of held) answer(); });
  // The page's Date.now is the clock's: each refetch is asked in a window of its own.
  const page = await onAlpha({ peers: ['CHARLIE', 'BRAVO'], init: pageClock('none') });
  let n = 0;
  // Live lines stored by the server, then announced together.
  const more = async (count) => {
    const rows = Array.from({ length: count }, () => chat.add('alpha', { callsign: 'CHARLIE', body: `line ${++n}` }));
    await page.evaluate((list) => {
      for (const [id, body] of list) __fakeLivekit.sendData('alpha', 'CHARLIE', { id, body }, 'netchat');
    }, rows.map((r) => [Number(r.id), r.body]));
  };
  await more(200);
  await painted(page);
  // Someone else's edit of a line: the page asks the server again, and the
  // answer waits until the returned step lets it land.
  const foreignEdit = async (failure = {}) => {
    let answer;
    server.fail('GET', '/api/channels/alpha/messages', { ...failure, until: new Promise((r) => { answer = r; }), times: 1 });
    held.push(answer);
    const asked = historyGets().length + 1;
    await page.evaluate(() => __clock.advance(NETCHAT_AUTHOR_REFETCH_MS));
    await send(page, 'BRAVO', { edited: Number(chat.messages.get('alpha').at(-1).id), body: 'forged' });
    await waitUntil(() => historyGets().length === asked, 'the history asked again');
    return async () => {
      answer();
      await historyLanded(page, asked);
    };
  };
  const hasNote = () => page.evaluate(() => !!document.querySelector('#netChatMsgs > .chat-failed:first-child'));
  // [label, what happens; it returns the step that lets the refetch land]
  const rows = [
    ['a live line, then someone else\'s edit before its frame', async () => {
      const release = await holdFrames(page);
      await more(1);
      const land = await foreignEdit();
      assert.ok(await release() > 0, 'a frame was waited for');
      return land;
    }],
    ['a refetch asked while hidden, then thirty live lines, the refetch still out when shown', async () => {
      const cover = await page.browserContext().newPage();
      let land;
      try {
        await cover.bringToFront();
        // Polled by timer: a hidden page has no frame to poll on.
        await page.waitForFunction(() => document.visibilityState === 'hidden', { polling: 20 });
        land = await foreignEdit();
        await more(30);
      } finally {
        await page.bringToFront();
        await cover.close();
      }
      await painted(page);
      return land;
    }],
    ['a refetch that fails, a live line under its note, and TRY AGAIN', async () => {
      const fail = await foreignEdit({ status: 503, json: { error: 'history store down' } });
      await fail();
      assert.equal(await hasNote(), true, 'the failure is said above the lines');
      await more(1);
      await painted(page);
      return async () => {
        let answer;
        server.fail('GET', '/api/channels/alpha/messages', { until: new Promise((r) => { answer = r; }), times: 1 });
        held.push(answer);
        const asked = historyGets().length + 1;
        await page.evaluate(() => document.querySelector('#netChatMsgs .chat-failed button').click());
        await painted(page);
        assert.equal(await hasNote(), false, 'asked again, the failure is no longer said');
        answer();
        await historyLanded(page, asked);
      };
    }],
  ];
  // [where the reader is, as a share of the pane's scroll range]
  const places = [['scrolled to the middle', 0.5], ['at the bottom', 1]];
  for (const [where, share] of places) {
    for (const [label, happen] of rows) {
      const name = `${where}, ${label}`;
      await scrollPane(page, share);
      const before = await paneView(page);
      const land = await happen();
      assert.equal(await paneView(page), before, `${name}: the lines drawn`);
      await land();
      assert.equal(await paneView(page), before, `${name}: the answer drawn`);
      await paneIsLog(page, name);
    }
  }
});

// A reader scrolled up is taken to the bottom by what they wrote and by another
// net's pane, whichever way it is drawn; a whole draw of lines the pane already
// held leaves them where they are.
test('a reader scrolled up goes to the bottom for their own line and another net, and stays for a redraw of lines held', async () => {
  const { chat } = chatWorld();
  for (let i = 0; i < 50; i += 1) {
    chat.add('alpha', { callsign: 'BRAVO', body: `a${i}` });
    chat.add('bravo', { callsign: 'BRAVO', body: `b${i}` });
  }
  const page = await onAlpha({ peers: ['CHARLIE', 'BRAVO'] });
  // Bravo's lines have been drawn once, so its pane is no first draw.
  await page.evaluate(() => selectChannel('bravo'));
  await page.waitForFunction(() => rooms.has('bravo') && netChatLoaded.has('bravo') && !netChatHistory.has('bravo'));
  await page.evaluate(() => selectChannel('alpha'));
  await painted(page);
  const say = (text) => page.evaluate((t) => {
    document.getElementById('netChatInput').value = t;
    return sendNetChat();
  }, text);
  let edits = 0;
  const authorEdit = () => {
    const row = chat.messages.get('alpha')[0];
    row.body = `a0 fixed ${++edits}`;
    return send(page, 'BRAVO', { edited: Number(row.id), body: row.body });
  };
  // [label, what happens, whether the view ends at the bottom (else where it was)]
  const rows = [
    ['the operator\'s own line', () => say('mine 1'), true],
    ['the operator\'s own line, then the author\'s edit before its frame', async () => {
      const release = await holdFrames(page);
      await say('mine 2');
      await authorEdit();
      assert.ok(await release() > 0, 'a frame was waited for');
    }, true],
    ['the author\'s edit, the operator\'s own line newest and drawn', authorEdit, false],
    ['another net whose lines were drawn before', () => page.evaluate(() => selectChannel('bravo')), true],
  ];
  for (const [label, happen, bottom] of rows) {
    await scrollPane(page, 0.5);
    const before = await paneView(page);
    await happen();
    await painted(page);
    assert.equal(await paneView(page), bottom ? 'at the bottom' : before, label);
  }
});

// A busy net: 2,000 lines on the server, a full pane, and 120 live lines while a
// history load is out, with a frame after the first 40 and the answer landing
// between the next 40 and the last 40.
test('a busy net keeps every line once through a history load with live lines around it', async () => {
  const { chat } = chatWorld();
  for (let i = 1; i <= 2000; i += 1) chat.add('alpha', { callsign: 'BRAVO', body: `stored ${i}` });
  const page = await onAlpha({ peers: ['CHARLIE', 'BRAVO'] });
  let k = 0;
  const burst = (count) => page.evaluate((from, to, ids) => {
    for (let i = from; i < to; i += 1) __fakeLivekit.sendData('alpha', 'CHARLIE', { id: ids[i - from], body: `live ${i}` }, 'netchat');
  }, k, k + count, Array.from({ length: count }, () => chat.nextId++)).then(() => { k += count; });
  await burst(150);
  await painted(page);
  await paneIsLog(page, 'a full pane');

  let release = await holdFrames(page);
  await burst(40);
  await release();
  await paneIsLog(page, 'the first 40 appended');

  release = await holdFrames(page);
  let answer;
  server.fail('GET', '/api/channels/alpha/messages', { until: new Promise((r) => { answer = r; }), times: 1 });
  await page.evaluate(() => { netChatLoaded.delete('alpha'); window.__history = loadNetChatHistory('alpha'); });
  await waitUntil(() => historyGets().length === 2, 'the history asked again');
  await burst(40);
  // The server answers with what it held when the request came: the live lines are not in it.
  answer();
  await page.evaluate(() => window.__history);
  await burst(40);
  await release();
  await paneIsLog(page, 'after the answer and 80 lines', ['live 189', 'live 269']);
  assert.equal((await paneAndLog(page)).pane.length, 200);
});

test('the 201st line removes one element and appends one; nothing is redrawn at rest', async () => {
  chatWorld();
  const page = await onAlpha();
  await page.evaluate(async () => {
    for (let i = 1; i <= 200; i += 1) __fakeLivekit.sendData('alpha', 'CHARLIE', { id: i, body: `line ${i}` }, 'netchat');
  });
  await painted(page);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#netChatMsgs .chat-line').length), 200);
  const kept = await page.evaluate(async () => {
    window.__before = Array.from(document.getElementById('netChatMsgs').children);
    window.__changes = [];
    new MutationObserver((records) => {
      for (const r of records) window.__changes.push({ added: r.addedNodes.length, removed: r.removedNodes.length });
    }).observe(document.getElementById('netChatMsgs'), { childList: true, subtree: true, characterData: true, attributes: true });
    __fakeLivekit.sendData('alpha', 'CHARLIE', { id: 201, body: 'line 201' }, 'netchat');
    await new Promise((r) => requestAnimationFrame(() => r()));
    const now = Array.from(document.getElementById('netChatMsgs').children);
    return {
      count: now.length,
      firstGone: !now.includes(window.__before[0]),
      restKept: window.__before.slice(1).every((node, i) => now[i] === node),
      last: now[now.length - 1].querySelector('.chat-body').textContent,
    };
  });
  assert.deepEqual(kept, { count: 200, firstGone: true, restKept: true, last: 'line 201' });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
  assert.deepEqual(await page.evaluate(() => window.__changes), [{ added: 0, removed: 1 }, { added: 1, removed: 0 }]);

  // A roster repaint with chat, a speaker change, a peer arriving: the pane is left alone.
  await page.evaluate(() => {
    window.__changes = [];
    renderRoster();
    __fakeLivekit.setActiveSpeakers('alpha', ['CHARLIE']);
    __fakeLivekit.addParticipant('alpha', 'DELTA');
  });
  await painted(page);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await page.evaluate(() => window.__changes), []);
});

// Lines arriving together are drawn together at the next frame: one removal of
// what the log let go of, one append, and the pane's geometry read once before
// and once to follow the bottom, however many lines came. A repaint that finds
// nothing changed reads none of it.
test('a burst of lines is drawn in one go at the next frame; a repaint with nothing new reads no layout', async () => {
  chatWorld();
  const page = await onAlpha();
  const seen = await page.evaluate(async () => {
    const box = document.getElementById('netChatMsgs');
    const own = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollHeight');
    let reads = 0;
    Object.defineProperty(box, 'scrollHeight', { configurable: true, get() { reads += 1; return own.get.call(this); } });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const burst = async (from, n) => {
      const records = [];
      const watch = new MutationObserver((list) => {
        for (const r of list) records.push([r.removedNodes.length, r.addedNodes.length]);
      });
      watch.observe(box, { childList: true });
      reads = 0;
      for (let i = from; i < from + n; i += 1) __fakeLivekit.sendData('alpha', 'CHARLIE', { id: i, body: `line ${i}` }, 'netchat');
      const before = box.querySelectorAll('.chat-line').length;
      await frame();
      // Read in the frame that drew them (a scroll event after it reads its own).
      const drawing = reads;
      await new Promise((r) => setTimeout(r, 0));
      watch.disconnect();
      // The scroll event of the pin comes with the next frame.
      await frame();
      const atBottom = own.get.call(box) - box.scrollTop - box.clientHeight < 24;
      return { drawnBefore: before, lines: box.querySelectorAll('.chat-line').length, records, reads: drawing, atBottom,
        last: box.lastElementChild.querySelector('.chat-body').textContent };
    };
    const first = await burst(1, 150);
    const second = await burst(151, 120);
    reads = 0;
    renderRoster();
    renderNetChat();
    const idle = reads;
    delete box.scrollHeight;
    return { first, second, idle };
  });
  // The first burst lands on an empty pane: drawn whole, once.
  assert.deepEqual({ ...seen.first, records: seen.first.records.length },
    { drawnBefore: 0, lines: 150, records: 1, reads: 2, atBottom: true, last: 'line 150' });
  // The second: the 70 oldest go, the 120 new lines arrive in one append.
  const { records, ...second } = seen.second;
  assert.deepEqual(second, { drawnBefore: 150, lines: 200, reads: 2, atBottom: true, last: 'line 270' });
  assert.deepEqual(records.filter((r) => r[1] > 0), [[0, 120]]);
  assert.equal(records.reduce((n, r) => n + r[0], 0), 70, 'the 70 oldest lines removed');
  assert.equal(seen.idle, 0, 'nothing changed: no layout read');
});

test('while the secure-text tab is up lines are kept, not drawn; on return the pane shows them at its bottom', async () => {
  chatWorld();
  const page = await onAlpha();
  const pane = () => page.evaluate(() => {
    const box = document.getElementById('netChatMsgs');
    return { lines: box.querySelectorAll('.chat-line').length, bottom: box.scrollHeight - box.scrollTop - box.clientHeight < 24 };
  });
  // Lines arriving together are drawn at the next frame.
  const drawn = (n) => page.waitForFunction((k) => document.querySelectorAll('#netChatMsgs .chat-line').length === k, {}, n);
  await page.evaluate(() => {
    for (let i = 1; i <= 60; i += 1) __fakeLivekit.sendData('alpha', 'CHARLIE', { id: i, body: `line ${i}` }, 'netchat');
  });
  await drawn(60);
  assert.deepEqual(await pane(), { lines: 60, bottom: true });
  await page.evaluate(() => {
    switchView('text');
    for (let i = 61; i <= 63; i += 1) __fakeLivekit.sendData('alpha', 'CHARLIE', { id: i, body: `line ${i}` }, 'netchat');
  });
  await page.waitForFunction(() => (netChatLog.get('alpha') || []).length === 63);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal((await pane()).lines, 60, 'nothing drawn while hidden');
  await page.evaluate(() => switchView('voice'));
  await drawn(63);
  assert.deepEqual(await pane(), { lines: 63, bottom: true });
});

test('sending: stored first, then announced; a refused send gives the text back; a lost announcement keeps it stored', async () => {
  const { chat } = chatWorld();
  const page = await onAlpha();
  await page.evaluate(() => {
    const input = document.getElementById('netChatInput');
    input.value = '  hello net  ';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await page.waitForFunction(() => (netChatLog.get('alpha') || []).length === 1);
  const stored = chat.messages.get('alpha')[0];
  assert.equal(stored.body, 'hello net');
  assert.deepEqual(await published(page), [{ topic: 'netchat', reliable: true, msg: { id: Number(stored.id), body: 'hello net' } }], 'the id goes out as a number');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('netChatInput').value, netChatLog.get('alpha')[0].self]), ['', true]);

  server.fail('POST', '/api/channels/alpha/messages', { status: 429, json: { error: 'slow down' }, times: 1 });
  await page.evaluate(() => { document.getElementById('netChatInput').value = 'second'; return sendNetChat(); });
  assert.equal(await page.evaluate(() => document.getElementById('netChatInput').value), 'second');
  assert.ok(await hasLog(page, 'chat send failed: slow down'));
  assert.equal((await published(page)).length, 1, 'nothing announced');

  await page.evaluate(() => {
    const room = rooms.get('alpha');
    room.localParticipant.publishData = () => Promise.reject(new Error('data channel closed'));
    document.getElementById('netChatInput').value = 'third';
    return sendNetChat();
  });
  assert.equal(await page.evaluate(() => document.getElementById('netChatInput').value), '', 'not handed back: it is stored');
  assert.ok(await hasLog(page, 'message saved, but could not reach the net live (data channel closed) — others will see it on their next history load'));
  assert.equal(chat.messages.get('alpha').length, 2);
});

test('deleting: confirmed, announced; 404 takes the line off; 409 takes that line off and reloads from the server', async () => {
  const { chat } = chatWorld();
  const mine = chat.add('alpha', { callsign: 'ALPHA', body: 'mine' });          // 100
  const renamed = chat.add('alpha', { callsign: 'BRAVO', body: 'by bravo' });   // 101
  chat.add('alpha', { callsign: 'CHARLIE', body: 'already gone' });             // 102
  const page = await onAlpha();
  assert.deepEqual((await lines(page))[0].buttons, ['✎', '✕']);
  const clickDelete = (i) => page.evaluate((n) => Array.from(document.querySelectorAll('#netChatMsgs .chat-line')[n].querySelectorAll('.chat-act'))
    .find((b) => b.textContent === '✕').click(), i);
  await clickDelete(0);
  const confirm = await nextModal(page);
  assert.deepEqual([confirm.title, confirm.body], ['DELETE', 'Delete this message from this net? This cannot be undone.']);
  await answerModal(page, true);
  await page.waitForFunction(() => netChatLog.get('alpha').length === 2);
  assert.equal(server.requests('DELETE', `/api/channels/alpha/messages/${mine.id}`)[0].query.get('author'), 'ALPHA');
  assert.deepEqual((await published(page)).map((p) => p.msg), [{ deleted: 100 }]);

  chat.messages.get('alpha').pop();                       // 102 deleted while we looked
  renamed.callsign = 'BRAVO-2';                           // COMMAND renamed the author of 101
  await clickDelete(1);
  await answerModal(page, true);
  await page.waitForFunction(() => netChatLog.get('alpha').length === 1);
  assert.ok(await hasLog(page, 'could not delete: message not found — removed from this screen'));

  await clickDelete(0);
  await answerModal(page, true);
  await historyLanded(page, 2);
  await page.waitForFunction(() => netChatLog.get('alpha').length === 1 && netChatLog.get('alpha')[0].callsign === 'BRAVO-2');
  assert.ok(await hasLog(page, 'could not delete: the author has changed — the line was taken off this screen and reloaded from the server: '
    + 'if its author has been renamed it comes back under the new callsign and can be deleted again; a forged copy does not come back'));
  assert.equal((await published(page)).length, 1, 'failed deletes announce nothing');
});

test('attachments: too large refused unsent, a renamed upload announced, a peer\'s hostile stored name never requested', async () => {
  const { chat } = chatWorld();
  const page = await onAlpha();
  await page.evaluate(() => uploadNetChatFile(new File([new Uint8Array(10485761)], 'huge.png', { type: 'image/png' })));
  assert.ok(await hasLog(page, 'huge.png is too large — 10 MB maximum'));
  assert.equal(server.requests('POST', '/api/channels/alpha/attachments').length + server.preflights('/api/channels/alpha/attachments').length, 0, 'nothing sent');

  await page.evaluate(() => uploadNetChatFile(new File(['notes'], 'plan – final.txt', { type: 'text/plain' })));
  await page.waitForFunction(() => (netChatLog.get('alpha') || []).length === 1);
  const upload = server.requests('POST', '/api/channels/alpha/attachments')[0];
  assert.deepEqual([upload.headers['x-filename'], upload.headers['content-type'], upload.headers.authorization], ['plan _ final.txt', 'text/plain', 'Bearer tok-a']);
  assert.ok(await hasLog(page, 'renamed for upload: plan _ final.txt (a file name can only carry Western European letters; the rest became _)'));
  const out = (await published(page))[0].msg;
  const row = chat.messages.get('alpha')[0];
  assert.deepEqual(out, { id: Number(row.id), body: '', attFile: row.att_file, attName: 'plan _ final.txt', attMime: 'text/plain', attSize: 5 });
  // The line is in the log at once and in the pane at the next frame.
  await painted(page);
  assert.equal(await page.evaluate(() => document.querySelector('#netChatMsgs .att-chip').textContent), '[FILE] plan _ final.txt  (5 B)');

  const before = server.log.length;
  for (const attFile of ['../../auth/me', '..', '.', 'a/b.png', '%2e%2e', 'x.png?y=1']) {
    await send(page, 'CHARLIE', { id: 200 + attFile.length, attFile, attName: 'cat.png', attMime: 'image/png', attSize: 10 });
  }
  await painted(page);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#netChatMsgs .att-chip').length), 7, 'every chip shows');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#netChatMsgs .att-thumb').length), 0, 'no thumbnail asked for');
  await page.evaluate(() => {
    const chips = document.querySelectorAll('#netChatMsgs .att-chip');
    chips[chips.length - 1].click();
    chips[1].click();
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  // The page's own polls may tick meanwhile on a slow machine; nothing else may go out.
  const polls = /^\/api\/(channels\/(presence|orders)|auth\/pending|secure-channels)/;
  assert.deepEqual(server.log.slice(before).filter((r) => !polls.test(r.path)).map((r) => `${r.method} ${r.path}`), [], 'no request at all');
  assert.ok(await hasLog(page, 'this attachment cannot be fetched'));
});

test('images: thumbnails from memory, the viewer, and 41 on screen with nothing of them revoked', async () => {
  const { chat } = chatWorld();
  const page = await onAlpha();
  await page.evaluate(watchRevokes);
  await page.evaluate(() => {
    for (let i = 1; i <= 41; i += 1) {
      __fakeLivekit.sendData('alpha', 'CHARLIE', { id: i, attFile: `f${i}.png`, attName: `pic ${i}`, attMime: 'image/png', attSize: 2048 }, 'netchat');
    }
  });
  await page.waitForFunction(() => document.querySelectorAll('#netChatMsgs img.att-thumb[data-decoded]').length === 41);
  const gets = server.requests('GET', /^\/api\/channels\/alpha\/attachments\//);
  assert.equal(gets.length, 41, 'one fetch per file');
  assert.equal(gets[0].headers.authorization, 'Bearer tok-a');
  assert.deepEqual(await page.evaluate(() => [attUrlCache.size, window.__revoked.length]), [41, 0]);
  assert.equal(await page.evaluate(() => document.querySelector('#netChatMsgs .att-thumb').alt), 'pic 1');

  // The viewer takes the cached address: no second fetch, nothing revoked on close.
  await page.evaluate(() => document.querySelectorAll('#netChatMsgs .att-thumb')[40].click());
  await page.waitForFunction(() => document.getElementById('imgViewerImg').src.startsWith('blob:'));
  assert.deepEqual(await page.evaluate(() => [document.getElementById('imgViewerName').textContent, document.getElementById('imgViewer').hidden]), ['pic 41  (2 KB)', false]);
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('imgViewer').hidden, document.getElementById('imgViewerImg').hasAttribute('src')]), [true, false]);
  assert.equal(server.requests('GET', /^\/api\/channels\/alpha\/attachments\//).length, 41);

  // Off screen they may go: another net's picture pushes the oldest of alpha's out.
  // The join's own history load has landed (a late one would take g1 off the pane again).
  await page.evaluate(async () => { selectChannel('bravo'); });
  await page.waitForFunction(() => rooms.has('bravo') && netChatLoaded.has('bravo') && !netChatHistory.has('bravo'));
  chat.add('bravo', { callsign: 'CHARLIE', att_file: 'g1.png', att_name: 'other', att_mime: 'image/png', att_size: 1 });
  await page.evaluate(() => { netChatLoaded.delete('bravo'); return loadNetChatHistory('bravo'); });
  // g1 shown means its fetch has landed: a fetch still out at the sign-out below
  // goes with the session and never makes an address to revoke.
  await page.waitForFunction(() => document.querySelectorAll('#netChatMsgs img.att-thumb[data-decoded]').length === 1);
  await page.waitForFunction(() => window.__revoked.length === 2 && attUrlCache.size === 40);
  assert.deepEqual(await page.evaluate(() => ['alpha/f1.png', 'alpha/f2.png', 'alpha/f3.png', 'alpha/f41.png', 'bravo/g1.png'].map((k) => attUrlCache.has(k))),
    [false, false, true, true, true], 'the least recently used went, down to 40');

  // Sign-out revokes the rest.
  await page.evaluate(() => signOut());
  await page.waitForFunction(() => window.__revoked.length === 42);
  assert.equal(await page.evaluate(() => new Set(window.__revoked).size), 42, 'each address once');
  // The pane keeps no line or picture of the session; a repaint the sign-out
  // causes may put the signed-out pane's own note there, sooner or later.
  assert.deepEqual(await page.evaluate(() => [attUrlCache.size, netChatLog.size,
    document.querySelectorAll('#netChatMsgs .chat-line, #netChatMsgs img').length]), [0, 0, 0]);
});

test('a history answer or a file that lands after sign-out leaves nothing of the session behind', async () => {
  const { chat } = chatWorld();
  chat.add('alpha', { callsign: 'CHARLIE', body: 'for alpha only' });
  const page = await onAlpha();
  await page.evaluate(watchRevokes);
  server.fail('GET', '/api/channels/alpha/messages', { delayMs: 400, times: 1 });
  server.fail('GET', '/api/channels/alpha/attachments/f9.png', { delayMs: 400, times: 1 });
  await page.evaluate(() => {
    netChatLoaded.delete('alpha');
    window.__history = loadNetChatHistory('alpha');
    window.__att = attachmentUrl('alpha', 'f9.png');
    signOut();
  });
  // Both requests went with the session: their answers reach nobody.
  assert.equal(await stillPending(page, 'window.__history'), true, 'the history never lands');
  assert.equal(await stillPending(page, 'window.__att'), true, 'the file never becomes an address');
  await page.evaluate(() => checkApiHealth());
  assert.deepEqual(await page.evaluate(() => [netChatLog.size, netChatLoaded.size, attUrlCache.size]), [0, 0, 0]);
  assert.deepEqual(await page.evaluate(() => window.__revoked), [], 'no address was made for the late file');
});

test('a video card loads its player only on click, from the rebuilt address, and the player dies with the viewer', async () => {
  chatWorld();
  // Requests are intercepted from here on: a tab of its own, closed at the end.
  const page = await onAlpha({ fresh: true });
  await page.setRequestInterception(true);
  const outside = [];
  page.on('request', (req) => {
    const url = req.url();
    if (/^https?:\/\/127\.0\.0\.1/.test(url) || url.startsWith('blob:') || url.startsWith('data:')) req.continue();
    else {
      outside.push(url);
      req.abort();
    }
  });
  await send(page, 'CHARLIE', { id: 1, body: 'watch https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=x"><script> now' });
  await painted(page);
  const card = await page.evaluate(() => {
    const b = document.querySelector('#netChatMsgs .video-card');
    return [b.textContent, b.title, document.querySelectorAll('iframe').length];
  });
  assert.deepEqual(card, ['▶ WATCH ON YOUTUBE', 'Play this YouTube video without leaving QUORIX', 0]);
  assert.deepEqual(outside, [], 'nothing from the provider before the click');
  await page.evaluate(() => document.querySelector('#netChatMsgs .video-card').click());
  const frame = await page.evaluate(() => {
    const f = document.querySelector('#vidViewerFrame iframe');
    return {
      src: f.src, allow: f.getAttribute('allow'), sandbox: f.getAttribute('sandbox'), fullscreen: f.allowFullscreen, referrer: f.referrerPolicy, title: f.title,
      label: document.getElementById('vidViewerLabel').textContent, shown: !document.getElementById('vidViewer').hidden,
    };
  });
  assert.deepEqual(frame, {
    src: 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?rel=0&autoplay=1',
    allow: 'accelerometer; autoplay; encrypted-media; gyroscope; picture-in-picture',
    sandbox: 'allow-scripts allow-same-origin allow-presentation',
    fullscreen: true, referrer: 'strict-origin-when-cross-origin', title: 'YouTube video',
    label: 'Playing from YouTube — nothing is sent to the net.', shown: true,
  });
  await page.evaluate(() => document.getElementById('vidViewerClose').click());
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('iframe').length, document.getElementById('vidViewer').hidden]), [0, true]);
  // Ids that fail their rules at open time open nothing.
  await page.evaluate(() => openVideoViewer({ provider: 'YouTube', ids: ['javascript:x'] }));
  assert.equal(await page.evaluate(() => document.querySelectorAll('iframe').length), 0);
});

// The player page here is hostile: clicked, it tries to send the whole comms
// window elsewhere. It says when it has drawn, so the click is not sent before
// the browser can route it into the frame.
const HOSTILE_PLAYER = `<body style="margin:0;height:100vh"
  onload="requestAnimationFrame(() => requestAnimationFrame(() => parent.postMessage('drawn', '*')))"
  onclick="try { top.location.href = 'https://elsewhere.example/'; parent.postMessage('went', '*'); }
    catch (e) { parent.postMessage('refused', '*'); }"></body>`;

test('a player frame cannot take the comms window away, even after a click inside it', async () => {
  chatWorld();
  // A tab of its own, closed at the end.
  const page = await onAlpha({ fresh: true });
  // Only the player's address and the one it tries are answered here. Puppeteer's
  // interception of every request would take in the player frame's own process
  // as well, and on a busy machine its answer to the frame's navigation could be
  // lost, leaving the frame empty.
  const cdp = await page.createCDPSession();
  cdp.on('Fetch.requestPaused', ({ requestId, request }) => {
    const body = request.url.startsWith('https://www.youtube-nocookie.com/embed/') ? HOSTILE_PLAYER : 'taken over';
    cdp.send('Fetch.fulfillRequest', {
      requestId, responseCode: 200, responseHeaders: [{ name: 'Content-Type', value: 'text/html' }],
      body: Buffer.from(body).toString('base64'),
    }).catch(() => {});
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: 'https://www.youtube-nocookie.com/embed/*' }, { urlPattern: 'https://elsewhere.example/*' }] });
  await page.evaluate(() => {
    window.__playerSaid = [];
    window.addEventListener('message', (e) => { window.__playerSaid.push(e.data); });
    // A click the browser routes to this page instead lands on the frame's element.
    window.__missed = 0;
    document.addEventListener('click', (e) => { if (e.target.tagName === 'IFRAME') window.__missed += 1; }, true);
  });
  await page.evaluate(() => openVideoViewer({ provider: 'YouTube', ids: ['dQw4w9WgXcQ'] }));
  const frame = await page.waitForSelector('#vidViewerFrame iframe');
  await page.waitForFunction(() => window.__playerSaid.includes('drawn'), { polling: 50 });
  await painted(page);
  let outcome = null;
  for (let tries = 1; !outcome; tries++) {
    assert.ok(tries <= 5, 'the click reaches the player');
    const missed = await page.evaluate(() => window.__missed);
    outcome = await Promise.race([
      page.waitForNavigation().then(() => 'navigated'),
      page.waitForFunction(() => window.__playerSaid.includes('refused') || window.__playerSaid.includes('went'),
        { polling: 50 }).then(() => page.evaluate(() => window.__playerSaid.at(-1))),
      page.waitForFunction((n) => window.__missed > n, { polling: 50 }, missed).then(() => null),
      frame.click().then(() => new Promise(() => {})),
    ]);
  }
  assert.equal(outcome, 'refused');
  assert.deepEqual(await page.evaluate(() => [location.pathname, typeof window.QUORIX_APP]), ['/index.html', 'object']);
  await page.closeAll();
});

test('callsign completion: at most six, Enter and Tab take a pick without sending, a space only where none follows', async () => {
  chatWorld();
  const page = await onAlpha({ peers: ['ALBERT', 'ALDO', 'ALFA-2', 'ALICE', 'ALMA', 'ALVIN', 'ALPHA_X', 'BRAVO'] });
  await page.focus('#netChatInput');
  await page.keyboard.type('hi @al');
  const offered = await page.evaluate(() => Array.from(document.querySelectorAll('.netchat-compose .mention-opt'), (b) => b.textContent));
  assert.deepEqual(offered, ['ALBERT', 'ALDO', 'ALFA-2', 'ALICE', 'ALMA', 'ALPHA_X'], 'sorted, capped, own callsign left out');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.getElementById('netChatInput').value), 'hi @ALPHA_X ');
  assert.equal(await page.evaluate(() => document.querySelector('.mention-box')), null);
  assert.equal(server.requests('POST', '/api/channels/alpha/messages').length, 0, 'Enter did not send');

  await page.evaluate(() => {
    const input = document.getElementById('netChatInput');
    input.value = 'ask @br about it';
    input.setSelectionRange(7, 7);
    input.dispatchEvent(new Event('input'));
  });
  await page.keyboard.press('Tab');
  assert.deepEqual(await page.evaluate(() => {
    const input = document.getElementById('netChatInput');
    return [input.value, input.selectionStart];
  }), ['ask @BRAVO about it', 10]);
  await page.keyboard.type(' x@a');
  assert.equal(await page.evaluate(() => document.querySelector('.mention-box')), null, 'no completion after a letter');
});
