// The Hotkeys page in jsdom against a recorded shell page interface: the load,
// the editors, SAVE and its checks, key and controller capture, and the
// push-to-talk self-test with a clock the test drives.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openSettings, CONFIG } = require('./support/settings_page');

const SIGN_IN = 'Sign in on the main QUORIX window to load your net list.';
const UNREACHABLE = 'Could not reach the server — net names will show as ids.';
const CORRUPT_DISCORD = 'The saved Discord mute key was not a key (an older HOTKEYS page saved its own prompt), so ' +
  'Discord was never muted. Click the field and press the key again, then SAVE.';
const COLLISION = 'The Discord mute key uses the same key as a QUORIX bind. Pick a different key — QUORIX presses ' +
  'that key itself, and the two would collide even with different modifiers.';
const SAVED = 'Saved. Hotkeys are live now.';

// Objects made by the page belong to its realm: compare them by their JSON.
const eq = (actual, expected, message) => assert.deepEqual(
  actual === undefined ? undefined : JSON.parse(JSON.stringify(actual)), expected, message);

const cfgWith = (extra) => ({ ...CONFIG(), ...extra });
const ptt = (id, accelerator, target = { kind: 'common' }, device) => ({ id, accelerator, target, ...(device ? { device } : {}) });
const act = (id, accelerator, action, device) => ({ id, accelerator, action, ...(device ? { device } : {}) });
const STICK = { id: 'hid:044F:B10A:1', name: 'Stick' };
const THROTTLE = { id: 'hid:044F:B687:1', name: 'Throttle' };

async function saveNow(p) {
  p.click('save');
  await p.settle();
  return p.status();
}

// ---- Load and SAVE ------------------------------------------------------------

test('the load and SAVE keep what the operator did not touch, and repair what cannot be saved as it is', async () => {
  const rows = [
    // label, config changes, token, what the page shows, what SAVE sends
    ['a bind without a target shows as Common PTT and saves as the common push-to-talk',
      { bindings: [{ id: 'b1', accelerator: 'F13' }] }, 'tok',
      (p) => assert.equal(p.all('#bindings select.kind')[0].value, 'common'),
      (sent) => eq(sent.bindings, [{ id: 'b1', accelerator: 'F13', target: { kind: 'common' } }])],
    ['a target that is not an object becomes the common push-to-talk too',
      { bindings: [{ id: 'b1', accelerator: 'F13', target: 'net' }] }, 'tok',
      (p) => assert.equal(p.all('#bindings select.kind')[0].value, 'common'),
      (sent) => eq(sent.bindings[0].target, { kind: 'common' })],
    ['signed out with a home net: the select keeps it as "(list unavailable)" and SAVE sends it back',
      { home_net: 'ops' }, undefined,
      (p) => {
        const sel = p.$('homeNet');
        eq([...sel.options].map((o) => [o.value, o.textContent]), [['', '— none —'], ['ops', 'ops (list unavailable)']]);
        assert.equal(sel.value, 'ops');
        eq(p.status(), { text: SIGN_IN, className: 'status warn' });
      },
      (sent) => assert.equal(sent.home_net, 'ops')],
    ['a home net that is on the list is chosen by its name',
      { home_net: 'bravo' }, 'tok',
      (p) => {
        eq([...p.$('homeNet').options].map((o) => o.textContent), ['— none —', 'ALPHA NET', 'BRAVO NET']);
        assert.equal(p.$('homeNet').value, 'bravo');
      },
      (sent) => assert.equal(sent.home_net, 'bravo')],
    ['stored opacity 33 snaps to the slider step 35', { overlay: { opacity: 33 } }, 'tok',
      (p) => eq([p.$('opacity').value, p.$('opacityVal').textContent], ['35', '35']),
      (sent) => assert.equal(sent.overlay.opacity, 35)],
    ['stored opacity 0 shows 85', { overlay: { opacity: 0 } }, 'tok',
      (p) => assert.equal(p.$('opacityVal').textContent, '85'),
      (sent) => assert.equal(sent.overlay.opacity, 85)],
    ['no overlay at all shows 85', { overlay: undefined }, 'tok',
      (p) => assert.equal(p.$('opacityVal').textContent, '85'),
      (sent) => eq(sent.overlay, { opacity: 85 })],
    ['a Discord key stored as the old prompt warns, shows the empty field and saves null',
      { discord_mute_key: 'click, then press' }, 'tok',
      (p) => {
        assert.equal(p.$('discordKey').textContent, 'click, then press');
        eq(p.status(), { text: CORRUPT_DISCORD, className: 'status warn' });
      },
      (sent) => assert.equal(sent.discord_mute_key, null)],
    ['the other prompt text counts as corrupt too', { discord_mute_key: 'press a key…' }, 'tok',
      (p) => assert.equal(p.status().text, CORRUPT_DISCORD),
      (sent) => assert.equal(sent.discord_mute_key, null)],
    ['a real Discord key is shown and kept', { discord_mute_key: 'Control+F14' }, 'tok',
      (p) => assert.equal(p.$('discordKey').textContent, 'Control+F14'),
      (sent) => assert.equal(sent.discord_mute_key, 'Control+F14')],
    ['auto_enable_mic absent: the box is checked', { auto_enable_mic: undefined }, 'tok',
      (p) => assert.equal(p.$('autoMic').checked, true),
      (sent) => assert.equal(sent.auto_enable_mic, true)],
    ['auto_enable_mic false: unchecked', { auto_enable_mic: false }, 'tok',
      (p) => assert.equal(p.$('autoMic').checked, false),
      (sent) => assert.equal(sent.auto_enable_mic, false)],
    ['a net bind whose net is not on the list keeps its id',
      { bindings: [ptt('b1', 'F13', { kind: 'net', id: 'gone' })] }, 'tok',
      (p) => assert.equal(p.all('#bindings select.net')[0].selectedIndex, -1),
      (sent) => eq(sent.bindings[0].target, { kind: 'net', id: 'gone' })],
  ];
  for (const [label, change, token, shows, sends] of rows) {
    const config = cfgWith(change);
    const p = await openSettings({ config, token });
    shows(p);
    assert.equal(p.$('save').disabled, false, label);
    const before = p.status();
    await saveNow(p);
    eq(p.status(), { text: SAVED, className: 'status ok' }, `${label} (before: ${before.text})`);
    const sent = p.lastSaved();
    sends(sent);
    // What the page does not own goes back as it came.
    for (const key of ['roster', 'cam', 'prefs']) eq(sent[key], config[key], `${label}: ${key}`);
    assert.equal(sent.server_origin, 'https://q.example', label);
    eq(p.errors, [], label);
    p.close();
  }
});

