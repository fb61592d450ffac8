// The net rail and net chat dividers in Chromium, where layout is real.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startHarness } = require('./support/browser');

let h;
before(async () => { h = await startHarness(); });
after(() => h.close());

// One tab for the whole file, loaded again with each test's storage and window
// size: the sizes are read at load, and a reload is far cheaper than a new context.
let tab = null;
async function load(local, viewport) {
  if (!tab) tab = await h.open({ shell: false, signInCard: false, local, viewport });
  else await tab.reopen({ signInCard: false, local, viewport });
  return tab;
}

const netsWidth = (page) => page.evaluate(() => currentNetsWidth());
const railWidth = (page) => page.evaluate(() => document.getElementById('channels').getBoundingClientRect().width);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

test('the stored rail width is clamped for display', async () => {
  const rows = [
    ['too wide', '500', 1400, 460], ['too narrow', '100', 1400, 170], ['missing', null, 1400, 220],
    ['zero', '0', 1400, 220], ['junk', 'abc', 1400, 220], ['a narrow window caps it at 45 %', '400', 600, 270],
  ];
  // The page loaded again for each row: the width is read at load.
  for (const [label, value, width, expected] of rows) {
    const page = await load(value === null ? {} : { quorix_nets_w: value }, { width, height: 800 });
    assert.equal(await netsWidth(page), expected, label);
    // Narrow windows stack the layout, where the rail spans the column.
    if (width > 900) assert.equal(Math.round(await railWidth(page)), expected, `${label}: drawn`);
  }
});

test('a chosen width comes back when the window has room again, without being rewritten', async () => {
  const page = await load({ quorix_nets_w: '400' }, { width: 600, height: 800 });
  assert.equal(await netsWidth(page), 270);
  await page.setViewport({ width: 1400, height: 800 });
  await page.waitForFunction(() => currentNetsWidth() === 400);
  assert.equal(await stored(page, 'quorix_nets_w'), '400');
});

test('at 150 % a drag moves the rail edge exactly with the pointer and stores authored pixels', async () => {
  const page = await load({ quorix_ui_scale: '150', quorix_nets_w: '400' }, { width: 1100, height: 800 });
  assert.equal(await netsWidth(page), 330);
  await page.evaluate(() => setNetsWidth(220, true));
  const box = await page.evaluate(() => document.querySelector('#voiceView .nets-resizer').getBoundingClientRect().toJSON());
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const edgeBefore = await page.evaluate(() => document.getElementById('channels').getBoundingClientRect().right);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 30, y, { steps: 3 });
  await page.mouse.move(x + 60, y, { steps: 3 });
  assert.ok(await page.evaluate(() => document.body.classList.contains('resizing')));
  await page.mouse.up();
  const edgeAfter = await page.evaluate(() => document.getElementById('channels').getBoundingClientRect().right);
  assert.equal(Math.round(edgeAfter - edgeBefore), 60);
  assert.equal(await netsWidth(page), 260);
  assert.equal(await stored(page, 'quorix_nets_w'), '260');
  assert.equal(await page.evaluate(() => document.body.classList.contains('resizing')), false);
});

test('keys and double-click on the rail divider', async () => {
  const page = await load({}, { width: 1400, height: 800 });
  await page.focus('#voiceView .nets-resizer');
  const rows = [
    ['Right widens by 8', [['ArrowRight']], 228], ['Shift+Right widens by 32', [['Shift', 'ArrowRight']], 260],
    ['Left narrows by 8', [['ArrowLeft']], 252], ['Home resets', [['Home']], 220],
  ];
  for (const [label, presses, expected] of rows) {
    for (const combo of presses) {
      for (const k of combo) await page.keyboard.down(k);
      for (const k of combo.slice().reverse()) await page.keyboard.up(k);
    }
    assert.equal(await netsWidth(page), expected, label);
    assert.equal(await stored(page, 'quorix_nets_w'), String(expected), `${label}: stored`);
  }
  await page.evaluate(() => setNetsWidth(400, true));
  await page.click('#voiceView .nets-resizer', { count: 2 });
  assert.equal(await stored(page, 'quorix_nets_w'), '220');
});

const chat = (page) => page.evaluate(() => ({
  h: document.querySelector('#voiceView .net-chat').getBoundingClientRect().height,
  column: document.querySelector('#voiceView > .main').clientHeight,
  current: currentChatHeight(),
}));

test('the chat split: default share, a drag up grows the pane, the roster keeps its minimum', async () => {
  const page = await load({}, { width: 1400, height: 900 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  let c = await chat(page);
  assert.equal(c.current, Math.round(c.column * 0.55));
  assert.equal(Math.round(c.h), c.current);

  const box = await page.evaluate(() => document.querySelector('.chat-resizer').getBoundingClientRect().toJSON());
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 100, { steps: 4 });
  await page.mouse.up();
  const before = c.current;
  c = await chat(page);
  assert.equal(c.current, before + 100);
  assert.equal(await stored(page, 'quorix_chat_h'), String(before + 100));

  // Asking for everything leaves the roster header and the roster's minimum above.
  await page.evaluate(() => setChatHeight(5000, true));
  const room = await page.evaluate(() => ({
    roster: document.getElementById('roster').getBoundingClientRect().height,
    paneBottom: document.querySelector('#voiceView .net-chat').getBoundingClientRect().bottom,
    columnBottom: document.querySelector('#voiceView > .main').getBoundingClientRect().bottom,
  }));
  assert.ok(room.roster >= 80 - 0.5, JSON.stringify(room));
  assert.ok(room.paneBottom <= room.columnBottom + 0.5, JSON.stringify(room));

  // Keys: Up grows, Down with Shift shrinks by 32, Home goes back to the default share.
  await page.evaluate(() => setChatHeight(300, true));
  await page.focus('.chat-resizer');
  await page.keyboard.press('ArrowUp');
  assert.equal((await chat(page)).current, 308);
  await page.keyboard.down('Shift');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.up('Shift');
  assert.equal((await chat(page)).current, 276);
  await page.keyboard.press('Home');
  c = await chat(page);
  assert.equal(c.current, Math.round(c.column * 0.55));
  assert.equal(await stored(page, 'quorix_chat_h'), String(c.current));
});

test('going to 150 % and back to 100 % restores both chosen sizes', async () => {
  const page = await load({ quorix_nets_w: '460', quorix_chat_h: '600' }, { width: 1400, height: 900 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const sizes = () => page.evaluate(() => [currentNetsWidth(), currentChatHeight()]);
  assert.deepEqual(await sizes(), [460, 600]);
  await page.evaluate(() => setUiScale(150));
  const [railAt150, chatAt150] = await sizes();
  assert.ok(railAt150 < 460 && chatAt150 < 600, `${railAt150} ${chatAt150}`);
  assert.ok(await page.evaluate(() => {
    const r = document.getElementById('netChatInput').getBoundingClientRect();
    return r.bottom <= innerHeight && r.right <= innerWidth;
  }), 'the compose row stays inside the window');
  await page.evaluate(() => setUiScale(100));
  assert.deepEqual(await sizes(), [460, 600]);
  assert.deepEqual([await stored(page, 'quorix_nets_w'), await stored(page, 'quorix_chat_h')], ['460', '600']);
});
