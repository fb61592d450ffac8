// Durable settings: where a value is read from, where it is written to, how the
// shell writes are throttled and how failures and newer stored values are handled.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { loadFragments } = require('./support/page_script');
const { installShellRecorder } = require('./support/shell_recorder');
const { loadComms } = require('./support/page_dom');

// The prefs fragment under a shell recorder, optionally with a saved-tag element,
// and with a writer for the lines it tells the operator.
function underShell({ prefs = {}, local, session, answers, settingsOpen = false, blockStorage } = {}) {
  const dom = new JSDOM(`<div id="audioOverlay" ${settingsOpen ? '' : 'hidden'}><span id="audioSavedTag"></span></div>`);
  const logLines = [];
  const page = loadFragments([], { local, session, blockStorage, globals: { document: dom.window.document } });
  installShellRecorder({ prefs, answers }, page.context);
  page.run(require('node:fs').readFileSync(require.resolve('../../pages/comms/scripts/00-prefs.js'), 'utf8'));
  page.context.onPrefNotSaved((text) => logLines.push(text));
  page.rec = page.context.__shellRecorder;
  page.tag = dom.window.document.getElementById('audioSavedTag');
  page.logLines = logLines;
  return page;
}

const settle = () => new Promise((r) => setImmediate(r));

test('in a browser settings live in local storage only, with no shell call and no mirror', () => {
  const page = loadFragments(['00-prefs.js'], { local: { quorix_theme: 'light' } });
  assert.equal(page.run('prefRead("quorix_theme")'), 'light');
  assert.equal(page.run('prefWrite("quorix_mic_gain", 80)'), '80');
  assert.equal(page.run('prefWrite("quorix_notes_seen", null)'), '');
  assert.deepEqual(page.local.dump(), { quorix_theme: 'light', quorix_mic_gain: '80', quorix_notes_seen: '' });
  assert.deepEqual(page.session.dump(), {});
  assert.equal(page.run('prefShell'), false);
  assert.equal(page.run('prefRead("quorix_unknown")'), null);
});

test('which stored value wins at start', () => {
  const rows = [
    // label, snapshot, local, session, expected
    ['cold start: the snapshot beats a stale local value', { quorix_theme: 'light' }, { quorix_theme: 'dark' }, {}, 'light'],
    ['reload in the same run: this run\'s write beats the snapshot', { quorix_theme: 'light' }, {}, { quorix_theme: 'dark' }, 'dark'],
    ['a key the shell never stored falls through to local storage', {}, { quorix_theme: 'light' }, {}, 'light'],
    ['a non-string snapshot value is ignored', { quorix_theme: 1 }, { quorix_theme: 'light' }, {}, 'light'],
    ['nothing anywhere reads as null', {}, {}, {}, null],
  ];
  for (const [label, prefs, local, session, expected] of rows) {
    const page = underShell({ prefs, local, session });
    assert.equal(page.run('prefRead("quorix_theme")'), expected, label);
  }
});

test('a malformed snapshot is no shell: local storage only, no tag, no session mirror', () => {
  for (const snapshot of [['quorix_theme'], 'light', null]) {
    const page = loadFragments(['00-prefs.js'], {
      globals: { __QUORIX_PREFS__: snapshot, __QUORIX_INVOKE__: () => { throw new Error('must not be called'); } },
    });
    page.run('prefWrite("quorix_theme", "light")');
    assert.equal(page.run('prefShell'), false, JSON.stringify(snapshot));
    assert.deepEqual(page.session.dump(), {});
    assert.equal(page.local.dump().quorix_theme, 'light');
  }
});

test('blocked storage costs memory, never the page', () => {
  const page = underShell({ prefs: { quorix_theme: 'light' }, blockStorage: true });
  assert.equal(page.run('prefRead("quorix_theme")'), 'light');
  assert.equal(page.run('prefWrite("quorix_ui_scale", "125")'), '125');
  assert.equal(page.run('prefRead("quorix_ui_scale")'), '125');
  const browser = loadFragments(['00-prefs.js'], { blockStorage: true });
  assert.equal(browser.run('prefWrite("quorix_theme", "light")'), 'light');
  assert.equal(browser.run('prefRead("quorix_theme")'), null);
});

test('under the shell a write goes to local and session storage and to the shell store', async () => {
  const page = underShell();
  page.run('prefWrite("quorix_out_vol", 55)');
  await settle();
  assert.equal(page.local.dump().quorix_out_vol, '55');
  assert.equal(page.session.dump().quorix_out_vol, '55');
  assert.deepEqual(page.rec.callsOf('pref_set').map((c) => c.args), [{ key: 'quorix_out_vol', value: '55' }]);
  assert.equal(page.tag.textContent, 'SAVED');
  assert.ok(page.tag.classList.contains('good'));
  page.clock.advance(1599);
  assert.equal(page.tag.textContent, 'SAVED');
  page.clock.advance(1);
  assert.equal(page.tag.textContent, '');
});