test('the net list: only the configured server gets the token, and every failure leaves the load standing', async () => {
  const rows = [
    // label, server origin, token, server answer, requests expected, status
    ['a stored session: one request with the bearer token', 'https://q.example/', 'tok-1',
      () => ({ status: 200, json: [{ id: 'alpha', name: 'ALPHA NET' }] }), ['https://q.example/api/channels'], ['', 'status']],
    ['no token: no request', 'https://q.example', undefined, null, [], [SIGN_IN, 'status warn']],
    ['no origin: no request', '  ', 'tok-1', null, [], [SIGN_IN, 'status warn']],
    ['the server does not know the token', 'https://q.example', 'tok-1', () => ({ status: 401, json: { error: 'no' } }),
      ['https://q.example/api/channels'], [SIGN_IN, 'status warn']],
    ['another status says nothing', 'https://q.example', 'tok-1', () => ({ status: 503, json: {} }),
      ['https://q.example/api/channels'], ['', 'status']],
    ['a network failure', 'https://q.example', 'tok-1', () => { throw new TypeError('Failed to fetch'); },
      ['https://q.example/api/channels'], [UNREACHABLE, 'status warn']],
    ['a body that is not JSON', 'https://q.example', 'tok-1', () => ({ status: 200, text: '<html>portal</html>' }),
      ['https://q.example/api/channels'], [UNREACHABLE, 'status warn']],
    ['a body that is not a list', 'https://q.example', 'tok-1', () => ({ status: 200, json: { nets: [] } }),
      ['https://q.example/api/channels'], [UNREACHABLE, 'status warn']],
    ['an origin that is not a web address: the token stays home', 'javascript:alert(1)', 'tok-1', null, [], [UNREACHABLE, 'status warn']],
    ['an origin whose text names another host first: the token stays home', 'https://q.example@evil.example', 'tok-1', null, [],
      [UNREACHABLE, 'status warn']],
  ];
  for (const [label, origin, token, answer, urls, [text, className]] of rows) {
    const p = await openSettings({
      config: cfgWith({ server_origin: origin, home_net: 'alpha' }),
      token,
      netAnswer: answer || (() => assert.fail(`${label}: no request expected`)),
    });
    eq(p.fetches.map((f) => f.url), urls, label);
    for (const f of p.fetches) {
      eq(f.init.headers, { Authorization: `Bearer ${token}` }, label);
      assert.equal(f.init.credentials, 'omit', label);
      assert.equal(f.init.redirect, 'error', label);
    }
    eq(p.status(), { text, className }, label);
    assert.equal(p.$('save').disabled, false, `${label}: the load still succeeds`);
    // The token is on no screen and in no call to the program.
    if (token) {
      assert.ok(!p.document.body.textContent.includes(token), `${label}: token on screen`);
      assert.ok(!JSON.stringify(p.recorder.calls).includes(token), `${label}: token sent to the program`);
    }
    p.close();
  }
});

