// The desktop bridge in jsdom: routing, invoke, header affordances, the typing and
// reload guards, the update notice and the check-in, against a fake page interface.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadBridge, fakeShell } = require('./support/bridge_env');
const { builtIndex } = require('./support/page_dom');

// A small comms-like page written with the bridge's contract names.
const CONTRACT_HEADER = `
  <header><div class="header-status">
    <button id="a1" class="header-btn">ONE</button>
    <button id="manageAccountsBtn" class="header-btn" hidden>ACCOUNTS</button>
    <button id="a2" class="header-btn">TWO</button>
  </div></header>
  <button id="pttBtn"></button><div class="ptt-hint">hold SPACE</div>`;

const SETUP_LIKE = '<input id="origin"><button id="go">CONNECT</button><div id="msg"></div>';

const rowIds = (row) => [...row.children].map((el) => el.id || el.className);

test('routing: text paths beginning with "/" go to the origin, everything else passes untouched', async () => {
  const rows = [
    // label, injected origin, stored quorix_origin, input, expected input handed on
    ['trailing slashes are stripped', 'https://q.example///', null, '/api/health', 'https://q.example/api/health'],
    ['blanks around the origin are dropped', '  https://q.example/ ', null, '/api/x', 'https://q.example/api/x'],
    ['a path with a query', 'https://q.example', null, '/updates/release-notes.json?x=1', 'https://q.example/updates/release-notes.json?x=1'],
    ['two leading slashes are a path too', 'https://q.example', null, '//x', 'https://q.example//x'],
    ['an absolute address is left alone', 'https://q.example', null, 'https://other.example/api/health', 'https://other.example/api/health'],
    ['a relative path without a slash is left alone', 'https://q.example', null, 'api/health', 'api/health'],
    ['no origin anywhere: unchanged', '', null, '/api/health', '/api/health'],
    ['empty injected origin falls back to storage', '', 'https://stored.example//', '/api/me', 'https://stored.example/api/me'],
    ['slashes only count as no origin', '///', 'https://stored.example', '/api/me', 'https://stored.example/api/me'],
    ['the injected origin wins over storage', 'https://q.example', 'https://stored.example', '/a', 'https://q.example/a'],
  ];
  for (const [label, origin, stored, input, expected] of rows) {
    const env = await loadBridge({ origin, local: stored === null ? {} : { quorix_origin: stored } });
    const init = { method: 'POST', body: '{}' };
    env.window.fetch(input, init);
    assert.equal(env.fetches[0].input, expected, label);
    assert.equal(env.fetches[0].init, init, `${label}: init is handed on untouched`);
  }
});

test('routing: URL and Request objects are handed on as the same object', async () => {
  const env = await loadBridge({ origin: 'https://q.example' });
  const url = new env.window.URL('/api/health', 'https://elsewhere.example');
  env.window.fetch(url);
  assert.equal(env.fetches[0].input, url);
  const pathLike = { toString: () => '/api/health' };
  env.window.fetch(pathLike);
  assert.equal(env.fetches[1].input, pathLike);
});

test('the resolved origin is published; blocked storage leaves it empty', async () => {
  const rows = [
    ['stripped injected origin', { origin: 'https://q.example//' }, 'https://q.example'],
    ['from storage', { origin: '', local: { quorix_origin: 'http://10.0.0.2:8080/' } }, 'http://10.0.0.2:8080'],
    ['nothing anywhere', { origin: '' }, ''],
    ['storage blocked', { origin: '', blockStorage: true }, ''],
  ];
  for (const [label, opts, expected] of rows) {
    const env = await loadBridge(opts);
    assert.equal(env.window.__QUORIX_ORIGIN__, expected, label);
    assert.equal(env.window.__QUORIX_SHELL__, true, label);
    assert.deepEqual(env.errors, [], label);
  }
});

