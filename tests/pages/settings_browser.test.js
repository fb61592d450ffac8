// The Hotkeys page in Chromium: the net list from the fake server across origins,
// names that try to be markup, capture from real keyboard and mouse input, and
// a page at rest that does not repaint.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowserAndServer } = require('./support/suite');
const { CONFIG } = require('./support/settings_page');

let h;
let server;
useBrowserAndServer((browser, fake) => { h = browser; server = fake; });

const EVIL = '<img src=x onerror="window.__pwned=1">';

function routeNets(list) {
  server.routes = [];
  server.log.length = 0;
  server.route('GET', '/api/channels', ({ headers }) => (headers.authorization === 'Bearer tok-a'
    ? { json: list }
    : { status: 401, json: { error: 'not authenticated' } }));
}

async function openPage(config, extra = {}) {
  const page = await h.open({
    path: 'settings.html',
    kit: true,
    local: { quorix_token: 'tok-a' },
    answers: {
      get_config: { resolve: { ...CONFIG(), server_origin: server.origin, ...config } },
      joystick_devices: { resolve: [] },
      can_bind: { resolve: true },
      set_joy_capture: { resolve: null },
      save_config: { resolve: null },
      app_version: { resolve: '0.1.45' },
      ...extra,
    },
    viewport: { width: 880, height: 780 },
  });
  await page.waitForFunction(() => !document.getElementById('save').disabled);
  return page;
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

test('the net list crosses to the server with the token only, and its names stay text', async () => {
  routeNets([{ id: 'alpha', name: EVIL }, { id: 'bravo', name: 'BRAVO NET' }]);
  const page = await openPage({
    bindings: [{ id: 'b1', accelerator: 'F13', target: { kind: 'net', id: '' } }],
    home_net: 'alpha',
  });
  assert.equal(await page.title(), 'QUORIX — Hotkeys');
  const [req] = server.requests('GET', '/api/channels');
  assert.equal(req.headers.authorization, 'Bearer tok-a');
  assert.equal(req.headers.origin, h.origin, 'a cross-origin request from the page');
  assert.equal(req.headers.cookie, undefined);
  assert.deepEqual(await page.$$eval('#homeNet option', (os) => os.map((o) => [o.value, o.textContent])),
    [['', '— none —'], ['alpha', EVIL], ['bravo', 'BRAVO NET']]);
  await page.select('#bindings select.net', 'alpha');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 1, 'only the crest');

  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('status').className === 'status ok');
  const [save] = await page.evaluate(() => __shellRecorder.callsOf('save_config').map((c) => c.args.cfg));
  assert.deepEqual(save.bindings, [{ id: 'b1', accelerator: 'F13', target: { kind: 'net', id: 'alpha' } }]);
  assert.equal(save.home_net, 'alpha');
  assert.deepEqual(page.pageErrors, []);
  await page.closeAll();
});

test('real keys and side buttons: one chord whatever the order of the modifiers, Mouse4 and Mouse5', async () => {
  routeNets([]);
  const page = await openPage({ bindings: [{ id: 'b1', accelerator: 'F13', target: { kind: 'common' } }] });
  const field = '#bindings .keybtn';
  const chord = async (mods, key) => {
    await page.click(field);
    for (const m of mods) await page.keyboard.down(m);
    await page.keyboard.press(key);
    for (const m of [...mods].reverse()) await page.keyboard.up(m);
    await page.waitForFunction((sel) => !document.querySelector(sel).classList.contains('capturing'), {}, field);
    return text(page, field);
  };
  assert.equal(await chord(['Shift', 'Control'], 'KeyM'), 'Control+Shift+KeyM');
  assert.equal(await chord(['Control', 'Shift'], 'KeyM'), 'Control+Shift+KeyM');
  assert.equal(await chord(['Alt'], 'Numpad5'), 'Alt+Numpad5');
  assert.equal(await chord([], 'NumpadEnter'), 'NumpadEnter');
  // Space or Enter on the armed field is a key to bind, not a click.
  assert.equal(await chord([], 'Space'), 'Space');
  assert.equal(await chord([], 'Enter'), 'Enter');

  for (const [button, name] of [['back', 'Mouse4'], ['forward', 'Mouse5']]) {
    await page.click(field);
    const box = await (await page.$('#origin')).boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down({ button });
    await page.mouse.up({ button });
    assert.equal(await text(page, field), name);
  }
  assert.equal(page.url().endsWith('/settings.html'), true, 'the side buttons did not navigate');
  assert.deepEqual(page.pageErrors, []);
  await page.closeAll();
});

test('at rest and while a field is armed nothing animates, and the bar leaves the last panel readable', async () => {
  routeNets([]);
  const page = await openPage({ bindings: [{ id: 'b1', accelerator: 'F13', target: { kind: 'common' } }] });
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
  await page.click('#bindings .keybtn');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
  await page.keyboard.press('Escape');

  const layout = await page.evaluate(() => {
    window.scrollTo(0, document.body.scrollHeight);
    const bar = document.querySelector('.bar').getBoundingClientRect();
    const hint = [...document.querySelectorAll('.panel')].at(-1).getBoundingClientRect();
    const column = document.querySelector('.column').getBoundingClientRect();
    return { barTop: bar.top, lastBottom: hint.bottom, columnWidth: column.width };
  });
  assert.ok(layout.lastBottom <= layout.barTop, JSON.stringify(layout));
  assert.ok(layout.columnWidth <= 820, JSON.stringify(layout));
  await page.closeAll();
});