test('SAVE refuses in a fixed order with its texts, sending nothing', async () => {
  const home = ptt('h', 'F14', { kind: 'home' });
  const netless = ptt('n', 'F15', { kind: 'net', id: '' });
  const rows = [
    // label, config changes, expected text (null: it saves)
    ['Discord Control+KeyM and a bind on KeyM', { discord_mute_key: 'Control+KeyM', bindings: [ptt('a', 'KeyM')] }, COLLISION],
    ['Discord NumpadEnter and a bind on Enter', { discord_mute_key: 'NumpadEnter', bindings: [ptt('a', 'Enter')] }, COLLISION],
    ['Discord Enter and an action on Shift+NumpadEnter', { discord_mute_key: 'Enter', actions: [act('x', 'Shift+NumpadEnter', 'net_next')] }, COLLISION],
    ['the collision comes before keyless binds', { discord_mute_key: 'F13', bindings: [ptt('a', 'Alt+F13'), ptt('b', '')] }, COLLISION],
    ['Discord Control+KeyM with binds on other keys saves', { discord_mute_key: 'Control+KeyM', bindings: [ptt('a', 'KeyN'), ptt('b', 'Control+KeyMX')] }, null],
    ['two binds without a key, before the home check', { bindings: [ptt('a', ''), home], actions: [act('x', '', 'net_prev')] },
      '2 binding(s) have no key yet.'],
    ['home bound without a home net, before the net check', { bindings: [home, netless] }, 'Home PTT is bound but no home net is chosen.'],
    ['a net bind without a net', { home_net: 'alpha', bindings: [home, netless] }, 'A Net PTT has no net chosen.'],
    ['a SIM-TX group without nets', { bindings: [ptt('s', 'F16', { kind: 'simtx', name: 'ALL', nets: [] })] }, 'A SIM-TX group has no nets in it.'],
    ['a SIM-TX group with no nets list at all', { bindings: [ptt('s', 'F16', { kind: 'simtx', name: 'ALL' })] }, 'A SIM-TX group has no nets in it.'],
    ['not checked: an empty group name, the same key twice, a controller bind without a device',
      { bindings: [ptt('s', 'F16', { kind: 'simtx', name: '', nets: ['alpha'] }), ptt('c', 'F16'), ptt('j', 'JoyButton3')] }, null],
  ];
  for (const [label, change, text] of rows) {
    const p = await openSettings({ config: cfgWith(change), token: 'tok' });
    await saveNow(p);
    if (text === null) {
      eq(p.status(), { text: SAVED, className: 'status ok' }, label);
      assert.equal(p.calls('save_config').length, 1, label);
    } else {
      eq(p.status(), { text, className: 'status err' }, label);
      eq(p.calls('save_config'), [], label);
    }
    p.close();
  }
});

test('SAVE sends the form as edited, and tells warnings and refusals apart from success', async () => {
  const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', 'F13')] }), token: 'tok' });
  p.$('origin').value = '  https://other.example  ';
  p.select('homeNet', 'bravo');
  p.$('opacity').value = '60';
  p.$('opacity').dispatchEvent(new p.window.Event('input'));
  assert.equal(p.$('opacityVal').textContent, '60', 'the slider label follows at once');
  p.$('autoMic').checked = false;
  await saveNow(p);
  const sent = p.lastSaved();
  eq([sent.server_origin, sent.home_net, sent.overlay.opacity, sent.auto_enable_mic],
    ['https://other.example', 'bravo', 60, false]);
  eq(sent.overlay.geometry, CONFIG().overlay.geometry);

  p.recorder.answer('save_config', { resolve: 'these keys could not be mapped and will not fire: Foo' });
  await saveNow(p);
  eq(p.status(), { text: 'these keys could not be mapped and will not fire: Foo', className: 'status warn' });
  p.recorder.answer('save_config', { reject: 'Server address cannot contain spaces.' });
  await saveNow(p);
  eq(p.status(), { text: 'Server address cannot contain spaces.', className: 'status err' });
  p.close();
});

test('the editors: add, change kind, pick nets, remove, one key per action', async () => {
  const p = await openSettings({ config: cfgWith({}), token: 'tok' });
  assert.equal(p.$('bindings').textContent, 'No keys bound yet. Add a Common PTT to start.');
  assert.equal(p.$('actions').textContent, 'No overlay keys bound. Scroll Lock is the default for the interactive toggle.');

  p.click(p.document.querySelector('[data-add="simtx"]'));
  p.click(p.document.querySelector('[data-add="net"]'));
  const [group, net] = p.cfg().bindings;
  assert.match(group.id, /^b_[0-9a-z]{1,7}$/);
  assert.notEqual(group.id, net.id);
  eq([group.accelerator, group.target], ['', { kind: 'simtx', name: '', nets: [] }]);
  eq(net.target, { kind: 'net', id: '' });

  const box = p.document.querySelector('#bindings .nets');
  eq([...box.querySelectorAll('label')].map((l) => l.textContent), ['ALPHA NET', 'BRAVO NET']);
  const checks = box.querySelectorAll('input[type=checkbox]');
  checks[1].click();
  checks[0].click();
  checks[1].click();
  eq(group.target.nets, ['alpha']);
  const name = p.document.querySelector('#bindings input.group');
  name.value = 'STRIKE';
  name.dispatchEvent(new p.window.Event('input'));
  assert.equal(group.target.name, 'STRIKE');

  p.select(p.all('#bindings select.net')[0], 'bravo');
  eq(net.target, { kind: 'net', id: 'bravo' });
  net.accelerator = 'F13';
  p.select(p.all('#bindings select.kind')[1], 'home');
  eq(p.cfg().bindings[1], { id: net.id, accelerator: 'F13', target: { kind: 'home' } }, 'the key stays, the net goes');
  assert.equal(p.all('#bindings .row')[1].querySelector('.fixed').textContent, 'Your home net');

  p.click(p.all('#bindings .del')[0]);
  eq(p.cfg().bindings.map((b) => b.id), [net.id]);
  assert.equal(p.all('#bindings .nets').length, 0, 'the group box went with its row');

  p.click(p.document.querySelector('[data-action="net_next"]'));
  p.click(p.document.querySelector('[data-action="net_next"]'));
  assert.equal(p.cfg().actions.length, 1);
  eq(p.status(), { text: 'Net: select next armed already has a key.', className: 'status warn' });
  assert.equal(p.document.querySelector('#actions .fixed').textContent, 'Net: select next armed');
  p.close();
});