test('invoke hands the command to the page interface, with {} for missing arguments', async () => {
  const shell = fakeShell({ get_config: { resolve: { server_origin: 'x' } }, boom: { throws: 'kaput' } });
  const env = await loadBridge({ shell });
  const invoke = env.window.__QUORIX_INVOKE__;
  assert.deepEqual(await invoke('get_config'), { server_origin: 'x' });
  await invoke('pref_set', { key: 'quorix_theme', value: 'light' });
  assert.deepEqual(shell.calls.filter((c) => c.cmd !== 'update_status'), [
    { cmd: 'get_config', args: {} },
    { cmd: 'pref_set', args: { key: 'quorix_theme', value: 'light' } },
  ]);
  await assert.rejects(invoke('boom'), /kaput/, 'an interface that throws becomes a rejection');
});

test('without a page interface: commands reject, buttons still appear, nothing breaks', async () => {
  const env = await loadBridge({ shell: null, html: CONTRACT_HEADER });
  await assert.rejects(env.window.__QUORIX_INVOKE__('update_status'), { message: 'not running in the QUORIX client' });
  assert.ok(env.document.getElementById('quorixSettingsBtn'));
  assert.ok(env.document.getElementById('quorixUnlockBtn'));
  env.document.getElementById('quorixSettingsBtn').click();
  env.document.getElementById('quorixUnlockBtn').click();
  env.document.getElementById('quorixOverlayShowBtn').click();
  const input = env.document.createElement('input');
  env.document.body.append(input);
  input.focus();
  env.window.dispatchEvent(new env.window.Event('quorix:logout-confirmed'));
  env.clock.advance(5000);
  await env.settle();
  assert.deepEqual(env.errors, []);
  assert.equal(env.document.getElementById('quorixUnlockBtn').textContent, 'UNLOCK');
});

test('an interface without events: the overlay still paints from the one query, notices from update_status', async () => {
  const shell = fakeShell({ overlay_mode: { resolve: true }, overlay_visible: { resolve: true }, update_status: { resolve: UPDATING } }, { noEvents: true });
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  await env.settle();
  assert.equal(env.document.getElementById('quorixUnlockBtn').textContent, 'LOCK');
  assert.equal(env.document.getElementById('quorixOverlayShowBtn').textContent, 'HIDE');
  assert.equal(banners(env)[0].textContent, TEXT.updating);
  assert.deepEqual(env.errors, []);
});

test('header of the built comms page: … OVERLAY SHOW UNLOCK, HOTKEYS, ACCOUNTS …, hint removed', async () => {
  const env = await loadBridge({ html: builtIndex(), shell: fakeShell() });
  const doc = env.document;
  const row = doc.getElementById('manageAccountsBtn').parentElement;
  const ids = rowIds(row);
  const at = ids.indexOf('quorixOverlayCluster');
  assert.deepEqual(ids.slice(at - 1, at + 3), ['notifBtn', 'quorixOverlayCluster', 'quorixSettingsBtn', 'manageAccountsBtn']);
  const cluster = doc.getElementById('quorixOverlayCluster');
  assert.deepEqual([...cluster.children].map((el) => el.textContent), ['OVERLAY', 'SHOW', 'UNLOCK']);
  assert.deepEqual([...cluster.children].map((el) => el.tagName), ['SPAN', 'BUTTON', 'BUTTON']);
  assert.equal(cluster.style.display, 'flex');
  assert.equal(cluster.style.gap, '4px');
  const hotkeys = doc.getElementById('quorixSettingsBtn');
  assert.equal(hotkeys.textContent, 'HOTKEYS');
  assert.equal(hotkeys.title, 'Hotkeys, home net, Discord mute, overlay');
  assert.equal(hotkeys.type, 'button');
  for (const el of [hotkeys, doc.getElementById('quorixUnlockBtn'), doc.getElementById('quorixOverlayShowBtn')]) {
    assert.ok(el.classList.contains('header-btn') && el.classList.contains('hbtn'), el.id);
  }
  assert.equal(doc.querySelector('.ptt-hint'), null);
  assert.deepEqual(env.errors, []);
});

