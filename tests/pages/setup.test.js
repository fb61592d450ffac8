// The first-run setup page in Chromium against the fake server.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./support/browser');
const { FakeQuorixServer } = require('./support/fake_server');
const { initScript } = require('./support/bridge_env');

let h;
let server;
let health = { json: { ok: true } };
before(async () => {
  h = await startHarness();
  server = new FakeQuorixServer();
  await server.start();
  server.route('GET', '/api/health', () => health);
});
after(async () => {
  await server.close();
  await h.close();
});

// One setup page for the first tests, loaded again with each row's answers.
let shared = null;
async function openSetup(answers) {
  if (shared) return shared.reopen({ path: 'setup.html', answers });
  shared = await h.open({ path: 'setup.html', answers });
  return shared;
}

// The message up to the failure's own text, for the address tried.
const CANNOT_REACH = (origin) => `Could not reach that server at ${origin} — check the address and your connection. (`;
const HTTPS_TRIED = ' The address had no http:// or https://, so https:// was tried; for a server without TLS, enter it with http:// in front.';

async function failedMessage(page) {
  await page.waitForFunction(() => document.getElementById('msg').classList.contains('err'));
  return page.evaluate(() => ({
    text: document.getElementById('msg').textContent,
    className: document.getElementById('msg').className,
    enabled: !document.getElementById('go').disabled,
    focused: document.activeElement.id,
    stored: localStorage.getItem('quorix_origin'),
    calls: window.__shellRecorder.calls.map((c) => [c.cmd, c.args.origin]),
    path: location.pathname,
  }));
}

test('setup page: every failure leaves one error, the button enabled and nothing stored', async () => {
  const CLOSED = 'http://127.0.0.1:1';
  const rows = [
    // label, typed, answers, health answer, expected message (text or RegExp), expected shell calls, health requests
    ['a field of blanks asks for an address without asking the shell', '   ', {}, null,
      'Enter your QUORIX server address.', [], 0],
    ['the shell refuses the address: its text, unchanged', '  quorix example.net ',
      { normalize_server_origin: { reject: 'Server address cannot contain spaces.' } }, null,
      'Server address cannot contain spaces.', [['normalize_server_origin', 'quorix example.net']], 0],
    ['the server answers 404', 'q.example', { normalize_server_origin: { resolve: 'SERVER' } }, { status: 404, json: { error: 'not found' } },
      `${CANNOT_REACH('SERVER')}server replied 404)${HTTPS_TRIED}`, [['normalize_server_origin', 'q.example']], 1],
    ['ok is false', 'q.example', { normalize_server_origin: { resolve: 'SERVER' } }, { json: { ok: false } },
      `${CANNOT_REACH('SERVER')}that address is not a QUORIX server)${HTTPS_TRIED}`, [['normalize_server_origin', 'q.example']], 1],
    ['the body is a JSON string', 'q.example', { normalize_server_origin: { resolve: 'SERVER' } }, { json: 'ok' },
      `${CANNOT_REACH('SERVER')}that address is not a QUORIX server)${HTTPS_TRIED}`, [['normalize_server_origin', 'q.example']], 1],
    ['ok is truthy but not true, typed with its scheme: no word on schemes', 'http://q.example', { normalize_server_origin: { resolve: 'SERVER' } }, { json: { ok: 1 } },
      `${CANNOT_REACH('SERVER')}that address is not a QUORIX server)`, [['normalize_server_origin', 'http://q.example']], 1],
    ['the body is not JSON: the parser speaks', 'q.example', { normalize_server_origin: { resolve: 'SERVER' } }, { text: '<html>hello</html>' },
      /^Could not reach that server at SERVER — check the address and your connection\. \(.*JSON.*\) The address had no/, [['normalize_server_origin', 'q.example']], 1],
    ['nothing listens there: the fetch error, for the address tried', 'q.example', { normalize_server_origin: { resolve: CLOSED } }, null,
      `${CANNOT_REACH(CLOSED)}Failed to fetch)${HTTPS_TRIED}`, [['normalize_server_origin', 'q.example']], 0],
    ['the save is refused: its text in the parentheses', 'q.example',
      { normalize_server_origin: { resolve: 'SERVER' }, set_server_origin: { reject: 'QUORIX could not save its settings (disk full). Free some space and try again.' } },
      { json: { ok: true } },
      `${CANNOT_REACH('SERVER')}QUORIX could not save its settings (disk full). Free some space and try again.)`,
      [['normalize_server_origin', 'q.example'], ['set_server_origin', 'SERVER']], 1],
  ];
  for (const [label, typed, answers, healthAnswer, message, calls, healthRequests] of rows) {
    const fill = (v) => (v === 'SERVER' ? server.origin : v);
    for (const plan of Object.values(answers)) if (plan.resolve) plan.resolve = fill(plan.resolve);
    health = healthAnswer || { json: { ok: true } };
    const before = server.requests('GET', '/api/health').length;
    const page = await openSetup(answers);
    await page.type('#origin', typed);
    await page.click('#go');
    const seen = await failedMessage(page);
    const text = seen.text.split(server.origin).join('SERVER');
    if (message instanceof RegExp) assert.match(text, message, label);
    else assert.equal(text, message, label);
    assert.equal(seen.className, 'msg err', label);
    assert.equal(seen.enabled, true, `${label}: button enabled`);
    assert.equal(seen.stored, null, `${label}: nothing stored`);
    assert.equal(seen.path, '/setup.html', label);
    assert.deepEqual(seen.calls, calls.map(([c, o]) => [c, fill(o)]), label);
    assert.equal(server.requests('GET', '/api/health').length - before, healthRequests, `${label}: health checks`);
    if (!typed.trim()) assert.equal(seen.focused, 'origin', `${label}: the field has the focus`);
    assert.deepEqual(page.pageErrors, [], label);
    await page.leave();
  }
});

