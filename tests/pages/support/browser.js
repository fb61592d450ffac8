// Chromium for page tests: Debian's /usr/bin/chromium driven by puppeteer-core,
// the built pages served from one local origin (the fake server is another).
//
// How tests use it (one harness per test file; a browser of its own, or one the
// whole run shares, see sharedBrowser below):
//   const { startHarness } = require('./support/browser');
//   let h;
//   before(async () => { h = await startHarness(); });
//   after(() => h.close());
//   test('...', async () => {
//     const page = await h.open({ prefs: {...}, local: {...}, viewport: {width, height} });
//     ...
//   });
// open() gives each page a fresh browser context (its own storage), seeds local
// and session storage on the page origin before the page loads, installs the shell
// recorder (unless shell: false) and the fake LiveKit (unless livekit: 'real'),
// then loads `path` (default index.html). With signInCard: false the sign-in card
// that a signed-out page starts under is put away, for tests of the frame beneath
// it. init (a self-contained function) runs in every document before the page's
// own scripts. kit: true gives the page the shell's page interface as well
// (see shell_recorder.js). The page is closed with its context when
// the harness closes, or earlier with page.closeAll(). page.reopen({ local, session,
// viewport, signInCard }) loads the same page again with fresh storage, for the
// next row of a table; with path it loads that address instead (a new fragment,
// say); prefs, trust, answers, kit or init given to it (or shell: { prefs, answers })
// replace what open() installed. page.park() (or page.leave()) goes to an empty
// page of the same origin between tests that share the tab, ending the document;
// the next reopen() loads it again where it was. startHarness({ args }) adds
// Chromium switches (fake media devices, say) for the whole browser, which is
// then the file's own; startHarness({ root }) serves another page build.

'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { installShellRecorder } = require('./shell_recorder');
const { fakeLivekitSource } = require('./fake_livekit');

const { BUILD_DIR } = require('./paths');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
  '--autoplay-policy=no-user-gesture-required',
  // Every window (each test's browser context) would otherwise start two hidden
  // omnibox popup pages that burn several CPU seconds each, and keep ticking.
  '--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8', '.json': 'application/json',
  '.png': 'image/png', '.webp': 'image/webp', '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Serves the built tree; "/__blank.html" is an empty page for seeding storage.
async function serveBuild(root = BUILD_DIR) {
  if (!fs.existsSync(path.join(root, 'index.html'))) {
    throw new Error(`no page build in ${root}: run node tools/build_pages.mjs build/pages`);
  }
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p === '/__blank.html') {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] });
      res.end('<!DOCTYPE html><title>blank</title>');
      return;
    }
    const file = path.join(root, p === '/' ? 'index.html' : p);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' };
    // The library and the fonts do not change while a browser lives: a reload then
    // takes them, and the compiled library, from the cache instead of parsing anew.
    if (/^\/(vendor|fonts)\//.test(p)) headers['Cache-Control'] = 'max-age=3600';
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

async function launchBrowser(extraArgs = []) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS.concat(extraArgs),
    userDataDir,
  });
  return {
    browser,
    async close() {
      await this.browser.close();
      // Chromium's helper processes can still be writing their last files into
      // the profile after the browser has gone; the removal waits them out.
      fs.rmSync(userDataDir, { recursive: true, force: true, maxRetries: 20 });
    },
  };
}

// A browser for the files of a whole run to share (sharedBrowser below). This
// process lets go of it at once, so it is not attached to every tab they open,
// and takes it back only to close it.
async function launchSharedBrowser() {
  const chrome = await launchBrowser();
  const endpoint = chrome.browser.wsEndpoint();
  await chrome.browser.disconnect();
  return {
    endpoint,
    async close() {
      const again = await puppeteer.connect({ browserWSEndpoint: endpoint });
      chrome.browser = again;
      await chrome.close();
    },
  };
}

// tools/page_tests.mjs starts the browsers once for the whole run and names their
// DevTools endpoints in PAGE_TEST_BROWSERS (space-separated): a file then works in
// browser contexts of its own in one of them (each context has its own storage and
// cache) instead of paying for a browser of its own. A file that asks for other
// switches, or one run alone, starts its own.
async function sharedBrowser() {
  const endpoints = (process.env.PAGE_TEST_BROWSERS || '').split(/\s+/).filter(Boolean);
  if (!endpoints.length) return null;
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoints[process.pid % endpoints.length] });
  return { browser, close: () => browser.disconnect() };
}

// A wait ends on the event it names, however slow the machine: the limit is only
// there so a wait that can never end still fails, far beyond what a loaded machine
// takes, and the failure names the step (the condition waited for) instead of
// puppeteer's bare "Waiting failed: N ms exceeded".
// Below puppeteer's own protocol timeout (180 s), which would otherwise end the
// wait first with a message that names nothing.
const WAIT_LIMIT_MS = 120000;

function stepOf(fn) {
  const text = String(fn).replace(/\s+/g, ' ').trim();
  return text.length > 240 ? `${text.slice(0, 240)}…` : text;
}