test('header placement without ACCOUNTS, and nothing on a page without pttBtn', async () => {
  const noAccounts = await loadBridge({ html: CONTRACT_HEADER.replace(/<button id="manageAccountsBtn"[^>]*>ACCOUNTS<\/button>/, ''), shell: fakeShell() });
  assert.deepEqual(rowIds(noAccounts.document.querySelector('.header-status')), ['a1', 'a2', 'quorixOverlayCluster', 'quorixSettingsBtn']);

  const contract = await loadBridge({ html: CONTRACT_HEADER, shell: fakeShell() });
  assert.deepEqual(rowIds(contract.document.querySelector('.header-status')), ['a1', 'quorixOverlayCluster', 'quorixSettingsBtn', 'manageAccountsBtn', 'a2']);

  const noRow = await loadBridge({ html: '<button id="pttBtn"></button><div class="ptt-hint"></div>', shell: fakeShell() });
  assert.equal(noRow.document.getElementById('quorixSettingsBtn'), null);
  assert.equal(noRow.document.querySelector('.ptt-hint'), null, 'the hint goes whatever the header holds');

  const setup = await loadBridge({ html: `<div class="header-status"><button id="manageAccountsBtn"></button></div>${SETUP_LIKE}`, shell: fakeShell() });
  assert.equal(setup.document.getElementById('quorixSettingsBtn'), null);
  assert.equal(setup.document.getElementById('quorixOverlayCluster'), null);
});

test('overlay cluster paints only what the shell reports, from queries and events alike', async () => {
  const shell = fakeShell({ overlay_mode: { resolve: false }, overlay_visible: { resolve: true } });
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  const unlock = env.document.getElementById('quorixUnlockBtn');
  const show = env.document.getElementById('quorixOverlayShowBtn');
  const seen = () => [unlock.textContent, unlock.classList.contains('alert'), unlock.title, show.textContent, show.title];
  assert.deepEqual(seen().slice(0, 2).concat(show.textContent), ['UNLOCK', false, 'SHOW'], 'before any report');
  await env.settle();
  const rows = [
    ['query: click-through, shown', null, null,
      ['UNLOCK', false, 'The HUD overlay is click-through, so its LISTEN / TX / ear controls and rosters cannot be clicked. Click to unlock it.',
        'HIDE', 'Put the HUD overlay away. Works whether it is locked or not.']],
    ['event: interactive', 'quorix://overlay-mode', true,
      ['LOCK', true, 'The HUD overlay is taking mouse clicks. Click to hand the mouse back to the game.',
        'HIDE', 'Put the HUD overlay away. Works whether it is locked or not.']],
    ['event: hidden while interactive', 'quorix://overlay-visible', false,
      ['LOCK', true, 'The HUD overlay is taking mouse clicks. Click to hand the mouse back to the game.',
        'SHOW', 'Draw the HUD overlay over the game again. It stays click-through until you unlock it.']],
    ['event: click-through, hidden', 'quorix://overlay-mode', false,
      ['UNLOCK', false, 'Show the HUD overlay and unlock it in one click, so its controls and rosters can be clicked.',
        'SHOW', 'Draw the HUD overlay over the game again. It stays click-through until you unlock it.']],
  ];
  for (const [label, event, payload, expected] of rows) {
    if (event) shell.send(event, payload);
    assert.deepEqual(seen(), expected, label);
  }
});

test('overlay clicks ask for the opposite of the last report and report refusals', async () => {
  const shell = fakeShell({ set_overlay_visible: { reject: 'Overlay window was not created at startup.' } });
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  await env.settle();
  const show = env.document.getElementById('quorixOverlayShowBtn');
  show.click();
  show.click();
  assert.equal(show.textContent, 'SHOW', 'a click does not repaint');
  shell.send('quorix://overlay-mode', true);
  env.document.getElementById('quorixUnlockBtn').click();
  await env.settle();
  assert.deepEqual(shell.callsOf('set_overlay_visible').map((c) => c.args), [{ visible: true }, { visible: true }]);
  assert.deepEqual(shell.callsOf('set_overlay_interactive').map((c) => c.args), [{ interactive: false }]);
  assert.deepEqual(shell.callsOf('diag').map((c) => c.args.msg), [
    'set_overlay_visible REJECTED: Overlay window was not created at startup.',
    'set_overlay_visible REJECTED: Overlay window was not created at startup.',
  ]);
});