test('a reload from the program: edits are gone, SAVE waits for the load, and an older load that ends late changes nothing', async () => {
  const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', 'F13')] }), token: 'tok' });
  p.click(p.document.querySelector('[data-add="common"]'));
  assert.equal(p.cfg().bindings.length, 2);

  p.recorder.answer('get_config', { hold: true });
  p.send('quorix://refresh', null);
  await p.settle();
  assert.equal(p.$('save').disabled, true, 'SAVE is disabled while the load runs');
  p.send('quorix://refresh', null);
  await p.settle();
  const [first, second] = p.recorder.held;
  second.resolve(cfgWith({ bindings: [ptt('new', 'F20')] }));
  await p.settle();
  assert.equal(p.$('save').disabled, false);
  first.resolve(cfgWith({ bindings: [ptt('old', 'F19')] }));
  await p.settle();
  eq(p.cfg().bindings.map((b) => b.id), ['new']);
  assert.equal(p.all('#bindings .keybtn')[0].textContent, 'F20');

  p.recorder.answer('get_config', { reject: 'the dispatcher is not ready' });
  p.send('quorix://refresh', null);
  await p.settle();
  const failed = 'Could not load settings: the dispatcher is not ready — saving is disabled until this loads.';
  eq(p.status(), { text: failed, className: 'status err' });
  assert.equal(p.$('save').disabled, true);
  eq(p.calls('diag'), [{ msg: 'settings load() FAILED: the dispatcher is not ready' }]);

  p.recorder.answer('get_config', { resolve: cfgWith({}) });
  p.send('quorix://refresh', null);
  await p.settle();
  assert.equal(p.$('save').disabled, false);
  assert.equal(p.status().text, '', 'the old failure is not left standing');
  p.close();
});

test('version line, overlay buttons and CLOSE', async () => {
  const p = await openSettings({
    answers: { toggle_roster: { reject: 'Roster window was not created at startup.' }, set_overlay_interactive: { resolve: null } },
    token: 'tok',
  });
  assert.equal(p.$('appVersion').textContent, '· v0.1.45');
  p.click('showRoster');
  await p.settle();
  eq(p.status(), { text: 'Roster window was not created at startup.', className: 'status err' });
  p.click('moveOverlay');
  await p.settle();
  eq(p.calls('set_overlay_interactive'), [{ interactive: true }]);
  eq(p.status(), { text: 'Overlay is now interactive — drag its title bar, then press DONE on the overlay.', className: 'status ok' });
  p.click('close');
  await p.settle();
  assert.equal(p.commands().at(-1), 'window.hide');
  p.close();
});

test('the overlay hint\'s advice about fullscreen is what holds on X11', async () => {
  const p = await openSettings();
  const hint = [...p.document.querySelectorAll('p.hint')].map((e) => e.textContent).find((t) => /fullscreen/.test(t));
  assert.ok(hint, 'a hint speaks of fullscreen');
  assert.match(hint, /show over Star Citizen in a fullscreen or borderless window/);
  assert.match(hint, /grabs the display exclusively can still hide them/);
  assert.doesNotMatch(hint, /has to run in borderless windowed|no overlay of any kind draws/);
  p.close();
});

// ---- Controllers and untrusted text -----------------------------------------------

test('controller hints, tags and notes follow what joystick_devices says', async () => {
  const binds = [
    ptt('a', 'JoyButton5', { kind: 'common' }, { id: ' hid:044f:b10a:1 ', name: 'Stick' }),
    ptt('b', 'JoyHat2Left', { kind: 'common' }, THROTTLE),
    ptt('c', 'JoyButton7'),
    ptt('d', 'F13'),
    ptt('e', 'JoyButton8', { kind: 'common' }, { id: '  ', name: 'Pedals' }),
  ];
  const LOST = 'CONTROLLER LOST — click the key field to re-capture';
  const rows = [
    // label, answer, hint shown, hint text, tags per row
    ['rejected: no controller hint, no ABSENT, no CONTROLLER LOST', { reject: 'Command joystick_devices not found' }, false, '',
      [[], [], [], [], []]],
    ['none connected: the hint says so, since the diagnosis is refused', { resolve: [] }, true,
      'No controllers detected. Plug one in and reopen this window — binds you have already saved start working again on their own.',
      [['ABSENT'], ['ABSENT'], [LOST], [], [LOST]]],
    ['the stick is in: matched by its device key whatever its letter case and blanks', { resolve: [STICK, { id: 'dev:X', name: '' }] }, true,
      'Controllers QUORIX can see: Stick, dev:X.', [[], ['ABSENT'], [LOST], [], [LOST]]],
  ];
  for (const [label, answer, shown, hint, tags] of rows) {
    const p = await openSettings({ config: cfgWith({ bindings: binds }), answers: { joystick_devices: answer }, token: 'tok' });
    assert.equal(p.$('joyHint').hidden, !shown, label);
    assert.equal(p.$('joyDeviceHint').hidden, !shown, label);
    if (shown) assert.equal(p.$('joyDeviceHint').textContent, hint, label);
    eq(p.all('#bindings .row').map((r) => [...r.querySelectorAll('.absent, .lost')].map((t) => t.textContent)), tags, label);
    eq(p.all('#bindings .keybtn').map((b) => b.title),
      ['Stick — button 5', 'Throttle — hat 2 left', 'button 7', 'F13', 'Pedals — button 8'], label);
    p.close();
  }
});