function untilDone(page) {
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  const waitForFunction = page.waitForFunction.bind(page);
  page.waitForFunction = (fn, options, ...args) => waitForFunction(fn, options, ...args).catch((e) => {
    if (!e || e.name !== 'TimeoutError') throw e;
    const ms = (options && options.timeout) || WAIT_LIMIT_MS;
    throw new Error(`the page never got to: ${stepOf(fn)} (waited ${Math.round(ms / 1000)} s)`, { cause: e });
  });
}

async function startHarness(opts = {}) {
  const chromeFor = async () => (opts.args && opts.args.length ? null : await sharedBrowser()) || launchBrowser(opts.args);
  const [chrome, site] = await Promise.all([chromeFor(), serveBuild(opts.root)]);
  const contexts = [];
  return {
    browser: chrome.browser,
    origin: site.origin,
    async open(opts = {}) {
      const context = await chrome.browser.createBrowserContext();
      contexts.push(context);
      const page = await context.newPage();
      untilDone(page);
      page.pageErrors = [];
      page.on('pageerror', (e) => page.pageErrors.push(String(e && e.message)));
      if (opts.viewport) await page.setViewport(opts.viewport);
      if (opts.reducedMotion) {
        await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
      }
      if (opts.local || opts.session) {
        await page.goto(`${site.origin}/__blank.html`);
        await page.evaluate((local, session) => {
          for (const [k, v] of Object.entries(local || {})) localStorage.setItem(k, v);
          for (const [k, v] of Object.entries(session || {})) sessionStorage.setItem(k, v);
        }, opts.local, opts.session);
      }
      const shellOn = opts.shell !== false;
      const shellOpts = { prefs: opts.prefs, trust: opts.trust, origin: opts.origin, answers: opts.answers, kit: opts.kit };
      let init = opts.init;
      let scripts = [];
      // What runs before the page's own scripts, in this order; reopen() may swap it.
      const installScripts = async () => {
        for (const s of scripts) await page.removeScriptToEvaluateOnNewDocument(s.identifier);
        scripts = [];
        if (shellOn) scripts.push(await page.evaluateOnNewDocument(installShellRecorder, shellOpts));
        if (init) scripts.push(await page.evaluateOnNewDocument(init));
        if (opts.livekit !== 'real') scripts.push(await page.evaluateOnNewDocument(fakeLivekitSource));
      };
      await installScripts();
      let pagePath = opts.path || 'index.html';
      await page.goto(`${site.origin}/${pagePath}`, { waitUntil: 'load' });
      if (opts.signInCard === false) {
        await page.evaluate(() => { document.getElementById('authScreen').hidden = true; });
      }
      page.closeAll = () => context.close();
      // Between tests that share the tab: the page is left for an empty one on the
      // same origin, so nothing it still runs reaches the next test's server;
      // the next reopen() loads it again where it was.
      let parkedAt = null;
      page.park = async () => {
        if (!parkedAt) parkedAt = page.url();
        // Already there (a tab the test did not use, or parked twice): nothing of
        // ours runs on the empty page, so loading it again would change nothing.
        if (page.url() === `${site.origin}/__blank.html`) return;
        await page.goto(`${site.origin}/__blank.html`);
      };
      // The same page loaded again for the next row of a table: storage emptied and
      // seeded anew, the viewport set, then a reload. What open() installed (shell
      // recorder, init, fake LiveKit) stays unless next replaces it; a new tab costs
      // a renderer process.
      page.reopen = async (next = {}) => {
        if (next.viewport) await page.setViewport(next.viewport);
        const given = Object.assign({}, next.shell || {}, next);
        const swap = ['prefs', 'trust', 'answers', 'kit'].filter((k) => k in given);
        for (const k of swap) shellOpts[k] = given[k];
        if ('init' in next) init = next.init;
        if (swap.length || 'init' in next) await installScripts();
        // A new address (a fragment, another page), or a page left by park(), is
        // loaded from the blank page, so the old document is gone before storage is seeded.
        const blank = `${site.origin}/__blank.html`;
        if (next.path !== undefined) {
          pagePath = next.path;
          parkedAt = null;
        }
        let target = null;
        if (parkedAt) target = parkedAt;
        else if (next.path !== undefined || page.url() === blank) target = `${site.origin}/${pagePath}`;
        parkedAt = null;
        if (target && page.url() !== blank) await page.goto(blank);
        await page.evaluate((local, session) => {
          localStorage.clear();
          sessionStorage.clear();
          for (const [k, v] of Object.entries(local || {})) localStorage.setItem(k, v);
          for (const [k, v] of Object.entries(session || {})) sessionStorage.setItem(k, v);
        }, next.local, next.session);
        page.pageErrors.length = 0;
        if (target) await page.goto(target, { waitUntil: 'load' });
        else await page.reload({ waitUntil: 'load' });
        if (next.signInCard === false) {
          await page.evaluate(() => { document.getElementById('authScreen').hidden = true; });
        }
        return page;
      };
      // Ends the document (its timers, its requests) by going to the blank page,
      // for a test that resets the fake server before the next reopen().
      page.leave = () => page.goto(`${site.origin}/__blank.html`);
      return page;
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await Promise.all([chrome.close(), site.close()]);
    },
  };
}

module.exports = { startHarness, launchBrowser, launchSharedBrowser, serveBuild, untilDone, WAIT_LIMIT_MS, BUILD_DIR, CHROMIUM_ARGS };