test('setup page: the look of the page while a check runs, and Enter starts another', async () => {
  const page = await openSetup({ normalize_server_origin: { hang: true } });
  assert.equal(await page.title(), 'QUORIX — Server Setup');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'origin', 'the field has the focus at once');
  await page.type('#origin', 'q.example');
  await page.keyboard.press('Enter');
  const during = await page.evaluate(() => ({
    text: document.getElementById('msg').textContent,
    className: document.getElementById('msg').className,
    disabled: document.getElementById('go').disabled,
  }));
  assert.deepEqual(during, { text: 'Checking…', className: 'msg', disabled: true });
  await page.keyboard.press('Enter');
  assert.equal((await page.evaluate(() => window.__shellRecorder.callsOf('normalize_server_origin'))).length, 2);
  await page.leave();
});

// A page interface for the real bridge that keeps its call log in session storage,
// so the log survives the move to the comms page.
function installShellApi(normalised) {
  const record = (cmd, args) => {
    const log = JSON.parse(sessionStorage.getItem('shellCalls') || '[]');
    log.push([cmd, args]);
    sessionStorage.setItem('shellCalls', JSON.stringify(log));
  };
  window.__QUORIX_KIT__ = {
    invoke(cmd, args) {
      record(cmd, args);
      if (cmd === 'normalize_server_origin') return Promise.resolve(normalised);
      if (cmd === 'set_server_origin') return Promise.resolve(args.origin);
      if (cmd === 'update_status') return Promise.resolve(null);
      return Promise.reject(`Command ${cmd} not found`);
    },
    event: { listen() { return Promise.resolve(() => {}); } },
  };
}

test('setup page with the bridge: checked, stored, replaced by the comms page, which reaches the server', async () => {
  health = { json: { ok: true } };
  const page = await h.open({ shell: false, path: '__blank.html' });
  await page.evaluateOnNewDocument(installShellApi, server.origin);
  // The window was built before any origin existed: the injected origin is empty.
  await page.evaluateOnNewDocument(initScript('', {}));
  await page.goto(`${h.origin}/setup.html`, { waitUntil: 'load' });
  const historyBefore = await page.evaluate(() => history.length);
  const healthBefore = server.requests('GET', '/api/health').length;

  await page.type('#origin', `  ${server.origin}/ `);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.keyboard.press('Enter')]);

  const after = await page.evaluate(() => ({
    path: location.pathname,
    history: history.length,
    stored: localStorage.getItem('quorix_origin'),
    origin: window.__QUORIX_ORIGIN__,
    calls: JSON.parse(sessionStorage.getItem('shellCalls')).filter(([cmd]) => cmd.endsWith('server_origin')),
  }));
  assert.deepEqual(after, {
    path: '/index.html',
    history: historyBefore,
    stored: server.origin,
    origin: server.origin,
    calls: [
      ['normalize_server_origin', { origin: `${server.origin}/` }],
      ['set_server_origin', { origin: server.origin }],
    ],
  });
  const check = server.requests('GET', '/api/health')[healthBefore];
  assert.equal(check.headers.origin, h.origin, 'the setup check is a cross-origin request from the page');

  // The comms page's relative requests now go to the stored server (the page
  // may have checked the server by itself on boot already).
  const healthBeforeFetch = server.requests('GET', '/api/health').length;
  const answer = await page.evaluate(() => fetch('/api/health').then((r) => r.json()));
  assert.deepEqual(answer, { ok: true });
  assert.equal(server.requests('GET', '/api/health').length, healthBeforeFetch + 1);
  assert.deepEqual(page.pageErrors, []);
  await page.closeAll();
});