test('HOTKEYS opens the settings window; a refusal is logged through diag and the console', async () => {
  const shell = fakeShell({ open_settings: { reject: 'Hotkeys window was not created at startup.' }, diag: { reject: 'no log' } });
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  env.document.getElementById('quorixSettingsBtn').click();
  await env.settle();
  assert.deepEqual(shell.callsOf('open_settings'), [{ cmd: 'open_settings', args: {} }]);
  assert.deepEqual(shell.callsOf('diag').map((c) => c.args), [{ msg: 'open_settings REJECTED: Hotkeys window was not created at startup.' }]);
  assert.equal(env.consoleErrors[0][0], '[quorix]');
  assert.deepEqual(env.errors, [], 'a failing diag adds no error of its own');
});

test('LOG OUT releases held hotkeys only once the logout is confirmed', async () => {
  const shell = fakeShell({ release_all: { reject: 'no dispatcher' } });
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  env.document.getElementById('a1').click();
  assert.deepEqual(shell.callsOf('release_all'), [], 'nothing before the confirmation');
  env.window.dispatchEvent(new env.window.Event('quorix:logout-confirmed'));
  await env.settle();
  assert.deepEqual(shell.callsOf('release_all'), [{ cmd: 'release_all', args: {} }]);
  assert.deepEqual(env.errors, []);
});

const FIELDS = `
  <input id="bare"><input id="text" type="text"><input id="upper" type="SEARCH"><input id="num" type="number">
  <input id="pw" type="password"><input id="date" type="datetime-local"><input id="week" type="week">
  <input id="range" type="range"><input id="check" type="checkbox"><input id="radio" type="radio">
  <input id="colour" type="color"><input id="file" type="file"><input id="odd" type="wibble">
  <textarea id="area"></textarea><select id="sel"><option>a</option></select>
  <div id="ce" contenteditable="true" tabindex="0"><span id="inner" tabindex="0">x</span></div>
  <div id="ceOff" contenteditable="false" tabindex="0"></div><button id="btn">B</button>`;

test('typing guard: set_typing is sent on every change and only then', async () => {
  // Steps: an id focuses that element, "away" blurs the focused element (focus to
  // the page), "win-blur"/"win-focus" are the window losing and gaining the focus.
  const rows = [
    ['input without a type', ['bare'], [true]],
    ['number', ['num'], [true]],
    ['type compared in lower case', ['upper'], [true]],
    ['password, datetime-local, week', ['pw', 'date', 'week'], [true]],
    ['textarea', ['area'], [true]],
    ['select list', ['sel'], [true]],
    ['content-editable, and an element inside it', ['ce', 'away', 'inner'], [true, false, true]],
    ['contenteditable="false" is not a field', ['ceOff'], []],
    ['range, checkbox, radio, colour, file, unknown type, button: nothing', ['range', 'check', 'radio', 'colour', 'file', 'odd', 'btn'], []],
    ['tabbing between two fields sends nothing more', ['text', 'area', 'num'], [true]],
    ['clicking onto empty page space sends false once', ['text', 'away', 'away'], [true, false]],
    ['from a field to a slider', ['text', 'range'], [true, false]],
    ['switching to the game and back', ['text', 'win-blur', 'win-focus'], [true, false, true]],
    ['window focus with no field focused', ['win-focus', 'win-blur'], []],
    ['back to a field after the game', ['text', 'win-blur', 'away', 'win-focus', 'area'], [true, false, true]],
  ];
  for (const [label, steps, expected] of rows) {
    const shell = fakeShell({ set_typing: { reject: 'ignored' } });
    const env = await loadBridge({ html: FIELDS, shell });
    const { window, document } = env;
    for (const step of steps) {
      if (step === 'away') document.activeElement.blur();
      else if (step === 'win-blur') window.dispatchEvent(new window.FocusEvent('blur'));
      else if (step === 'win-focus') window.dispatchEvent(new window.FocusEvent('focus'));
      else document.getElementById(step).focus();
      env.clock.advance(0);
    }
    await env.settle();
    assert.deepEqual(shell.callsOf('set_typing').map((c) => c.args.typing), expected, label);
  }
});