test('names from the server and from controllers reach the page as text only', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const p = await openSettings({
    config: cfgWith({
      home_net: 'x"><img src=y>',
      bindings: [ptt('n', 'F13', { kind: 'net', id: evil }), ptt('s', 'F14', { kind: 'simtx', name: 'G', nets: [] }),
        ptt('j', 'JoyButton1', { kind: 'common' }, { id: 'hid:1', name: evil })],
    }),
    nets: [{ id: evil, name: evil }, { id: 'b', name: '<b>bold</b>' }],
    answers: { joystick_devices: { resolve: [{ id: 'hid:1', name: evil }] } },
    token: 'tok',
  });
  assert.equal(p.all('img').length, 1, 'only the crest');
  assert.equal(p.all('#bindings b, #homeNet b').length, 0);
  eq([...p.$('homeNet').options].map((o) => [o.value, o.textContent]),
    [['', '— none —'], [evil, evil], ['b', '<b>bold</b>'], ['x"><img src=y>', 'x"><img src=y> (list unavailable)']]);
  assert.equal(p.all('#bindings select.net')[0].value, evil);
  eq(p.all('#bindings .nets label').map((l) => l.textContent), [evil, '<b>bold</b>']);
  assert.equal(p.all('#bindings .keybtn')[2].textContent, `${evil} — button 1`);
  assert.equal(p.$('joyDeviceHint').textContent, `Controllers QUORIX can see: ${evil}.`);
  assert.equal(p.window.__pwned, undefined);
  p.close();
});

// ---- Capture ---------------------------------------------------------------------------

async function captureTo(p, field, keyInit) {
  p.click(field);
  p.key(keyInit);
  await p.settle();
}

test('keyboard capture: the chord in a fixed order, bare modifiers wait, Escape cancels, refusals warn', async () => {
  const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', 'F13'), ptt('b', 'F14')] }), token: 'tok' });
  const [a] = p.all('#bindings .keybtn');

  // Shift then Control, or Control then Shift: one text.
  for (const order of [['Shift', 'Control'], ['Control', 'Shift']]) {
    p.click(a);
    eq([a.textContent, a.className], ['press a key…', 'keybtn capturing']);
    assert.equal(p.status().text, 'Press a key, a mouse side button 4 / 5, or a button or hat on your controller. Esc cancels.');
    const held = {};
    for (const mod of order) {
      held[mod === 'Shift' ? 'shiftKey' : 'ctrlKey'] = true;
      const ev = p.key({ key: mod, code: `${mod}Left`, ...held });
      assert.equal(ev.defaultPrevented, true);
    }
    assert.equal(a.textContent, 'press a key…', 'a bare modifier keeps the field armed');
    p.key({ key: 'M', code: 'KeyM', ...held });
    await p.settle();
    eq([a.textContent, a.title, p.cfg().bindings[0].accelerator], Array(3).fill('Control+Shift+KeyM'));
  }
  eq(p.calls('can_bind'), [{ accelerator: 'Control+Shift+KeyM' }, { accelerator: 'Control+Shift+KeyM' }]);

  await captureTo(p, a, { key: 'F', code: 'KeyF', altKey: true, metaKey: true, ctrlKey: true, shiftKey: true });
  assert.equal(a.textContent, 'Control+Alt+Shift+Super+KeyF');

  p.click(a);
  p.key({ key: 'Shift', code: 'ShiftLeft', shiftKey: true });
  p.key({ key: 'Escape', code: 'Escape', shiftKey: true });
  await p.settle();
  eq([a.textContent, a.className, p.status().text], ['Control+Alt+Shift+Super+KeyF', 'keybtn', '']);
  assert.equal(p.calls('can_bind').length, 3, 'Escape is never asked about');

  p.recorder.answer('can_bind', { resolve: false });
  await captureTo(p, a, { key: 'Unidentified', code: 'Lang5' });
  eq([a.textContent, a.className], ['Control+Alt+Shift+Super+KeyF', 'keybtn']);
  eq(p.status(), {
    text: 'QUORIX cannot bind that key (Lang5). The desktop does not give it a key code QUORIX can watch for. Try a function key, or a mouse side button.',
    className: 'status warn',
  });

  p.recorder.answer('can_bind', { reject: 'Command can_bind not found' });
  await captureTo(p, a, { key: 'F24', code: 'F24' });
  assert.equal(a.textContent, 'F24', 'an unanswered question does not block the operator');

  // A key the engine gives no code is refused at once, named by what it is when that is known.
  const asked = p.calls('can_bind').length;
  for (const [key, text] of [
    ['ü', 'QUORIX cannot bind that key (ü). The desktop does not give it a key code QUORIX can watch for. Try a function key, or a mouse side button.'],
    ['Unidentified', 'QUORIX cannot read that key — the desktop does not say which key it is. Try a function key, or a mouse side button.'],
    ['', 'QUORIX cannot read that key — the desktop does not say which key it is. Try a function key, or a mouse side button.'],
  ]) {
    await captureTo(p, a, { key, code: '', ctrlKey: true });
    eq([a.textContent, a.className, p.cfg().bindings[0].accelerator], ['F24', 'keybtn', 'F24'], key);
    eq(p.status(), { text, className: 'status warn' }, key);
  }
  assert.equal(p.calls('can_bind').length, asked, 'a key without a code is never offered to can_bind');
  p.close();
});

