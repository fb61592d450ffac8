// The look in Chromium: palettes of both themes, layering, scaling, the stacked
// layout, and the looks by which the page shows state.
'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { painted } = require('./support/comms_session');
const { netsWorld, openNets, reopenNets, CHANNELS } = require('./support/nets_session');
const { pageClock } = require('./support/clock');
const { ROOT } = require('./support/paths');
const { useBrowserAndServer } = require('./support/suite');

let h;
let server;
useBrowserAndServer((browser, fake) => {
  h = browser;
  server = fake;
});

// Tabs for the file, loaded again per test instead of a new context each, and
// parked on an empty page after each test: a plain one (no shell; the browser's
// default 800 x 600 window unless a test asks otherwise) and one signed in
// against the fake server.
let plainTab = null;
async function plain(opts = {}) {
  const next = { local: opts.local, viewport: opts.viewport || { width: 800, height: 600 }, signInCard: opts.signInCard };
  if (plainTab) return plainTab.reopen(next);
  plainTab = await h.open({ shell: false, ...next });
  return plainTab;
}
let netsTab = null;
async function signedIn(opts = {}) {
  if (netsTab) return reopenNets(netsTab, opts);
  netsTab = await openNets(h, server, opts);
  return netsTab;
}
// Signed in with a microphone, ALPHA NET joined and shown in the roster.
async function onAlpha() {
  netsWorld(server);
  const page = await signedIn();
  await page.evaluate(async () => {
    await requestMic();
    selectChannel('alpha');
  });
  await page.waitForFunction(() => rooms.has('alpha') && !findNet('alpha').pending);
  return page;
}
afterEach(async () => {
  await plainTab?.park();
  await netsTab?.park();
});

const rootVars = (page, names) => page.evaluate((list) => {
  const cs = getComputedStyle(document.documentElement);
  return Object.fromEntries(list.map((n) => [n, cs.getPropertyValue(n).trim().toLowerCase()]));
}, names);

test('both palettes carry their values, and light changes everything but the fixed signals', async () => {
  // A sample across every family: property, dark, light.
  const rows = [
    ['--void', '#0a1019', '#eef2f7'], ['--panel-3', '#0b121c', '#ffffff'], ['--cyan', '#8ec5ff', '#1f5fa8'],
    ['--amber', '#e0a030', '#8a5a00'], ['--green', '#6fbf73', '#296e2d'], ['--red', '#ee6262', '#b3261e'],
    ['--text', '#d6e1eb', '#0f1b2b'], ['--sunk', 'rgba(6,11,18,0.55)', '#ffffff'],
    ['--cyan-30', 'rgba(142,197,255,0.3)', 'rgba(31,95,168,0.25)'], ['--cyan-16', 'rgba(142,197,255,0.16)', 'rgba(31,95,168,0.16)'],
    ['--amber-45', 'rgba(224,160,48,0.45)', 'rgba(138,90,0,0.45)'], ['--green-00', 'rgba(111,191,115,0)', 'rgba(41,110,45,0)'],
    ['--red-55', 'rgba(238,98,98,0.55)', 'rgba(179,38,30,0.55)'], ['--shadow-40', 'rgba(0,0,0,0.4)', 'rgba(15,27,43,0.12)'],
    ['--gold-edge', '#f0cf72', '#c99b33'], ['--gold-text', '#d8b04a', '#7a5c10'],
    ['--signin-card-top', 'rgba(14,26,46,0.92)', 'rgba(250,251,253,0.95)'],
  ];
  const fixed = [
    ['--mark-routine-bg', '#1b4a30'], ['--mark-restricted-ink', '#f3cc78'], ['--mark-high-bg', '#5e1c1c'],
    ['--signin-strip-ink', 'rgba(216,176,74,0.75)'], ['--signin-vignette', 'rgba(0,0,0,0.6)'],
    ['--backdrop-75', 'rgba(3,7,12,0.75)'], ['--shadow-60', 'rgba(0,0,0,0.6)'], ['--ink', '#03070c'],
    ['--gold-hi', '#ecc864'], ['--gold-lo', '#c99b33'], ['--gold-ink', '#1a1204'], ['--olive', '#5f7a3d'],
  ];
  const names = [...rows.map((r) => r[0]), ...fixed.map((r) => r[0])];
  // Every colour property that the light theme redeclares does change.
  const css = fs.readFileSync(path.join(ROOT, 'pages/comms/styles/00-palette.css'), 'utf8');
  const lightBlock = css.slice(css.indexOf(':root[data-theme="light"]'));
  const redeclared = [...lightBlock.matchAll(/(--[\w-]+):/g)].map((m) => m[1])
    .filter((n) => !['--gold-glow'].includes(n)); // the halo's light value is its dark hue brighter
  // Both themes in the file's tab, one after the other.
  const dark = await plain();
  const d = await rootVars(dark, names);
  const d2 = await rootVars(dark, redeclared);
  const light = await plain({ local: { quorix_theme: 'light' } });
  const l = await rootVars(light, names);
  const l2 = await rootVars(light, redeclared);
  for (const [name, dv, lv] of rows) {
    assert.equal(d[name].replace(/\s/g, ''), dv, `dark ${name}`);
    assert.equal(l[name].replace(/\s/g, ''), lv, `light ${name}`);
  }
  for (const [name, v] of fixed) {
    assert.equal(d[name].replace(/\s/g, ''), v, `dark ${name}`);
    assert.equal(l[name].replace(/\s/g, ''), v, `light ${name}`);
  }
  for (const n of redeclared) assert.notEqual(d2[n], l2[n], n);
});