test('typing guard: the deferred check after focus leaves a field', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: FIELDS, shell });
  env.document.getElementById('text').focus();
  env.document.activeElement.blur();
  assert.deepEqual(shell.callsOf('set_typing').map((c) => c.args.typing), [true], 'not before the next tick');
  env.clock.advance(0);
  assert.deepEqual(shell.callsOf('set_typing').map((c) => c.args.typing), [true, false]);
});

test('reload keys: exactly the reload chords are cancelled, and the page still sees them', async () => {
  const rows = [
    // label, key, modifiers, cancelled
    ['F5', 'F5', {}, true],
    ['Shift+F5', 'F5', { shiftKey: true }, true],
    ['Ctrl+F5', 'F5', { ctrlKey: true }, true],
    ['Ctrl+Shift+F5', 'F5', { ctrlKey: true, shiftKey: true }, true],
    ['Ctrl+R', 'r', { ctrlKey: true }, true],
    ['Ctrl+Shift+R', 'R', { ctrlKey: true, shiftKey: true }, true],
    ['Alt+F5', 'F5', { altKey: true }, false],
    ['Ctrl+Alt+R', 'r', { ctrlKey: true, altKey: true }, false],
    ['Meta+R', 'r', { metaKey: true }, false],
    ['Meta+F5', 'F5', { metaKey: true }, false],
    ['Ctrl+Meta+R', 'r', { ctrlKey: true, metaKey: true }, false],
    ['R alone', 'r', {}, false],
    ['Shift+R', 'R', { shiftKey: true }, false],
    ['Ctrl+T', 't', { ctrlKey: true }, false],
    ['F4', 'F4', {}, false],
    ['no key text', undefined, { ctrlKey: true }, false],
  ];
  const env = await loadBridge({ html: FIELDS, shell: fakeShell() });
  const field = env.document.getElementById('text');
  const pageSaw = [];
  field.addEventListener('keydown', (ev) => pageSaw.push(ev.key));
  for (const [label, key, mods, cancelled] of rows) {
    const ev = new env.window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
    field.dispatchEvent(ev);
    assert.equal(ev.defaultPrevented, cancelled, label);
  }
  assert.deepEqual(pageSaw, rows.map((r) => r[1] === undefined ? '' : r[1]), 'propagation is never stopped');
});

// ---- Update notice

const AVAILABLE = { state: 'available', version: '1.4.0' };
const UPDATING = { state: 'updating', version: '1.4.0' };
const FAILED = { state: 'failed', version: '1.4.0' };
const TEXT = {
  available: 'QUORIX 1.4.0 is available. Update from the notice in the comms window when you are clear.',
  updating: 'QUORIX is updating to 1.4.0. The app will close and restart itself in a moment.',
  failed: 'Update to 1.4.0 did not complete. QUORIX keeps running this version and will retry at the next launch.',
};

// Banners are the bridge's own fixed-position elements appended to the body.
const banners = (env) => [...env.document.body.children].filter((el) => el.style.position === 'fixed');