test('mouse side buttons, clicks elsewhere and losing the focus', async () => {
  const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', 'F13'), ptt('b', 'F14')], discord_mute_key: 'F15' }), token: 'tok' });
  const [a, b] = p.all('#bindings .keybtn');
  const rows = [
    // label, field, mouse button, accelerator after, status after, armed after
    ['side button 4 on a push-to-talk field', a, 3, 'Mouse4', '', false],
    ['side button 5 on a push-to-talk field', b, 4, 'Mouse5', '', false],
    ['side button 4 on the Discord field: keyboard only, still armed', p.$('discordKey'), 3, null,
      'The Discord mute key has to be a keyboard key — QUORIX presses it itself, and a mouse button cannot be sent that way. Press a key, or Esc to cancel.',
      true],
  ];
  for (const [label, field, button, accel, text, armed] of rows) {
    p.click(field);
    const ev = p.mouse(button, p.document.body);
    await p.settle();
    assert.equal(ev.defaultPrevented, true, label);
    if (accel) assert.equal(field.textContent, accel, label);
    assert.equal(p.status().text, text, label);
    assert.equal(field.classList.contains('capturing'), armed, label);
  }
  eq(p.calls('can_bind'), [], 'side buttons need no question');
  p.key({ key: 'Escape', code: 'Escape' });
  assert.equal(p.$('discordKey').textContent, 'F15');

  p.click(a);
  p.mouse(0, a);
  assert.equal(a.textContent, 'press a key…', 'a press on the armed field keeps it armed');
  p.mouse(0, p.$('origin'));
  eq([a.textContent, p.status().text], ['Mouse4', 'Key capture cancelled — nothing was bound.']);

  p.click(a);
  p.window.dispatchEvent(new p.window.Event('blur'));
  eq([a.textContent, p.status().text], ['Mouse4',
    'Key capture cancelled — the HOTKEYS window lost focus, so nothing was bound. Click the field again when you are back.']);
  p.close();
});

test('a can_bind answer for a capture that has ended touches nothing', async () => {
  const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', 'F13'), ptt('b', 'F14')] }), answers: { can_bind: { hold: true } }, token: 'tok' });
  const [a, b] = p.all('#bindings .keybtn');
  p.click(a);
  p.key({ key: 'F1', code: 'F1' });
  p.key({ key: 'Escape', code: 'Escape' });
  p.click(b);
  p.recorder.held[0].resolve(true);
  await p.settle();
  eq([a.textContent, b.textContent, b.className], ['F13', 'press a key…', 'keybtn capturing']);
  eq(p.cfg().bindings.map((x) => x.accelerator), ['F13', 'F14']);

  // The same holds when the capture was re-armed on the very same field.
  p.key({ key: 'F2', code: 'F2' });
  p.click(b);
  p.recorder.held[1].resolve(true);
  await p.settle();
  assert.equal(b.textContent, 'press a key…');
  p.key({ key: 'F3', code: 'F3' });
  p.recorder.held[2].resolve(true);
  await p.settle();
  assert.equal(b.textContent, 'F3');
  p.close();
});

test('controller capture: on and off come in pairs, never from the Discord field', async () => {
  const p = await openSettings({
    config: cfgWith({ bindings: [ptt('a', 'F13'), ptt('b', 'JoyButton5', { kind: 'common' }, THROTTLE)] }),
    answers: { joystick_devices: { resolve: [STICK, THROTTLE] } },
    token: 'tok',
  });
  const [a, b] = p.all('#bindings .keybtn');
  const modes = () => p.calls('set_joy_capture').map((c) => c.on);

  p.click(a);
  p.click(a); // clicking the armed field again starts a new capture
  p.key({ key: 'Escape', code: 'Escape' });
  p.click(a);
  p.window.dispatchEvent(new p.window.Event('blur'));
  p.click(p.$('discordKey'));
  p.send('quorix://joy-capture', { accelerator: 'JoyButton2', device: STICK, label: 'Stick — button 2' });
  await p.settle();
  assert.equal(p.$('discordKey').textContent, 'press a key…', 'the Discord field takes no controller control');
  p.key({ key: 'F15', code: 'F15' });
  await p.settle();
  assert.equal(p.$('discordKey').textContent, 'F15');
  eq(modes(), [true, false, true, false, true, false]);

  // A control after a bare Ctrl: bound without modifiers, with the warning.
  p.click(a);
  p.key({ key: 'Control', code: 'ControlLeft', ctrlKey: true });
  p.send('quorix://joy-capture', { accelerator: 'JoyHat1Up', device: STICK, label: 'x' });
  await p.settle();
  eq(p.cfg().bindings[0], { id: 'a', accelerator: 'JoyHat1Up', target: { kind: 'common' }, device: STICK });
  eq(p.status(), {
    text: 'Bound Stick — hat up. Controller binds are unmodified — the Ctrl / Alt / Shift you were holding is not part of it.',
    className: 'status warn',
  });
  eq(p.calls('can_bind').at(-1), { accelerator: 'JoyHat1Up' });
  eq(modes(), [true, false, true, false, true, false, true, false]);

  // Events with no capture, or without a device, are dropped.
  p.send('quorix://joy-capture', { accelerator: 'JoyButton9', device: STICK });
  p.click(b);
  p.send('quorix://joy-capture', { accelerator: 'JoyButton9', device: { name: 'no id' } });
  await p.settle();
  assert.equal(b.textContent, 'press a key…');
  p.recorder.answer('can_bind', { resolve: false });
  p.send('quorix://joy-capture', { accelerator: 'JoyAxis1', device: THROTTLE });
  await p.settle();
  eq(p.status(), {
    text: 'QUORIX cannot bind that control (JoyAxis1). Try a button or a hat direction instead — axes cannot be bound yet.',
    className: 'status warn',
  });
  assert.equal(b.textContent, 'Throttle — button 5');

  // A controller field captured with a keyboard key names no controller any more.
  p.recorder.answer('can_bind', { resolve: true });
  await captureTo(p, b, { key: 'F16', code: 'F16' });
  eq(p.cfg().bindings[1], { id: 'b', accelerator: 'F16', target: { kind: 'common' } });
  const m = modes();
  assert.equal(m.length % 2, 0);
  assert.ok(m.every((on, i) => on === (i % 2 === 0)), JSON.stringify(m));
  p.close();
});