test('no colour literal stands outside the palette', () => {
  const dir = path.join(ROOT, 'pages/comms/styles');
  for (const name of fs.readdirSync(dir).filter((n) => n !== '00-palette.css')) {
    const css = fs.readFileSync(path.join(dir, name), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    assert.doesNotMatch(css, /#[0-9a-f]{3,8}\b|rgba?\(|hsla?\(/i, name);
  }
});

test('at 100 % and dark the root is unzoomed and carries no theme', async () => {
  const page = await plain();
  const state = await page.evaluate(() => ({
    zoom: document.documentElement.style.zoom,
    uiZoom: getComputedStyle(document.documentElement).getPropertyValue('--ui-zoom').trim(),
    theme: document.documentElement.hasAttribute('data-theme'),
    errors: [],
  }));
  assert.deepEqual(state, { zoom: '100%', uiZoom: '1', theme: false, errors: [] });
  assert.deepEqual(page.pageErrors, []);
});

test('under the shell, after picking LIGHT and reloading, the first frame is already light', async () => {
  const page = await h.open({ prefs: { quorix_theme: 'dark', quorix_ui_scale: '100' } });
  await page.evaluate(() => { setTheme('light'); setUiScale(125); });
  // Record the root as the body is first inserted, before any page script runs.
  await page.evaluateOnNewDocument(() => {
    new MutationObserver((_, obs) => {
      if (!document.body) return;
      window.__atBody = {
        theme: document.documentElement.getAttribute('data-theme'),
        zoom: document.documentElement.style.zoom,
      };
      obs.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload({ waitUntil: 'load' });
  assert.deepEqual(await page.evaluate(() => window.__atBody), { theme: 'light', zoom: '125%' });
  await page.closeAll();
});

test('the layering ladder: modal over child dialog over dialog; toasts over the update notice; viewers on top', async () => {
  const page = await plain({ signInCard: false, viewport: { width: 1280, height: 800 } });
  const topAtCentre = () => page.evaluate(() => {
    const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return el && (el.closest('.overlay, .toasts, .update-bar, .auth-screen') || {}).id;
  });
  await page.evaluate(() => { document.getElementById('accountsOverlay').hidden = false; });
  assert.equal(await topAtCentre(), 'accountsOverlay');
  await page.evaluate(() => { document.getElementById('profileOverlay').hidden = false; });
  assert.equal(await topAtCentre(), 'profileOverlay');
  await page.evaluate(() => { customConfirm('Remove?', 'sure'); });
  assert.equal(await topAtCentre(), 'modalOverlay');
  await page.evaluate(() => { document.getElementById('imgViewer').hidden = false; });
  assert.equal(await topAtCentre(), 'imgViewer');

  const z = await page.evaluate(() => Object.fromEntries(
    ['updateBar', 'accountsOverlay', 'whatsNewOverlay', 'toasts', 'authScreen', 'modalOverlay', 'vidViewer']
      .map((id) => [id, Number(getComputedStyle(document.getElementById(id)).zIndex)])));
  assert.deepEqual(z, { updateBar: 90, accountsOverlay: 100, whatsNewOverlay: 150, toasts: 200, authScreen: 200, modalOverlay: 300, vidViewer: 320 });
});

test('a dialog taller than the window scrolls to its title and to its buttons', async () => {
  const page = await plain({ viewport: { width: 1000, height: 400 } });
  const reach = await page.evaluate(() => {
    const overlay = document.getElementById('modalOverlay');
    showModal({ title: 'TALL', body: 'line\n'.repeat(80) });
    const title = document.getElementById('modalTitle');
    const ok = document.getElementById('modalOk');
    overlay.scrollTop = 0;
    const titleTop = title.getBoundingClientRect().top;
    overlay.scrollTop = overlay.scrollHeight;
    const okBottom = ok.getBoundingClientRect().bottom;
    return { titleTop, okBottom, height: innerHeight };
  });
  assert.ok(reach.titleTop >= 0, `title reachable at ${reach.titleTop}`);
  assert.ok(reach.okBottom <= reach.height, `buttons reachable at ${reach.okBottom}`);
});

test('at 150 % dialogs, sign-in and toasts scale with the frame and the chat input stays in the window', async () => {
  const page = await plain({ local: { quorix_ui_scale: '150' }, viewport: { width: 1280, height: 720 } });
  const m = await page.evaluate(() => {
    showToast('T', 'B');
    document.getElementById('authScreen').hidden = false;
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const input = rect('#netChatInput');
    const card = rect('.auth-card');
    document.getElementById('authScreen').hidden = true;
    showModal({ title: 'X' });
    return {
      dialog: rect('#modalOverlay .dialog').width, card: card.width, toast: rect('#toasts .toast').width,
      inputBottom: input.bottom, inputRight: input.right, w: innerWidth, h: innerHeight,
    };
  });
  assert.equal(Math.round(m.dialog), 480);
  assert.equal(Math.round(m.card), 570);
  assert.equal(Math.round(m.toast), 510);
  assert.ok(m.inputBottom <= m.h && m.inputRight <= m.w, JSON.stringify(m));
});

test('at 960 px the voice view keeps three columns; at 900 px it stacks with the transmit panel before the roster', async () => {
  const page = await plain({ viewport: { width: 960, height: 700 } });
  const layout = () => page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    return { rail: r('#channels'), main: r('#voiceView > .main'), tx: r('.tx-panel') };
  });
  let l = await layout();
  assert.ok(l.rail.right <= l.main.left && l.main.right <= l.tx.left, 'three columns side by side');
  assert.equal(Math.round(l.tx.width), 300);
  await page.setViewport({ width: 900, height: 700 });
  l = await layout();
  assert.ok(l.rail.bottom <= l.tx.top && l.tx.bottom <= l.main.top, 'rail, transmit panel, main column');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.nets-resizer')).display), 'none');
});

test('reduced motion cuts animations and transitions to one 0.01 ms run', async () => {
  const page = await h.open({ shell: false, reducedMotion: true });
  const s = await page.evaluate(() => {
    showToast('T', 'B');
    const cs = getComputedStyle(document.querySelector('#toasts .toast'));
    const bar = getComputedStyle(document.getElementById('classifyBar'));
    return { toast: cs.animationName, transition: getComputedStyle(document.querySelector('button')).transitionDuration, bar: bar.animationDuration };
  });
  assert.equal(s.toast, 'none');
  assert.match(s.transition, /^1e-05s|0\.00001s$/);
  await page.closeAll();
});

// The state looks are checked on pages whose scripts put the classes there
// themselves. Each case reads an element's computed style (or its ::before) and
// compares it with the same declarations resolved on a probe, so the table speaks
// the palette's names instead of resolved colours. Colour transitions are run to
// their end first: the look of a state is where they land. A pulsing state steps
// on the beat: its look is read at phase 0, its `beat` declarations at phase 2
// (set on every element in a pulsing state, as a step sets it), and the beat must
// be running.
const row = (id) => `#channels .channel[data-id="${id}"]`;

async function lookMismatches(page, cases) {
  return page.evaluate((list) => {
    for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
    const probe = document.createElement('div');
    probe.style.borderStyle = 'solid';
    document.body.append(probe);
    const out = [];
    const phase = beatRunning() ? String(beatPhase) : undefined;
    const step = (p) => {
      for (const t of document.querySelectorAll(BEAT_SELECTOR)) {
        if (p === undefined) delete t.dataset.beat;
        else t.dataset.beat = p;
      }
    };
    const compare = (label, el, pseudo, want) => {
      Object.assign(probe.style, want);
      const cs = getComputedStyle(el, pseudo);
      const ps = getComputedStyle(probe);
      for (const k of Object.keys(want)) {
        if (cs[k] !== ps[k]) out.push(`${label}: ${k} is ${cs[k]}, want ${ps[k]}`);
      }
      for (const k of Object.keys(want)) probe.style[k] = '';
    };
    for (const [label, sel, pseudo, { beat, ...want }] of list) {
      const el = document.querySelector(sel);
      if (!el) {
        out.push(`${label}: no ${sel}`);
        continue;
      }
      if (!beat) {
        compare(label, el, pseudo, want);
        continue;
      }
      if (phase === undefined) out.push(`${label}: the beat is not running`);
      step('0');
      compare(label, el, pseudo, want);
      step('2');
      compare(`${label} at phase 2`, el, pseudo, beat);
      step(phase);
    }
    probe.remove();
    return out;
  }, cases);
}

// [label, setup (in the page, or in node with the page), cases, teardown]
async function checkStages(page, stages) {
  const misses = [];
  for (const [stage, setup, cases, teardown] of stages) {
    if (setup) await (setup.length ? setup(page) : page.evaluate(setup));
    await painted(page);
    misses.push(...(await lookMismatches(page, cases)).map((m) => `${stage} / ${m}`));
    if (teardown) await (teardown.length ? teardown(page) : page.evaluate(teardown));
  }
  return misses;
}

// A pulse: no animation of its own, `far` at the far end of the beat.
const pulse = (far, extra = {}) => ({ animationName: 'none', beat: far, ...extra });
const fade = (opacity) => pulse({ opacity });
const still = { animationName: 'none' };
// bravo-1 gets a designator so the sub-net designator size shows.
const lookChannels = () => CHANNELS().map((n) => (n.id === 'bravo-1' ? { ...n, designator: 'B7-1' } : n));

test('the net rail, tags, roster, dial and transmit buttons show each state as the look table draws it', async () => {
  netsWorld(server, { channels: lookChannels() });
  const page = await signedIn();
  await page.evaluate(async () => {
    // Presence and cam sections stand in here: CHARLIE is on ops (not monitored)
    // and live on cam on alpha.
    window.presenceFor = (id) => (id === 'ops' ? ['CHARLIE'] : undefined);
    window.camTagWho = (id) => (id === 'alpha' ? ['CHARLIE'] : []);
    await requestMic();
    selectChannel('alpha');
  });
  await page.waitForFunction(() => rooms.has('alpha') && !findNet('alpha').pending);
  assert.equal(await page.evaluate(() => toggleTxAll('bravo')), true);
  await page.evaluate(() => renderChannels());

  const misses = await checkStages(page, [
    ['rows and toggles', null, [
      ['selected row', row('alpha'), null, { borderLeftWidth: '3px', borderLeftColor: 'var(--cyan)', backgroundImage: 'linear-gradient(90deg, var(--cyan-15), var(--cyan-04))' }],
      ['selected name', `${row('alpha')} .ch-name`, null, { color: 'var(--cyan)', fontFamily: 'var(--font-cond)', fontSize: '12.5px', fontWeight: '600', letterSpacing: '0.375px' }],
      ['COMMAND row', row('command'), null, { borderLeftWidth: '3px', borderLeftColor: 'var(--amber)' }],
      ['COMMAND name', `${row('command')} .ch-name`, null, { color: 'var(--amber)' }],
      ['sub-net row', row('bravo-1'), null, { borderLeftWidth: '2px', borderLeftColor: 'var(--cyan-dim)', backgroundColor: 'var(--head-bg)' }],
      ['sub-net name', `${row('bravo-1')} .ch-name`, null, { color: 'var(--text-hi)', fontSize: '11.5px', fontWeight: '600' }],
      ['designator', `${row('bravo')} .ch-desig`, null, { fontFamily: 'var(--mono)', fontSize: '10.5px', fontWeight: '500' }],
      ['sub-net designator', `${row('bravo-1')} .ch-desig`, null, { fontSize: '10px' }],
      ['LISTEN on', `${row('alpha')} .ch-listen`, null, { color: 'var(--cyan)', borderTopColor: 'var(--acc-line)', backgroundColor: 'var(--cyan-12)', fontSize: '10.5px', fontWeight: '600', letterSpacing: '0.84px', ...still }],
      ['LISTEN on lamp', `${row('alpha')} .ch-listen`, '::before', { backgroundColor: 'var(--cyan)', boxShadow: '0 0 6px var(--cyan-50)' }],
      ['LISTEN off lamp', `${row('ops')} .ch-listen`, '::before', { backgroundColor: 'var(--line-2)', boxShadow: 'none' }],
      ['TX on', `${row('bravo')} .ch-tx`, null, { color: 'var(--green)', borderTopColor: 'var(--green)', backgroundColor: 'var(--green-12)', ...still }],
      ['TX on lamp', `${row('bravo')} .ch-tx`, '::before', { backgroundColor: 'var(--green)' }],
      ['LISTEN ALL on', `${row('bravo')} .ch-group .ch-btn:first-of-type`, null, { color: 'var(--cyan)', backgroundColor: 'var(--cyan-12)' }],
      ['TX ALL on', `${row('bravo')} .ch-group .ch-btn:last-child`, null, { color: 'var(--green)', backgroundColor: 'var(--green-12)' }],
      ['TX tag, solid and still', `${row('bravo')} .tag.tx`, null, { color: 'var(--void)', backgroundColor: 'var(--cyan)', fontSize: '10px', fontWeight: '600', letterSpacing: '1px', ...still }],
      ['CAM tag', `${row('alpha')} .tag.cam`, null, { color: 'var(--void)', backgroundColor: 'var(--amber)', cursor: 'pointer', ...fade('0.55') }],
      ['occupancy: here', `${row('alpha')} .tag.here`, null, { color: 'var(--green)' }],
      ['occupancy: busy', `${row('ops')} .tag.busy`, null, { color: 'var(--cyan)' }],
      ['occupancy: empty', `${row('command')} .tag.empty`, null, { color: 'var(--text-faint)' }],
      ['override at rest', '#overrideBtn', null, { color: 'var(--amber)', borderTopColor: 'var(--amber-dim)', ...still }],
    ]],
    ['CAM LIVE shown in the header', () => { document.getElementById('camLiveBtn').hidden = false; }, [
      ['CAM LIVE', '#camLiveBtn', null, { color: 'var(--amber)', borderTopColor: 'var(--amber)', ...fade('0.55') }],
    ], () => { document.getElementById('camLiveBtn').hidden = true; }],
    ['a hotkey holds bravo', () => window.QUORIX_APP.holdNets(['bravo']), [
      ['HOLD tag', `${row('bravo')} .tag.hold`, null, { color: 'var(--void)', backgroundColor: 'var(--green)', ...fade('0.55') }],
    ], () => window.QUORIX_APP.releaseAll()],
    ['override engaged', () => {
      overrideActive = true;
      renderChannels();
      document.getElementById('overrideBtn').classList.add('engaged');
    }, [
      ['OVR tag', `${row('alpha')} .tag.ovr`, null, { color: 'var(--void)', backgroundColor: 'var(--amber)', ...fade('0.55') }],
      ['COMMAND OVERRIDE', '#overrideBtn', null, { color: 'var(--red)', borderTopColor: 'var(--red)', backgroundColor: 'var(--red-panel)', ...pulse({ boxShadow: '0 0 16px var(--red-55)' }) }],
    ], () => {
      overrideActive = false;
      renderChannels();
      document.getElementById('overrideBtn').classList.remove('engaged');
    }],
    ['CHARLIE speaks on alpha', () => {
      __fakeLivekit.addParticipant('alpha', 'CHARLIE');
      __fakeLivekit.setActiveSpeakers('alpha', ['CHARLIE']);
    }, [
      ['card', '#roster .peer-card:not(.self)', null, { borderTopColor: 'var(--green-45)', backgroundImage: 'linear-gradient(160deg, var(--green-15), var(--green-08))' }],
      ['role line', '#roster .peer-card:not(.self) .peer-role', null, { color: 'var(--green)' }],
      ['level bar', '#roster .peer-card:not(.self) .lvl i:first-child', null, { backgroundColor: 'var(--green)', transform: 'scaleY(0.3)', ...pulse({ transform: 'scaleY(1)' }) }],
      // No layer per card: thousands of cards would each hold one at rest.
      ['level bars', '#roster .peer-card:not(.self) .lvl', null, { willChange: 'auto' }],
    ], () => __fakeLivekit.setActiveSpeakers('alpha', [])],
    ['the dial held down with the mouse', async (p) => {
      const box = await (await p.$('#pttBtn')).boundingBox();
      await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await p.mouse.down();
      await p.waitForFunction(() => isTransmitting);
    }, [
      ['dial', '#pttBtn', null, { borderTopColor: 'var(--green)', boxShadow: '0 0 40px var(--green-40), inset 0 0 24px var(--green-15)' }],
      ['label', '#pttLabel', null, { color: 'var(--green)' }],
      ['outer ring', '#pttWrap .ptt-ring.r1', null, pulse({ transform: 'scale(1.19)', opacity: '0.125' }, { transform: 'none', opacity: '0.5', borderTopColor: 'var(--green-50)', willChange: 'transform, opacity' })],
      ['middle ring, a phase behind', '#pttWrap .ptt-ring.r2', null, pulse({ transform: 'scale(1.11)' }, { transform: 'scale(1.23)' })],
      ['inner ring, two phases behind', '#pttWrap .ptt-ring.r3', null, pulse({ transform: 'none' }, { transform: 'scale(1.19)' })],
    ], async (p) => {
      await p.mouse.up();
      await p.mouse.move(0, 0);
      await p.waitForFunction(() => !isTransmitting);
    }],
    ['open mic engaged', () => setOpenMic(true), [
      ['OPEN MIC', '#openMicBtn', null, { color: 'var(--green)', borderTopColor: 'var(--green)', backgroundColor: 'var(--green-12)', ...pulse({ boxShadow: '0 0 14px var(--green-45)' }) }],
    ], () => setOpenMic(false)],
    ['a join in flight on ops', () => {
      __fakeLivekit.setConnectDelay(60000);
      toggleListen('ops');
    }, [
      ['LISTEN working', `${row('ops')} .ch-listen`, null, fade('0.5')],
      ['TX working', `${row('ops')} .ch-tx`, null, fade('0.5')],
    ]],
  ]);
  assert.deepEqual(misses, []);

  // A sub-net's text starts 24 px in; a primary's 10 px, whatever its mark.
  const indents = await page.evaluate(() => ['alpha', 'command', 'bravo-1', 'ops'].map((id) => {
    const r = document.querySelector(`#channels .channel[data-id="${id}"]`);
    return Math.round(r.querySelector('.ch-line').getBoundingClientRect().left - r.getBoundingClientRect().left);
  }));
  assert.deepEqual(indents, [10, 10, 24, 24]);
});

test('a member sees COMMAND nets locked; without a microphone the dial stays readable and a refused press shakes red', async () => {
  netsWorld(server);
  const page = await signedIn({ token: 'tok-b' });
  const misses = await checkStages(page, [
    ['member, no microphone', null, [
      ['locked LISTEN', `${row('command')} .ch-listen`, null, { opacity: '0.45', cursor: 'not-allowed' }],
      ['locked TX', `${row('ops')} .ch-tx`, null, { opacity: '0.45', cursor: 'not-allowed' }],
      ['dial', '#pttBtn', null, { borderTopColor: 'var(--line)', boxShadow: 'inset 0 0 22px var(--shadow-40)', opacity: '1', cursor: 'pointer', pointerEvents: 'auto' }],
      ['label at full strength', '#pttLabel', null, { color: 'var(--text)', opacity: '1' }],
      ['inner ring faded', '#pttBtn .ptt-ring', null, { opacity: '0.2' }],
      ['outer rings faded', '#pttWrap > .ptt-ring.r1', null, { opacity: '0.2' }],
      ['rings still', '#pttWrap .ptt-ring.r1', null, still],
    ]],
    ['a refused press', () => {
      pressPtt();
      clearTimeout(refusePttPress.timer); // hold the state still while it is read
    }, [
      ['shake', '#pttWrap', null, { animationName: 'ptt-refuse', animationDuration: '0.4s', animationIterationCount: '1' }],
      ['red border', '#pttBtn', null, { borderTopColor: 'var(--red)' }],
    ]],
  ]);
  assert.deepEqual(misses, []);
});

// Everything that runs in the document once the page has had a frame and the
// short transitions under way (300 ms at most) have ended, on their own events
// however slow the machine: animations, and the elements that step on the beat.
// A longer transition, or an endless animation, is still running and is listed.
const running = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())).then(() => Promise.all(
  document.getAnimations().filter((a) => a.effect && a.effect.getComputedTiming().endTime <= 300).map((a) => a.finished.catch(() => {})),
)).then(() => {
  const entry = (name, t, pseudo) => ({
    name,
    what: t ? `${t.tagName.toLowerCase()}${t.id ? '#' + t.id : ''}.${Array.from(t.classList).join('.')}${pseudo || ''}` : '?',
    inState: !!(t && t.closest('.transmitting, .working, .live, .engaged, .refused, .tag.hold, .tag.ovr, .tag.cam')),
  });
  const animations = document.getAnimations().map((a) => entry(a.animationName || a.transitionProperty, a.effect && a.effect.target, a.effect && a.effect.pseudoElement));
  const stepping = Array.from(document.querySelectorAll('[data-beat]'), (t) => entry('beat', t));
  return [...animations, ...stepping];
}));

test('nothing animates at rest, and each state stops animating when it ends', async () => {
  netsWorld(server);
  const page = await signedIn();
  assert.deepEqual(await running(page), [], 'nets drawn, no microphone');
  await page.evaluate(async () => {
    await requestMic();
    selectChannel('alpha');
  });
  await page.waitForFunction(() => rooms.has('alpha') && !findNet('alpha').pending);
  await page.evaluate(async () => {
    await toggleTx('bravo');
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
  });
  assert.deepEqual(await running(page), [], 'listening, armed, a peer linked: at rest');

  // [state, start it, end it]
  const states = [
    ['a peer speaking', () => __fakeLivekit.setActiveSpeakers('alpha', ['CHARLIE']), () => __fakeLivekit.setActiveSpeakers('alpha', [])],
    ['the dial held', () => pressPtt(), () => stopTx()],
    ['a hotkey hold', () => window.QUORIX_APP.holdNets(['bravo']), () => window.QUORIX_APP.releaseAll()],
    ['open mic', () => setOpenMic(true), () => setOpenMic(false)],
    ['a join in flight', () => { __fakeLivekit.holdConnects(); toggleListen('ops'); },
      () => {
        __fakeLivekit.releaseConnects();
        return new Promise((r) => { const t = setInterval(() => { if (!findNet('ops').pending) { clearInterval(t); r(); } }, 50); });
      }],
  ];
  for (const [label, start, end] of states) {
    await page.evaluate(start);
    const during = await running(page);
    assert.ok(during.length > 0, `${label} animates`);
    assert.deepEqual(during.filter((a) => !a.inState), [], `${label}: only elements in the state animate`);
    await page.evaluate(end);
    assert.deepEqual(await running(page), [], `after ${label}`);
  }
});

test('while an operator talks the looks step a few times a second and no animation runs every refresh', async () => {
  const page = await onAlpha();
  const seen = await page.evaluate(async () => {
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.addParticipant('alpha', 'DELTA');
    // Speaker events four times a second, as a media server sends them, the
    // second voice coming and going.
    let n = 0;
    const speak = () => {
      n += 1;
      __fakeLivekit.setActiveSpeakers('alpha', n % 4 < 2 ? ['CHARLIE'] : ['CHARLIE', 'DELTA']);
    };
    speak();
    const talk = setInterval(speak, 250);
    await new Promise((r) => setTimeout(r, 500));
    // Frames that show a change: changes made before the next frame share it;
    // an attribute written with the value it had changes nothing.
    let changes = 0;
    let framePending = false;
    const watch = new MutationObserver((records) => {
      if (records.every((r) => r.type === 'attributes' && r.oldValue === r.target.getAttribute(r.attributeName))) return;
      if (framePending) return;
      framePending = true;
      changes += 1;
      requestAnimationFrame(() => { framePending = false; });
    });
    watch.observe(document.documentElement, { subtree: true, attributes: true, attributeOldValue: true, childList: true, characterData: true });
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, 3000));
    watch.disconnect();
    const out = {
      perSecond: changes / ((performance.now() - t0) / 1000),
      animations: document.getAnimations().map((a) => a.animationName || a.transitionProperty),
      talking: document.querySelectorAll('#roster .peer-card.transmitting').length,
      stepping: beatRunning() && !!document.querySelector('#roster .peer-card.transmitting .lvl[data-beat]'),
    };
    clearInterval(talk);
    return out;
  });
  assert.ok(seen.talking > 0, 'the talking look shows');
  assert.deepEqual(seen.animations, []);
  assert.ok(seen.stepping, 'the talking look steps on the beat');
  // The beat (4), the speakers (4) and the clock (1) at most, not one per refresh.
  assert.ok(seen.perSecond <= 10, `${seen.perSecond.toFixed(1)} changes a second`);
});