test('update banner on the setup page over time', async () => {
  // Steps: a notice object is sent as "quorix://update"; a number advances the clock
  // by that many ms; a string or null is the banner text expected then (null: none).
  const rows = [
    ['updating stays until the program closes; failed then lasts 30 s',
      [UPDATING, TEXT.updating, 600000, TEXT.updating, FAILED, TEXT.failed, 29999, TEXT.failed, 1, null]],
    ['available then updating within 30 s keeps the banner with the updating text',
      [AVAILABLE, TEXT.available, 20000, UPDATING, TEXT.updating, 20000, TEXT.updating, 600000, TEXT.updating]],
    ['each text gets its own 30 s',
      [AVAILABLE, 20000, FAILED, TEXT.failed, 15000, TEXT.failed, 15000, null]],
    ['after expiry a later notice makes a new banner',
      [FAILED, 30000, null, AVAILABLE, TEXT.available, 30000, null]],
    ['the same notice twice is shown once',
      [AVAILABLE, 25000, AVAILABLE, 5000, null]],
    ['available, failed, available for one version: shown three times',
      [AVAILABLE, 30000, null, FAILED, TEXT.failed, 30000, null, AVAILABLE, TEXT.available]],
    ['a state outside the three reads as updating and never expires',
      [{ state: 'downloading', version: '1.4.0' }, TEXT.updating, 600000, TEXT.updating]],
    ['no version, an empty version or no payload: nothing',
      [{ state: 'failed' }, { state: 'failed', version: '' }, null, undefined, null]],
    ['a failed install says why when the shell knows',
      [{ ...FAILED, reason: 'no space left in /opt/q' }, 'Update to 1.4.0 did not complete (no space left in /opt/q). '
        + 'QUORIX keeps running this version and will retry at the next launch.']],
  ];
  for (const [label, steps] of rows) {
    const shell = fakeShell();
    const env = await loadBridge({ html: SETUP_LIKE, shell });
    await env.settle();
    steps.forEach((step, i) => {
      if (typeof step === 'number') env.clock.advance(step);
      else if (typeof step === 'string' || step === null) {
        const shown = banners(env);
        assert.ok(shown.length <= 1, `${label}: one banner at most`);
        assert.equal(shown.length ? shown[0].textContent : null, step, `${label}, step ${i}`);
      } else shell.send('quorix://update', step);
    });
    assert.deepEqual(env.errors, [], label);
  }
});