test('the clash warning: the same key twice, controllers told apart by their device key', async () => {
  const rows = [
    // label, other binding, what is captured into the first, expect a clash
    ['the same key on two binds', ptt('o', 'F13'), { key: { key: 'F13', code: 'F13' } }, true],
    ['the same key on an action', act('o', 'Mouse4', 'net_next'), { mouse: 3 }, true],
    ['button 5 of two controllers', ptt('o', 'JoyButton5', { kind: 'common' }, THROTTLE), { joy: STICK }, false],
    ['button 5 of one controller, its id in another case with blanks', ptt('o', 'JoyButton5', { kind: 'common' }, { id: ' HID:044f:b10a:1 ', name: 's' }),
      { joy: STICK }, true],
    ['button 5 where the other bind names no controller', ptt('o', 'JoyButton5'), { joy: STICK }, false],
  ];
  for (const [label, other, capture, clash] of rows) {
    const p = await openSettings({
      config: cfgWith({ bindings: [ptt('a', '')], ...(other.action ? { actions: [other] } : { bindings: [ptt('a', ''), other] }) }),
      answers: { joystick_devices: { resolve: [STICK, THROTTLE] } },
      token: 'tok',
    });
    const field = p.all('#bindings .keybtn')[0];
    p.click(field);
    if (capture.key) p.key(capture.key);
    if (capture.mouse) p.mouse(capture.mouse);
    if (capture.joy) p.send('quorix://joy-capture', { accelerator: 'JoyButton5', device: capture.joy, label: 'x' });
    await p.settle();
    const label0 = field.textContent;
    assert.notEqual(label0, 'press a key…', label);
    if (clash) eq(p.status(), { text: `${label0} is already bound to another action — one press will trigger both.`, className: 'status warn' }, label);
    else assert.equal(p.status().text, '', label);
    p.close();
  }
});

// ---- Self-test --------------------------------------------------------------------------

test('CLOSE or a reload while the start is unanswered stops it: the mode ends off and nothing runs on', async () => {
  for (const [label, stop, end, expected] of [
    ['CLOSE', (p) => p.click('close'), 'window.hide', ['set_ptt_test true', 'set_ptt_test false', 'window.hide']],
    ['a reload', (p) => p.send('quorix://refresh', null), 'get_config',
      ['get_config', 'set_ptt_test true', 'set_ptt_test false', 'get_config']],
  ]) {
    const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', 'F13')] }), answers: { set_ptt_test: { hold: true } }, token: 'tok' });
    p.click('pttTestBtn');
    await p.settle();
    stop(p);
    await p.settle();
    // The start's answer (and the stop's) come after the stop.
    for (const held of p.recorder.held.splice(0)) held.resolve(null);
    await p.settle();
    const order = p.recorder.calls.map((c) => (c.cmd === 'set_ptt_test' ? `set_ptt_test ${c.args.on}` : c.cmd))
      .filter((c) => c.startsWith('set_ptt_test') || c === end);
    eq(order, expected, label);
    eq([p.$('pttTestBtn').textContent, p.$('pttTestStatus').textContent], ['TEST MY KEY', 'Test stopped. Push-to-talk is live again.'], label);
    assert.equal(p.recorder.listening('quorix://ptt-test-hit'), 0, label);
    p.send('quorix://ptt-test-hit', { accelerator: 'F13', down: true, matched: true });
    assert.equal(p.$('pttTestStatus').textContent, 'Test stopped. Push-to-talk is live again.', label);
    p.clock.advance(100000);
    await p.settle();
    eq(p.calls('set_ptt_test').map((c) => c.on), [true, false], `${label}: no time-out of a test that never ran`);

    // The next start is a start like any other.
    p.recorder.answer('set_ptt_test', { resolve: null });
    p.click('pttTestBtn');
    await p.settle();
    eq([p.$('pttTestBtn').textContent, p.calls('set_ptt_test').map((c) => c.on)], ['STOP TEST', [true, false, true]], label);
    p.close();
  }
});

test('the self-test refuses without a saved key and never starts the mode', async () => {
  const p = await openSettings({ config: cfgWith({ bindings: [ptt('a', '')] }), token: 'tok' });
  // A key captured but not saved does not count.
  p.click(p.all('#bindings .keybtn')[0]);
  p.key({ key: 'F13', code: 'F13' });
  await p.settle();
  p.click('pttTestBtn');
  await p.settle();
  assert.equal(p.$('pttTestStatus').textContent, 'No key is saved yet. Set a push-to-talk key or an overlay / net key above, then press SAVE.');
  assert.equal(p.$('pttTestStatus').style.color, 'rgb(238, 102, 102)');
  eq(p.calls('set_ptt_test'), []);
  assert.equal(p.recorder.listening('quorix://ptt-test-hit'), 0);
  p.close();
});