test('while the beat runs the clock moves only with a beat step, never in a frame of its own', async () => {
  const page = await onAlpha();
  const seen = await page.evaluate(async () => {
    __fakeLivekit.addParticipant('alpha', 'CHARLIE');
    __fakeLivekit.setActiveSpeakers('alpha', ['CHARLIE']);
    await new Promise((r) => setTimeout(r, 300));
    // Changes made in one task reach the observer together: a clock change
    // without a beat step beside it is a frame the clock asked for alone.
    const clock = document.getElementById('clock');
    const root = document.documentElement;
    let alone = 0;
    let withBeat = 0;
    const watch = new MutationObserver((records) => {
      const clockMoved = records.some((r) => r.target === clock || r.target.parentNode === clock);
      const stepped = records.some((r) => r.attributeName === 'data-beat');
      if (clockMoved && stepped) withBeat += 1;
      else if (clockMoved) alone += 1;
    });
    watch.observe(root, { subtree: true, attributes: true, childList: true, characterData: true });
    await new Promise((r) => setTimeout(r, 3500));
    watch.disconnect();
    const stepping = beatRunning();
    __fakeLivekit.setActiveSpeakers('alpha', []);
    return { alone, withBeat, stepping };
  });
  assert.ok(seen.stepping, 'the talking look steps on the beat');
  assert.equal(seen.alone, 0, 'the clock changed in a frame of its own');
  assert.ok(seen.withBeat >= 2, `the clock kept time on the beat (${seen.withBeat} changes in 3.5 s)`);
});