test('the banner looks the same on any page: inline style, appended to the body', async () => {
  const env = await loadBridge({ html: SETUP_LIKE, shell: fakeShell({ update_status: { resolve: UPDATING } }) });
  await env.settle();
  const [b] = banners(env);
  const s = b.style;
  assert.equal(env.document.body.lastElementChild, b);
  assert.deepEqual(
    // Older jsdom keeps a length as written (.5px); Chromium and newer jsdom say 0.5px.
    [s.top, s.left, s.transform, s.zIndex, s.backgroundColor, s.color, s.border, s.padding, s.fontSize, s.lineHeight, s.letterSpacing.replace(/^\./, '0.'), s.maxWidth, s.textAlign],
    ['12px', '50%', 'translateX(-50%)', '2147483647', 'rgb(10, 20, 24)', 'rgb(77, 238, 234)', '1px solid rgb(77, 238, 234)', '10px 16px', '12px', '1.5', '0.5px', '80%', 'center'],
  );
  assert.match(s.fontFamily, /^Consolas, ['"]Lucida Console['"], monospace$/);
});

test('notice texts are inserted as text, never as markup', async () => {
  const version = '<img src=x onerror="window.hit=1">';
  const setup = await loadBridge({ html: SETUP_LIKE, shell: fakeShell({ update_status: { resolve: { state: 'failed', version } } }) });
  await setup.settle();
  assert.equal(banners(setup)[0].textContent, `Update to ${version} did not complete. QUORIX keeps running this version and will retry at the next launch.`);
  assert.equal(setup.document.querySelector('img'), null);

  const comms = await loadBridge({ html: builtIndex(), shell: fakeShell({ update_status: { resolve: { state: 'updating', version } } }) });
  await comms.settle();
  const toast = comms.document.querySelector('#toasts .toast');
  assert.equal(toast.querySelector('.toast-title').textContent, 'AUTO-UPDATE');
  assert.equal(toast.querySelector('.toast-body').textContent, `QUORIX is updating to ${version}. The app will close and restart itself in a moment.`);
  assert.equal(comms.document.querySelector('#toasts img'), null);
});

test('on the comms page the notice goes to the page first, then a toast, then the banner', async () => {
  // app: members of window.QUORIX_APP ('note', 'failed', 'noteThrows'); toast: 'ok',
  // 'throws' or absent. Expected: the page hook calls, the toasts and the banner text.
  const rows = [
    ['available with the page hook: hook only', { app: ['note'], toast: 'ok', send: [AVAILABLE, AVAILABLE] },
      { hooks: ['note 1.4.0'], toasts: [], banner: null }],
    ['available on an older page: toast', { app: [], toast: 'ok', send: [AVAILABLE] },
      { hooks: [], toasts: [TEXT.available], banner: null }],
    ['available with a throwing hook: toast', { app: ['noteThrows'], toast: 'ok', send: [AVAILABLE] },
      { hooks: ['note 1.4.0'], toasts: [TEXT.available], banner: null }],
    ['failed: hook and toast', { app: ['note', 'failed'], toast: 'ok', send: [FAILED] },
      { hooks: ['failed 1.4.0 '], toasts: [TEXT.failed], banner: null }],
    ['failed with its reason: the hook gets it', { app: ['failed'], toast: 'ok', send: [{ ...FAILED, reason: 'disk full' }] },
      { hooks: ['failed 1.4.0 disk full'], toasts: [TEXT.failed.replace('complete.', 'complete (disk full).')], banner: null }],
    ['updating: toast', { app: ['note', 'failed'], toast: 'ok', send: [UPDATING] },
      { hooks: [], toasts: [TEXT.updating], banner: null }],
    ['a throwing toast falls back to the banner', { app: [], toast: 'throws', send: [UPDATING] },
      { hooks: [], toasts: [], banner: TEXT.updating }],
    ['no toast function: banner', { app: [], send: [FAILED] },
      { hooks: [], toasts: [], banner: TEXT.failed }],
  ];
  for (const [label, given, expected] of rows) {
    const shell = fakeShell({ update_status: { resolve: given.send[0] } });
    const env = await loadBridge({ html: CONTRACT_HEADER, shell });
    const hooks = [];
    const toasts = [];
    const app = {};
    if (given.app.includes('note')) app.noteUpdateAvailable = (v) => { hooks.push(`note ${v}`); return true; };
    if (given.app.includes('noteThrows')) app.noteUpdateAvailable = (v) => { hooks.push(`note ${v}`); throw new Error('x'); };
    if (given.app.includes('failed')) app.updateFailed = (v, why) => { hooks.push(`failed ${v} ${why}`); return true; };
    env.window.QUORIX_APP = app;
    if (given.toast === 'ok') env.window.showToast = (title, body) => toasts.push(`${title}|${body}`);
    if (given.toast === 'throws') env.window.showToast = () => { throw new Error('no toast stack'); };
    await env.settle(); // the update_status answer
    for (const n of given.send.slice(1)) shell.send('quorix://update', n);
    assert.deepEqual(hooks, expected.hooks, label);
    assert.deepEqual(toasts, expected.toasts.map((t) => `AUTO-UPDATE|${t}`), label);
    const shown = banners(env);
    assert.equal(shown.length ? shown[0].textContent : null, expected.banner, label);
  }
});

test('update_status answering null, or refused, shows nothing', async () => {
  for (const plan of [{ resolve: null }, { reject: 'Command update_status not found' }]) {
    const shell = fakeShell({ update_status: plan });
    const env = await loadBridge({ html: SETUP_LIKE, shell });
    await env.settle();
    assert.equal(shell.listening('quorix://update'), 1);
    assert.deepEqual(banners(env), []);
    assert.deepEqual(env.errors, []);
  }
});

// ---- Check-in
//
// The pages here declare the session themselves, to drive its timing and odd
// shapes; bridge_signin.test.js checks the bridge against the built comms page's
// own session, through a real sign-in and LOG OUT.

const pings = (shell) => shell.callsOf('webview_ping').map((c) => c.args.signedIn);

test('check-in: at most once a second, signed in only with a live session and a current user', async () => {
  const rows = [
    ['a page without session state', '', false],
    ['nobody signed in', 'let session = { user: null, live: false };', false],
    ['pending account: a user, no live session', 'let session = { user: { callsign: null, role: "member" }, live: false };', false],
    ['live session flag without a user', 'let session = { user: null, live: true };', false],
    ['signed in', 'let session = { user: { callsign: "ALPHA", role: "member" }, live: true };', true],
    ['signed in, declared with var', 'var session = { user: { callsign: "ALPHA", role: "command" }, live: true };', true],
    ['a truthy but not true session flag', 'let session = { user: { callsign: "ALPHA" }, live: 1 };', false],
    ['a page script that died before its declarations ran', 'throw new Error("boom"); let session = { user: {}, live: true };', false],
  ];
  for (const [label, pageScript, expected] of rows) {
    const shell = fakeShell({ webview_ping: { reject: 'ignored' } });
    const env = await loadBridge({ html: CONTRACT_HEADER, shell });
    if (pageScript) env.script(pageScript);
    const start = env.clock.now;
    const times = [];
    const seen = new Set();
    for (let t = 0; t < 3300; t += 50) {
      env.clock.advance(50);
      const n = pings(shell).length;
      if (!seen.has(n) && n > 0) { seen.add(n); times.push(env.clock.now - start); }
    }
    assert.deepEqual(times, [200, 1200, 2200, 3200], `${label}: ping times`);
    assert.deepEqual([...new Set(pings(shell))], [expected], label);
  }
});

test('check-in follows sign-in and sign-out, and survives a clock set back', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  env.script('let session = { user: null, live: false };');
  env.clock.advance(1000);
  env.script('session = { user: { callsign: "ALPHA", role: "member" }, live: true };');
  env.clock.advance(1000);
  env.script('session.live = false;');
  env.clock.advance(1000);
  assert.deepEqual(pings(shell), [false, true, false]);
  // The wall clock jumps back an hour; timers keep their own pace, as in browsers.
  env.window.Date.now = () => env.clock.now - 3_600_000;
  env.clock.advance(200);
  assert.deepEqual(pings(shell), [false, true, false, false], 'a clock set back still checks in');
});

test('a sign-in or sign-out the page announces checks in at once, not on the next second', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: CONTRACT_HEADER, shell });
  env.script('let session = { user: null, live: false };');
  env.clock.advance(200);
  assert.deepEqual(pings(shell), [false]);
  env.clock.advance(300);
  // No timer runs between the announcement and the assertion.
  env.script('session = { user: { callsign: "ALPHA", role: "member" }, live: true }; window.dispatchEvent(new Event("quorix:session-changed"));');
  assert.deepEqual(pings(shell), [false, true]);
  env.script('session.live = false; window.dispatchEvent(new Event("quorix:session-changed"));');
  assert.deepEqual(pings(shell), [false, true, false]);
  env.clock.advance(800);
  assert.equal(pings(shell).length, 3, 'the regular check-in counts its second from the last one sent');
  env.clock.advance(400);
  assert.deepEqual(pings(shell), [false, true, false, false]);
});

test('no check-in on a page without pttBtn', async () => {
  const shell = fakeShell();
  const env = await loadBridge({ html: SETUP_LIKE, shell });
  env.clock.advance(5000);
  assert.deepEqual(shell.callsOf('webview_ping'), []);
  assert.deepEqual(shell.callsOf('update_status'), [{ cmd: 'update_status', args: {} }], 'the update notice is armed there too');
});