test('shell writes are throttled per key: leading edge, then the newest value once the interval has passed', async () => {
  const page = underShell();
  page.run('prefWrite("quorix_mic_gain", 10)');
  page.run('prefWrite("quorix_out_vol", 20)');
  page.clock.advance(100);
  page.run('prefWrite("quorix_mic_gain", 11)');
  page.clock.advance(50);
  page.run('prefWrite("quorix_mic_gain", 12)');
  const sent = () => page.rec.callsOf('pref_set').map((c) => `${c.args.key}=${c.args.value}`);
  assert.deepEqual(sent(), ['quorix_mic_gain=10', 'quorix_out_vol=20']);
  page.clock.advance(99);
  assert.deepEqual(sent(), ['quorix_mic_gain=10', 'quorix_out_vol=20']);
  page.clock.advance(1);
  assert.deepEqual(sent(), ['quorix_mic_gain=10', 'quorix_out_vol=20', 'quorix_mic_gain=12']);
  // Once quiet for the interval, the next write goes out at once again.
  page.clock.advance(250);
  page.run('prefWrite("quorix_mic_gain", 13)');
  assert.deepEqual(sent().slice(-1), ['quorix_mic_gain=13']);
});

test('a refused write shows the failure tag, logs once per key per minute outside SETTINGS, and tells the shell', async () => {
  const page = underShell({ answers: { pref_set: { reject: 'value too large' } } });
  page.run('prefWrite("quorix_net_pan", "{}")');
  await settle();
  assert.equal(page.tag.textContent, 'NOT SAVED — will retry on next change');
  assert.ok(page.tag.classList.contains('bad'));
  page.clock.advance(4799);
  assert.equal(page.tag.textContent, 'NOT SAVED — will retry on next change');
  page.clock.advance(1);
  assert.equal(page.tag.textContent, '');

  page.clock.advance(1000);
  page.run('prefWrite("quorix_net_pan", "{}")');          // same key within a minute
  page.run('prefWrite("quorix_board_nets", "[]")');       // another key
  await settle();
  assert.deepEqual(page.logLines, [
    'setting not saved to disk (quorix_net_pan) — will retry on next change',
    'setting not saved to disk (quorix_board_nets) — will retry on next change',
  ]);
  assert.deepEqual(page.rec.callsOf('diag').map((c) => c.args.msg), [
    'pref_set REJECTED for quorix_net_pan: value too large',
    'pref_set REJECTED for quorix_board_nets: value too large',
  ]);
  page.clock.advance(60000);
  page.run('prefWrite("quorix_net_pan", "{}")');
  await settle();
  assert.equal(page.logLines.at(-1), 'setting not saved to disk (quorix_net_pan) — will retry on next change',
    'the quiet minute is over');
  assert.equal(page.logLines.filter((l) => l.includes('quorix_net_pan')).length, 2);
  // The setting itself still took effect.
  assert.equal(page.run('prefRead("quorix_net_pan")'), '{}');
});

test('in the whole page a refused save is a system line of the transmission log', async () => {
  const { window } = loadComms({ shell: { prefs: {}, answers: { pref_set: { reject: 'value too large' } } } });
  window.prefWrite('quorix_net_pan', '{}');
  await settle();
  const line = window.document.querySelector('#log .log-line.system');
  assert.ok(line, 'a system line');
  assert.equal(line.querySelector('.log-msg').textContent,
    'SYSTEM: setting not saved to disk (quorix_net_pan) — will retry on next change');
});

test('with SETTINGS open a failure shows only the tag and the diagnostic line', async () => {
  const page = underShell({ settingsOpen: true, answers: { pref_set: { throws: 'bridge gone' } } });
  page.run('prefWrite("quorix_mic_gain", 90)');
  await settle();
  assert.equal(page.tag.textContent, 'NOT SAVED — will retry on next change');
  assert.deepEqual(page.logLines, []);
  assert.deepEqual(page.rec.callsOf('diag').map((c) => c.args.msg), ['pref_set REJECTED for quorix_mic_gain: bridge gone']);
});

test('reconcile takes newer stored values, except keys this load already wrote', async () => {
  const page = underShell({
    prefs: { quorix_theme: 'dark', quorix_mic_gain: '100', quorix_out_vol: '70' },
    answers: { prefs_get: { resolve: {
      quorix_theme: 'light', quorix_mic_gain: '40', quorix_out_vol: '70', quorix_radio_fx: 5, quorix_token: 'secret',
    }, delayMs: 5 } },
  });
  page.run('prefWrite("quorix_mic_gain", "120")');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(page.run('prefRead("quorix_theme")'), 'light');
  assert.equal(page.local.dump().quorix_theme, 'light');
  assert.equal(page.run('prefRead("quorix_mic_gain")'), '120');
  assert.equal(page.run('prefRead("quorix_radio_fx")'), null);
  assert.equal(page.run('prefRead("quorix_token")'), null);
  assert.deepEqual(page.rec.callsOf('diag').map((c) => c.args.msg),
    ['durable prefs: 1 setting(s) in quorix.json were newer than the boot snapshot']);
});

test('a shell without prefs_get leaves the snapshot standing and says nothing', async () => {
  const page = underShell({ prefs: { quorix_theme: 'light' }, answers: { prefs_get: { reject: 'Command prefs_get not found' } } });
  await settle();
  assert.equal(page.run('prefRead("quorix_theme")'), 'light');
  assert.deepEqual(page.rec.callsOf('diag'), []);
});