test('the self-test reports each hit, lists the saved keys, times out at 90 s and lets every key through to nothing', async () => {
  const p = await openSettings({
    config: cfgWith({ bindings: [ptt('a', 'F13'), ptt('j', 'JoyButton3', { kind: 'common' }, STICK)], actions: [act('n', 'F14', 'net_next')] }),
    token: 'tok',
  });
  // An edit that is not saved stays out of the summary.
  p.click(p.all('#bindings .keybtn')[0]);
  p.key({ key: 'F20', code: 'F20' });
  await p.settle();
  const summary = 'F13 (push-to-talk), Stick — button 3 (push-to-talk), F14 (Net: select next armed)';
  const btn = p.$('pttTestBtn');
  btn.focus();
  p.click(btn);
  await p.settle();
  eq(p.calls('set_ptt_test'), [{ on: true }]);
  eq([btn.textContent, btn.className], ['STOP TEST', 'capturing']);
  assert.notEqual(p.document.activeElement, btn, 'the tested key cannot press the button');
  const line = () => [p.$('pttTestStatus').textContent, p.$('pttTestStatus').style.color];
  eq(line(), [`Press or hold one of your keys now — saved: ${summary}. You can alt-tab to the game and press it there. Transmission is paused until you stop.`,
    'rgb(224, 160, 48)']);

  const hits = [
    [{ down: true, matched: false }, `A key arrived, but it is not one of your bound keys. Your saved keys are ${summary}.`, 'rgb(224, 160, 48)'],
    [{ accelerator: 'F13', down: true, matched: true }, '✓ F13 reached the desktop app — this key works, and it opens your microphone.', 'rgb(111, 191, 115)'],
    [{ accelerator: 'F13', down: false, matched: true }, '✓ F13 released.', 'rgb(122, 156, 194)'],
    [{ accelerator: 'F14', action: 'net_next', down: true, matched: true },
      '✓ F14 reached the desktop app — it drives Net: select next armed. This key works, and it does not open your microphone.', 'rgb(111, 191, 115)'],
    [{ accelerator: 'JoyButton3', down: true, label: 'Stick — button 3', matched: true },
      '✓ Stick — button 3 reached the desktop app — this key works, and it opens your microphone.', 'rgb(111, 191, 115)'],
    [{ accelerator: '<i>x</i>', action: 'some_new_action', down: true, matched: true },
      '✓ <i>x</i> reached the desktop app — it drives some_new_action. This key works, and it does not open your microphone.', 'rgb(111, 191, 115)'],
  ];
  for (const [payload, text, color] of hits) {
    p.send('quorix://ptt-test-hit', payload);
    eq(line(), [text, color], text);
  }
  assert.equal(p.all('#pttTestStatus *').length, 0, 'texts from the shell are never markup');

  // Keys do nothing to the page while the test runs.
  btn.focus();
  const space = p.key({ key: ' ', code: 'Space' }, btn);
  assert.equal(space.defaultPrevented, true);

  p.clock.advance(89999);
  assert.equal(btn.textContent, 'STOP TEST');
  p.clock.advance(1);
  await p.settle();
  eq(p.calls('set_ptt_test'), [{ on: true }, { on: false }]);
  eq(line(), ['Test timed out and stopped. Push-to-talk is live again.', 'rgb(147, 166, 186)']);
  eq([btn.textContent, btn.className], ['TEST MY KEY', '']);
  assert.equal(p.recorder.listening('quorix://ptt-test-hit'), 0);
  assert.equal(p.key({ key: ' ', code: 'Space' }, btn).defaultPrevented, false);

  // After a SAVE the summary follows what was saved.
  await saveNow(p);
  p.click(btn);
  await p.settle();
  assert.match(line()[0], /saved: F20 \(push-to-talk\), Stick/);
  p.click(btn);
  await p.settle();
  eq(line(), ['Test stopped. Push-to-talk is live again.', 'rgb(147, 166, 186)']);
  eq(p.calls('set_ptt_test').map((c) => c.on), [true, false, true, false]);
  p.close();
});

test('an action key alone can be tested; CLOSE and a reload stop the test first; a refused start leaves nothing running', async () => {
  const p = await openSettings({ config: cfgWith({ actions: [act('n', 'F14', 'net_next')] }), token: 'tok' });
  p.click('pttTestBtn');
  await p.settle();
  assert.match(p.$('pttTestStatus').textContent, /saved: F14 \(Net: select next armed\)\./);
  p.click('close');
  await p.settle();
  const order = p.recorder.calls.map((c) => (c.cmd === 'set_ptt_test' ? `set_ptt_test ${c.args.on}` : c.cmd))
    .filter((c) => c.startsWith('set_ptt_test') || c === 'window.hide');
  eq(order, ['set_ptt_test true', 'set_ptt_test false', 'window.hide']);

  p.click('pttTestBtn');
  await p.settle();
  p.send('quorix://refresh', null);
  await p.settle();
  eq(p.calls('set_ptt_test').map((c) => c.on), [true, false, true, false]);
  assert.equal(p.$('pttTestBtn').textContent, 'TEST MY KEY');
  assert.equal(p.$('pttTestStatus').textContent, 'Test stopped. Push-to-talk is live again.',
    'the window shown again never claims a test it no longer runs');

  p.recorder.answer('set_ptt_test', { reject: 'the dispatcher is busy' });
  p.click('pttTestBtn');
  await p.settle();
  eq([p.$('pttTestStatus').textContent, p.$('pttTestBtn').textContent], ['the dispatcher is busy', 'TEST MY KEY']);
  assert.equal(p.recorder.listening('quorix://ptt-test-hit'), 0);
  p.clock.advance(100000);
  assert.equal(p.calls('set_ptt_test').length, 5, 'no time-out of a test that never ran');
  p.close();
});