// Six speaker changes on ALPHA NET under a trace: the layout roots they cause
// in the page's own frame, those that are not a role line, and what the page
// asked the network for meanwhile (the first suspect of a stray layout).
async function traceSpeakerChanges(page, attempt) {
  const file = path.join(require('node:os').tmpdir(), `quorix-look-trace-${process.pid}-${attempt}.json`);
  await page.tracing.start({ path: file, categories: ['devtools.timeline'] });
  await page.evaluate(async () => {
    for (let i = 0; i < 6; i += 1) {
      __fakeLivekit.setActiveSpeakers('alpha', i % 2 ? ['BRAVO', 'CHARLIE'] : ['DELTA']);
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    }
  });
  await page.tracing.stop();
  const events = JSON.parse(fs.readFileSync(file, 'utf8')).traceEvents;
  fs.rmSync(file, { force: true });
  // The trace is the browser's: other tabs of the run lay out in it too.
  const frame = page.mainFrame()._id;
  const roots = events.filter((e) => e.name === 'Layout' && e.args.endData && e.args.beginData.frame === frame)
    .flatMap((e) => (e.args.endData.layoutRoots || []).map((r) => r.nodeName));
  const asked = events.filter((e) => e.name === 'ResourceSendRequest' && e.args.data.frame === frame).map((e) => e.args.data.url);
  return { roots, stray: roots.filter((n) => !/class='peer-role'/.test(n)), asked };
}

