// The real program under a virtual X server: start-up, windows, the checked
// page transport, the navigation guard, the built-in assets and shutdown.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { BIN, PATIENCE, endAll, rawChannelProbe, rawDeleteChannel, serveLoopback, startQuorix, stopIfBroken, until } from './harness.mjs';

// import.meta.dirname is Node 20.11 and later; Debian 12's own Node is 18.
const HERE = path.dirname(fileURLToPath(import.meta.url));

const APP = 'quorixapp://localhost';
const PAGES_DIR = process.env.QUORIX_PAGES_DIR || path.resolve(HERE, '../../build/pages');

const isSettings = (url) => url === `${APP}/settings.html`;

// Runs a page-interface call in the page and reports {ok} or {error}.
function call(page, fnText) {
  return page.evaluate(async (text) => {
    try {
      return { ok: await (0, eval)(text) };
    } catch (e) {
      return { error: String(e && e.message !== undefined ? e.message : e) };
    }
  }, fnText);
}

function logLines(q) {
  return q.log().split('\n').filter(Boolean);
}

test('first start without a configuration', async (t) => {
  const q = await startQuorix();
  const site = await serveLoopback({
    '/frame': '<p>framed</p>',
    '/top': '<p>elsewhere</p>',
    // A framed page that, once clicked, tries to take the whole window.
    '/player': '<body style="margin:0;height:100vh" onclick="top.location.href = location.origin + \'/top\'"></body>',
  });
  t.after(async () => {
    await endAll(q, site);
  });
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/setup.html`);
  const settings = await q.page(isSettings);
  await q.waitForLog('[boot] tray icon');

  await t.test('the boot lines name the version, the folder, the empty origin, the Hotkeys window and the missing tray', () => {
    const lines = logLines(q);
    assert.equal(lines[0], `[boot] QUORIX 0.1.45 starting, config_dir=${q.configDir}, origin=`);
    // In start-up order; the capture threads log from their own threads, so
    // only the setup step's own lines are ordered here.
    const ordered = [
      '[boot] no Mouse4/Mouse5 bind -- mouse hook not installed (it installs itself when one is saved)',
      `[boot] settings window prebuilt, url=${APP}/settings.html`,
      '[boot] tray icon unavailable: no system tray is running on this desktop',
    ];
    const at = ordered.map((line) => lines.indexOf(line));
    assert.ok(at.every((i) => i > 0), `missing boot lines in:\n${lines.join('\n')}`);
    assert.deepEqual([...at].sort((a, b) => a - b), at);
    // How the windows composite is said once, after the start line (Xvfb has no GPU).
    assert.deepEqual(lines.filter((l) => l.startsWith('[shell] ') && l.includes('composite')).length, 1, lines.join('\n'));
    assert.ok(lines.findIndex((l) => l.includes('windows composite in software')) > 0, lines.join('\n'));
  });

  await t.test('the configuration and web storage folders are owner-only', () => {
    for (const dir of [q.configDir, path.join(q.configDir, 'webview')]) {
      assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);
    }
  });

  await t.test('the main window gets the first-run page with an empty origin and no preferences', async () => {
    assert.deepEqual(await main.evaluate(() => [window.__QUORIX_ORIGIN__, window.__QUORIX_PREFS__, window.__QUORIX_SHELL__]),
      ['', {}, true]);
  });

  await t.test('page interface calls from the main window', async () => {
    const cases = [
      ['app_version through the interface', "window.__QUORIX_KIT__.invoke('app_version')", { ok: '0.1.45' }],
      ['app_version through the bridge', "window.__QUORIX_INVOKE__('app_version')", { ok: '0.1.45' }],
      ['a name in another letter case', "window.__QUORIX_KIT__.invoke('APP_VERSION')", { error: 'Command APP_VERSION not found' }],
      ['the window title', 'window.__QUORIX_KIT__.window.title()', { ok: 'QUORIX // VRDL' }],
      ['the window is shown', 'window.__QUORIX_KIT__.window.isVisible()', { ok: true }],
      ['its inner size', 'window.__QUORIX_KIT__.window.innerSize()', { ok: { width: 1440, height: 920 } }],
      ['the program\'s name, identifier and version', 'Promise.all(["getName", "getIdentifier", "getVersion"].map((f) => window.__QUORIX_KIT__.app[f]()))',
        { ok: ['QUORIX', 'net.quorix.client', '0.1.45'] }],
      ['always on top is not granted', 'window.__QUORIX_KIT__.window.setAlwaysOnTop(true)',
        { error: 'window.setAlwaysOnTop is not allowed in the main window' }],
      ['creating a window is not granted', "window.__QUORIX_KIT__.window.create('extra')",
        { error: 'window.create is not allowed in the main window' }],
      // As a click asks it (the test's calls carry a user gesture), answered at once.
      ['a page opens no window of its own', "window.open('quorixapp://localhost/roster.html')", { ok: null }],
    ];
    for (const [label, expr, want] of cases) assert.deepEqual(await call(main, expr), want, label);
    assert.match(q.log(), /\[shell\] refused window\.setAlwaysOnTop from the main window: not granted to it/);
  });

  await t.test('the Hotkeys window is built hidden with its own title and page', async () => {
    await settings.waitForFunction(() => !document.getElementById('save').disabled);
    assert.equal(await settings.evaluate(() => document.title), 'QUORIX — Hotkeys');
    const cases = [
      ['app_version', "window.__QUORIX_KIT__.invoke('app_version')", { ok: '0.1.45' }],
      ['hidden', 'window.__QUORIX_KIT__.window.isVisible()', { ok: false }],
      ['title', 'window.__QUORIX_KIT__.window.title()', { ok: 'QUORIX — Hotkeys' }],
      ['inner size', 'window.__QUORIX_KIT__.window.innerSize()', { ok: { width: 880, height: 780 } }],
      ['label', 'window.__QUORIX_KIT__.window.label', { ok: 'settings' }],
      ['a new size, read back', '(async (w) => { await w.setSize(900, 800); try { return await w.innerSize(); } finally { await w.setSize(880, 780); } })(window.__QUORIX_KIT__.window)',
        { ok: { width: 900, height: 800 } }],
      ['a place needs x and y', 'window.__QUORIX_KIT__.window.setPosition()', { error: 'window.setPosition needs x and y' }],
      ['a resize edge is a compass direction', "window.__QUORIX_KIT__.window.startResizeDragging('Up')", { error: 'unknown resize direction' }],
    ];
    for (const [label, expr, want] of cases) assert.deepEqual(await call(settings, expr), want, label);
  });

  await t.test('windows share one storage; an event neither page may send reaches no window', async () => {
    await main.evaluate(() => localStorage.setItem('e2e_shared', 'from main'));
    // Another window's renderer sees the write a moment later.
    await settings.waitForFunction(() => localStorage.getItem('e2e_shared') !== null).catch(() => {});
    assert.equal(await settings.evaluate(() => localStorage.getItem('e2e_shared')), 'from main');

    // Both windows listen; the first-run page and the Hotkeys page send nothing
    // to other windows, so the program refuses both and logs each once. The
    // program's own event goes out after them and arrives stamped as its own.
    // A name no event has cannot even be listened to.
    const arm = () => Promise.all(['quorix://state', 'quorix://overlay-visible'].map((name) =>
      window.__QUORIX_KIT__.event.listen(name, (payload, n, from) => (window.__seen = window.__seen || []).push([n, payload, from]))))
      .then(() => true);
    assert.equal(await main.evaluate(arm), true);
    assert.equal(await settings.evaluate(arm), true);
    assert.deepEqual(await call(main, "window.__QUORIX_KIT__.event.listen('quorix://e2e', () => {})"),
      { error: 'quorix://e2e is not an event of the program' });
    assert.deepEqual(await call(settings, "window.__QUORIX_KIT__.event.emit('quorix://state', { n: 1 })"),
      { error: 'quorix://state may not be sent from the settings window' });
    assert.deepEqual(await call(main, "window.__QUORIX_KIT__.event.emitTo('settings', 'quorix://state', { n: 2 })"),
      { error: 'quorix://state may not be sent from the main window' });
    assert.deepEqual(await call(main, "window.__QUORIX_INVOKE__('set_overlay_visible', { visible: false })"), { ok: null });
    for (const page of [main, settings]) {
      await page.waitForFunction(() => (window.__seen || []).length > 0);
      assert.deepEqual(await page.evaluate(() => window.__seen), [['quorix://overlay-visible', false, null]]);
    }
    assert.deepEqual(logLines(q).filter((l) => l.startsWith('[shell] refused event ') || l.startsWith('[shell] refused a listen ')), [
      '[shell] refused a listen to quorix://e2e from the main window (setup.html): no event has that name',
      '[shell] refused event quorix://state from the settings window (settings.html): not its to send',
      '[shell] refused event quorix://state from the main window (setup.html): not its to send',
    ]);
  });

  await t.test('the Hotkeys window reports page errors in its panel and in the log', async () => {
    // An inline script of the page itself, so the browser does not mute its
    // errors; the test's own, so they do not end its waits.
    settings.mayThrow = true;
    await settings.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = "setTimeout(function () { throw new Error('first fault'); });\n" +
        "setTimeout(function () { throw new Error('second fault'); }, 20);\n" +
        "setTimeout(function () { Promise.reject(new Error('third fault')); }, 40);";
      document.body.appendChild(s);
    });
    await q.waitForLog('[page] UNHANDLED REJECTION: third fault');
    const pageLines = logLines(q).filter((l) => l.startsWith('[page] '));
    assert.equal(pageLines.length, 3, pageLines.join('\n'));
    assert.match(pageLines[0], /^\[page\] ERROR: Uncaught Error: first fault @ .+:(\d+|\?)$/);
    assert.match(pageLines[1], /^\[page\] ERROR: Uncaught Error: second fault @ /);
    const panel = await settings.evaluate(() => document.getElementById('__quorix_err').textContent.split('\n'));
    assert.deepEqual(panel.map((l) => l.split(' @ ')[0]),
      ['ERROR: Uncaught Error: first fault', 'ERROR: Uncaught Error: second fault', 'UNHANDLED REJECTION: third fault', '']);
    // The panel leaves SAVE and CLOSE free, and hides on its ✕ until the next error.
    await main.evaluate(() => window.__QUORIX_KIT__.invoke('open_settings'));
    await settings.waitForFunction(() => window.innerHeight > 0 && document.getElementById('save').getBoundingClientRect().bottom > 0);
    const layout = () => settings.evaluate(() => {
      const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
      const panelBox = document.getElementById('__quorix_err_box') || document.getElementById('__quorix_err');
      return { panel: panelBox.hidden ? null : box(panelBox), save: box(document.getElementById('save')), close: box(document.getElementById('close')) };
    });
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const shown = await layout();
    assert.ok(!overlaps(shown.panel, shown.save) && !overlaps(shown.panel, shown.close), JSON.stringify(shown));
    await settings.click('#__quorix_err_hide');
    assert.equal((await layout()).panel, null);
    await settings.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = "setTimeout(function () { throw new Error('fourth fault'); });";
      document.body.appendChild(s);
    });
    await settings.waitForFunction(() => !document.getElementById('__quorix_err_box').hidden);
    assert.match(await settings.evaluate(() => document.getElementById('__quorix_err').textContent), /first fault[^]*fourth fault/);
  });

  await t.test('the guard keeps the comms window and its frames off other hosts', async () => {
    await main.evaluate(() => { location.href = 'https://refused.example/'; });
    await q.waitForLog('[nav] refused navigation to refused.example — the comms window stays put');
    await main.evaluate(() => {
      const f = document.createElement('iframe');
      f.src = 'https://sub.www.youtube.com/embed/x';
      document.body.appendChild(f);
    });
    await q.waitForLog('[nav] refused navigation to sub.www.youtube.com — the comms window stays put');
    assert.equal(main.url(), `${APP}/setup.html`);
    assert.equal(await main.evaluate(() => typeof window.__QUORIX_KIT__), 'object');
  });

  await t.test('a framed page of another origin reaches nothing', async () => {
    await main.evaluate((src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.src = src;
      f.onload = resolve;
      document.body.appendChild(f);
    }), `${site.origin}/frame`);
    const frame = main.frames().find((f) => f.url() === `${site.origin}/frame`);
    assert.ok(frame, 'the loopback frame loaded');
    const seen = await frame.evaluate(() => {
      let parentKit;
      try { parentKit = typeof window.parent.__QUORIX_KIT__; } catch (e) { parentKit = e.name; }
      return { kit: typeof window.__QUORIX_KIT__, invoke: typeof window.__QUORIX_INVOKE__, parentKit };
    });
    assert.deepEqual(seen, { kit: 'undefined', invoke: 'undefined', parentKit: 'SecurityError' });
    assert.deepEqual(await frame.evaluate(rawChannelProbe), { transport: false });
  });

  await t.test('the top frame never leaves the program\'s origin, whoever starts it, even for a host frames may load', async () => {
    const refusals = () => logLines(q).filter((l) => l === '[nav] refused navigation to 127.0.0.1 — the comms window stays put').length;
    const before = refusals();
    // The page itself.
    await main.evaluate((url) => { location.href = url; }, `${site.origin}/top`);
    await q.waitForLog('[nav] refused navigation to 127.0.0.1 — the comms window stays put');
    // A framed page of an allowed host, after a click inside it.
    await main.evaluate((src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      f.id = 'player';
      f.src = src;
      f.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;z-index:99999';
      f.onload = resolve;
      document.body.appendChild(f);
    }), `${site.origin}/player`);
    const player = main.frames().find((f) => f.url() === `${site.origin}/player`);
    await player.click('body');
    // The browser itself.
    await main.goto(`${site.origin}/top`).catch(() => null);
    await until(() => refusals() >= before + 3, { on: q });
    assert.equal(refusals(), before + 3, logLines(q).join('\n'));
    assert.equal(main.url(), `${APP}/setup.html`);
    assert.equal(await main.evaluate(() => typeof window.__QUORIX_KIT__), 'object');
    await main.evaluate(() => document.getElementById('player').remove());
  });

  await t.test('a window navigated away from the application keeps its channel shut', async () => {
    await settings.evaluate((url) => { location.href = url; }, `${site.origin}/top`);
    const foreign = await q.page((url) => url === `${site.origin}/top`);
    assert.equal(await foreign.evaluate(() => typeof window.__QUORIX_KIT__), 'undefined');
    const probe = await foreign.evaluate(rawChannelProbe);
    assert.deepEqual(probe.answer, [4242, false, JSON.stringify('invoke refused: only QUORIX pages may call the program')]);
    await q.waitForLog(`[shell] refused invoke from the settings window: the page there (${site.origin}) is not a QUORIX page`);
    assert.ok(await foreign.evaluate(rawDeleteChannel));

    await foreign.goto(`${APP}/settings.html`);
    assert.deepEqual(await call(foreign, "window.__QUORIX_KIT__.invoke('app_version')"), { ok: '0.1.45' });
  });

  // SIGTERM and SIGINT have their runs (the stored-origin start below, and the
  // other end-to-end files); this one ends the way an operator closes it.
  await t.test('closing the comms window ends the program with code 0', async () => {
    // The window may be gone before the call's answer reaches the test.
    main.evaluate(() => window.__QUORIX_KIT__.window.close()).catch(() => {});
    assert.equal(await q.waitForExit(), 0);
    assert.doesNotMatch(q.log(), /\[panic\]/);
  });
});

function walk(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? walk(full, base) : ['/' + path.relative(base, full).split(path.sep).join('/')];
  });
}

test('a stored origin opens the comms page, served from the program', async (t) => {
  const origin = 'http://127.0.0.1:9/';
  const q = await startQuorix({ config: { server_origin: origin, prefs: { quorix_theme: 'dark', quorix_a: '1' } } });
  t.after(() => q.cleanup());
  stopIfBroken(t, q);
  const main = await q.page((url) => url === `${APP}/index.html`);

  await t.test('the start line shows the origin as stored and the page gets it with the preferences', async () => {
    await q.waitForLog(`[boot] QUORIX 0.1.45 starting, config_dir=${q.configDir}, origin=${origin}`);
    assert.deepEqual(await main.evaluate(() => [window.__QUORIX_ORIGIN__, window.__QUORIX_PREFS__, !!document.getElementById('pttBtn')]),
      ['http://127.0.0.1:9', { quorix_a: '1', quorix_theme: 'dark' }, true]);
    assert.deepEqual(await call(main, "window.__QUORIX_INVOKE__('app_version')"), { ok: '0.1.45' });
  });

  await t.test('every file of the page build is served byte for byte with its type', async () => {
    const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.json': 'application/json',
      '.png': 'image/png', '.webp': 'image/webp', '.woff2': 'font/woff2', '.txt': 'text/plain' };
    const files = walk(PAGES_DIR);
    // Every file in one call, each digested in the page: only the digests cross
    // the DevTools connection, not the whole build as text.
    const served = await main.evaluate((paths) => Promise.all(paths.map((p) => new Promise((resolve, reject) => {
      // XMLHttpRequest: Qt WebEngine 6.4 gives custom schemes no fetch().
      const x = new XMLHttpRequest();
      x.open('GET', p);
      x.responseType = 'arraybuffer';
      x.onerror = () => reject(new Error(`${p} failed`));
      x.onload = () => crypto.subtle.digest('SHA-256', x.response).then((d) => resolve({
        type: x.getResponseHeader('content-type'),
        sha256: Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join(''),
      }), reject);
      x.send();
    }))), files);
    files.forEach((rel, i) => {
      const want = createHash('sha256').update(fs.readFileSync(path.join(PAGES_DIR, rel))).digest('hex');
      assert.equal(served[i].sha256, want, rel);
      assert.ok(served[i].type.startsWith(types[path.extname(rel)] ?? 'application/octet-stream'), `${rel}: ${served[i].type}`);
    });
    const missing = await main.evaluate(() => new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', '/no-such-file.html');
      x.onload = () => resolve(x.status);
      x.onerror = () => resolve('refused');
      x.send();
    }));
    assert.equal(missing, 'refused');
  });

  await t.test('SIGINT quits with code 0', async () => {
    if (q.browser) q.browser.disconnect();
    process.kill(q.programPid(), 'SIGINT');
    assert.equal(await q.waitForExit(), 0);
  });
});

test('without a display the start fails with a log line and code 1', async (t) => {
  const cases = [
    ['no display variable at all', {}, 'no display to open windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)'],
    ['a display nobody serves', { DISPLAY: ':987' }, 'cannot open the display :987 (is an X server running there?)'],
  ];
  for (const [label, extra, reason] of cases) {
    await t.test(label, () => {
      const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-e2e-nodisplay-'));
      try {
        const env = { ...process.env, APPDATA: appdata, QTWEBENGINE_DISABLE_SANDBOX: '1', ...extra };
        if (!extra.DISPLAY) delete env.DISPLAY;
        delete env.WAYLAND_DISPLAY;
        delete env.QT_QPA_PLATFORM;
        const run = spawnSync(BIN, { env, timeout: PATIENCE });
        assert.equal(run.status, 1, String(run.stderr));
        const log = fs.readFileSync(path.join(appdata, 'net.quorix.client', 'quorix.log'), 'utf8');
        assert.equal(log, `[boot] QUORIX failed to start: ${reason}\n`);
      } finally {
        fs.rmSync(appdata, { recursive: true, force: true });
      }
    });
  }
});

test('a failing setup step ends the program with a panic line for the main thread', async (t) => {
  // No folder to keep the configuration in: the setup step cannot go on.
  const q = await startQuorix({ env: { APPDATA: '', HOME: '', XDG_CONFIG_HOME: '' } });
  t.after(() => q.cleanup());
  const code = await q.waitForExit();
  assert.notEqual(code, 0);
  assert.match(q.output(), /\[panic\] on thread 'main': .+:\d+:\d+\nFailed to setup app: no config directory available: /);
});