// Without a GPU a layout that reaches the voice view's grid lays out every
// column again, and each scrolling column repaints and rasters whole: tens of
// milliseconds a change on a busy net.
test('speakers coming and going lay out nothing but the role lines they relabel', async () => {
  // A tab of its own whose header clock and polls run only on the test's clock,
  // so on a loaded machine no poll's answer lands in the trace and lays out what
  // it shows.
  netsWorld(server);
  const page = await openNets(h, server, { init: pageClock('intervals of a second or more') });
  try {
    await page.evaluate(async () => {
      await requestMic();
      selectChannel('alpha');
    });
    await page.waitForFunction(() => rooms.has('alpha') && !findNet('alpha').pending);
    await page.evaluate(async () => {
      for (const id of ['BRAVO', 'CHARLIE', 'DELTA']) __fakeLivekit.addParticipant('alpha', id);
      await document.fonts.ready;
    });
    // What sign-in and the join still have under way (a late answer and its paint) lands before the trace.
    await page.waitForNetworkIdle({ idleTime: 250 });
    await painted(page);
    // A layout the speaker changes cause comes back every time; one a loaded
    // machine slips in (a timer of the page's or the engine's own) does not.
    // So a trace with a stray root is taken again, at most three times, and
    // the test fails only when every one lays out more than the role lines.
    let last = null;
    for (let attempt = 0; attempt < 3; attempt += 1) {
      last = await traceSpeakerChanges(page, attempt);
      if (last.roots.length >= 6 && last.stray.length === 0) break;
      await page.waitForNetworkIdle({ idleTime: 250 });
      await painted(page);
    }
    assert.ok(last.roots.length >= 6, `${last.roots.length} layout roots seen`);
    assert.deepEqual(last.stray, [], `requests during the trace: ${last.asked.join(' ') || 'none'}`);
  } finally {
    await page.close();
  }
});
