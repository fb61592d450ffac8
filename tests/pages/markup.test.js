// The comms document: head, content security policy, dialogs, and the ids its
// scripts and the desktop bridge drive it by.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Linter } = require('eslint');
const { JSDOM } = require('jsdom');
const { builtIndex } = require('./support/page_dom');
const { BRIDGE_FILE } = require('./support/bridge_env');

// Parsed without running scripts: this is the document before any page script.
const doc = new JSDOM(builtIndex()).window.document;

// Ids a script asks the document for: the literal arguments of getElementById,
// of the script's own helpers that hand a parameter on to it (or to another such
// helper), and of "#id" selectors. Ids the script gives elements it creates
// (`el.id = ...`, directly or through such a helper) are left out: those are its
// own, not the markup's.
function idsAskedFor(code) {
  const linter = new Linter();
  const problems = linter.verify(code, [{ languageOptions: { ecmaVersion: 'latest', sourceType: 'script' } }]);
  const fatal = problems.find((p) => p.fatal);
  if (fatal) throw new Error(`cannot parse a page script: ${fatal.message} (line ${fatal.line})`);
  const params = new Map();   // function name -> its parameter names
  const calls = [];           // { callee, args, inside: name of the enclosing function }
  const isFunction = (n) => /^(FunctionDeclaration|FunctionExpression|ArrowFunctionExpression)$/.test(n.type);
  const nameOf = (fn, parent) => (fn.id ? fn.id.name
    : parent && parent.type === 'VariableDeclarator' && parent.id.type === 'Identifier' ? parent.id.name : null);
  const text = (n) => (n && n.type === 'Literal' && typeof n.value === 'string' ? n.value : null);
  (function walk(node, parent, inside) {
    if (isFunction(node)) {
      inside = nameOf(node, parent);
      if (inside) params.set(inside, node.params.map((p) => (p.type === 'AssignmentPattern' ? p.left : p).name));
    }
    if (node.type === 'CallExpression') {
      const c = node.callee;
      const callee = c.type === 'Identifier' ? c.name : c.type === 'MemberExpression' && !c.computed ? c.property.name : null;
      if (callee) calls.push({ callee, args: node.arguments, inside });
    }
    // An id given to an element counts as a call of its own: "= id" takes one argument.
    if (node.type === 'AssignmentExpression' && node.left.type === 'MemberExpression' && !node.left.computed
      && node.left.property.name === 'id') calls.push({ callee: '= id', args: [node.right], inside });
    for (const [key, value] of Object.entries(node)) {
      if (key === 'parent' || key === 'tokens' || key === 'comments') continue;
      for (const child of Array.isArray(value) ? value : [value]) {
        if (child && typeof child.type === 'string') walk(child, node, inside);
      }
    }
  }(linter.getSourceCode().ast, null, null));

  // The literal ids handed to `sink`, directly or through functions that pass a
  // parameter on to it; which argument positions do so grows until nothing changes.
  function literalsReaching(sink) {
    const idArgs = new Map([[sink, new Set([0])]]);
    for (let grew = true; grew;) {
      grew = false;
      for (const { callee, args, inside } of calls) {
        if (!inside || !idArgs.has(callee)) continue;
        for (const at of idArgs.get(callee)) {
          const k = args[at] && args[at].type === 'Identifier' ? params.get(inside).indexOf(args[at].name) : -1;
          if (k < 0) continue;
          if (!idArgs.has(inside)) idArgs.set(inside, new Set());
          if (!idArgs.get(inside).has(k)) {
            idArgs.get(inside).add(k);
            grew = true;
          }
        }
      }
    }
    const ids = new Set();
    for (const { callee, args } of calls) {
      for (const at of idArgs.get(callee) || []) if (text(args[at]) !== null) ids.add(text(args[at]));
    }
    return ids;
  }

  const ids = literalsReaching('getElementById');
  for (const { callee, args } of calls) {
    const selector = /^querySelector(All)?$/.test(callee) && /^#([\w-]+)/.exec(text(args[0]) || '');
    if (selector) ids.add(selector[1]);
  }
  for (const id of literalsReaching('= id')) ids.delete(id);
  return ids;
}

test('the id scan follows helpers and selectors, and leaves out ids a script creates', () => {
  const ids = idsAskedFor(`
    function el(id) { return document.getElementById(id); }
    function setTextOf(id, value, labelId) { el(id).textContent = value; el(labelId).title = value; }
    const byId = (key = 'x') => document.getElementById(key);
    function count(name) { return name.length; }
    document.getElementById('direct');
    setTextOf('viaHelperOfHelper', 'not an id', 'thirdArgument');
    byId('arrowHelper');
    count('notAnId');
    document.querySelector('#selected .row');
    document.querySelector('.noId');
    document.getElementById(computed);
    const made = document.createElement('div');
    made.id = 'madeHere';
    el('madeHere');
    function makeButton(id) { const b = document.createElement('button'); b.id = id; return b; }
    makeButton('madeByHelper');
    el('madeByHelper');
  `);
  assert.deepEqual([...ids].sort(), ['arrowHelper', 'direct', 'selected', 'thirdArgument', 'viaHelperOfHelper']);
});

test('every id the page script and the desktop bridge ask for is in the built page exactly once', () => {
  const scripts = [...doc.querySelectorAll('script:not([src])')]
    .map((s) => [s.parentElement === doc.head ? 'the first-paint script' : 'the page script', s.textContent])
    .concat([['the desktop bridge', fs.readFileSync(BRIDGE_FILE, 'utf8')]]);
  const wrong = [];
  for (const [name, code] of scripts) {
    for (const id of idsAskedFor(code)) {
      const found = doc.querySelectorAll(`[id="${id}"]`).length;
      if (found !== 1) wrong.push(`${name} asks for #${id}, which the page has ${found} times`);
    }
  }
  assert.deepEqual(wrong, []);
});

test('TEST MIC comes after SPEAKER, which its hint names as the speaker selected above', () => {
  const after = (a, b) => !!(doc.getElementById(a).compareDocumentPosition(doc.getElementById(b)) & 4);
  for (const id of ['micTestBtn', 'micMeter', 'audioHint']) assert.ok(after('outDevice', id), `${id} follows SPEAKER`);
});

test('no id is used twice anywhere in the document', () => {
  const seen = new Set();
  for (const el of doc.querySelectorAll('[id]')) {
    assert.ok(!seen.has(el.id), `duplicate id ${el.id}`);
    seen.add(el.id);
  }
});

test('the comms page is recognisable by its push-to-talk button and the bridge anchor comes after the update button', () => {
  const anchor = doc.getElementById('manageAccountsBtn');
  assert.equal(anchor.parentElement, doc.getElementById('updateBtn').parentElement);
  assert.equal(doc.getElementById('pttBtn').tagName, 'BUTTON');
});

test('dialog titles and layers; every dialog starts hidden', () => {
  const rows = [
    ['shareOverlay', 'ZAREZERO DOD', 'no-blur'], ['camPreflightOverlay', 'ZAREZERO DOD', 'no-blur'],
    ['camDirOverlay', 'ZAREZERO DOD — ALL NETS', null], ['boardOverlay', 'SOUNDBOARD', null],
    ['logOverlay', 'TRANSMISSION LOG', null], ['notifOverlay', 'NOTICES', null],
    ['bugOverlay', 'REPORT A PROBLEM', null], ['bugAdminOverlay', 'BUG REPORTS', null],
    ['whatsNewOverlay', "WHAT'S NEW", 'layer-child'], ['profileOverlay', 'OPERATOR PROFILE', 'layer-child'],
    ['atcOverlay', 'ATC — NET CONTROL', null], ['audioOverlay', 'SETTINGS', null],
    ['accountsOverlay', 'REGISTERED OPERATORS', null], ['modalOverlay', '', 'layer-modal'],
  ];
  for (const [id, title, cls] of rows) {
    const overlay = doc.getElementById(id);
    assert.ok(overlay.classList.contains('overlay'), id);
    const titleEl = overlay.querySelector('.dialog-title');
    assert.equal(titleEl.firstChild ? titleEl.firstChild.textContent.trim() : '', title, id);
    if (cls) assert.ok(overlay.classList.contains(cls), `${id} ${cls}`);
  }
  for (const id of ['vidViewer', 'imgViewer']) {
    assert.ok(doc.getElementById(id).classList.contains('layer-viewer'), id);
    assert.ok(doc.getElementById(id).classList.contains('no-blur'), id);
  }
  // Shown only by the part that drives it.
  for (const overlay of doc.querySelectorAll('.overlay')) assert.equal(overlay.hidden, true, `#${overlay.id} hidden at start`);
});

test('the head carries its metadata in order, the style sheet and the first-paint script last', () => {
  const head = doc.head;
  const meta = (name) => head.querySelector(`meta[name="${name}"]`).getAttribute('content');
  assert.equal(head.querySelector('meta[charset]').getAttribute('charset'), 'UTF-8');
  assert.equal(meta('viewport'), 'width=device-width, initial-scale=1.0');
  assert.equal(meta('theme-color'), '#0a1019');
  assert.equal(meta('mobile-web-app-capable'), 'yes');
  assert.equal(meta('apple-mobile-web-app-capable'), 'yes');
  assert.equal(meta('apple-mobile-web-app-title'), 'QUORIX Mobile');
  assert.equal(meta('apple-mobile-web-app-status-bar-style'), 'black');
  assert.equal(doc.title, 'QUORIX // VRDL');
  assert.equal(head.querySelector('link[rel="icon"]').getAttribute('href'), 'crest-32.png');
  assert.equal(head.querySelector('link[rel="apple-touch-icon"]').getAttribute('href'), 'crest-256.png');
  assert.equal(head.querySelector('link[rel="manifest"]').getAttribute('href'), 'manifest.json');
  const order = [...head.children].map((el) => el.tagName + (el.getAttribute('rel') ? `:${el.getAttribute('rel')}` : ''));
  assert.deepEqual(order.slice(-3), ['LINK:stylesheet', 'STYLE', 'SCRIPT']);
  assert.equal(head.querySelector('link[rel="stylesheet"]').getAttribute('href'), 'fonts/plex.css');
  assert.equal(doc.querySelectorAll('style').length, 1, 'one page style sheet');
});

test('the body ends with the library tag and one classic page script', () => {
  const scripts = [...doc.body.querySelectorAll('script')];
  assert.equal(scripts.length, 2);
  assert.equal(scripts[0].getAttribute('src'), 'vendor/livekit-client.umd.js');
  assert.equal(scripts[1].hasAttribute('src'), false);
  assert.equal(scripts[1].hasAttribute('type'), false, 'classic, not a module');
  assert.equal(doc.body.lastElementChild, scripts[1]);
});

test('the content security policy admits exactly the pinned sources', () => {
  const csp = doc.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
  const directives = csp.split(';').map((d) => d.trim().split(/\s+/));
  assert.deepEqual(directives, [
    ['script-src', "'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"],
    ['object-src', "'none'"],
    ['base-uri', "'self'"],
    ['frame-ancestors', "'none'"],
    ['frame-src', 'https://www.youtube-nocookie.com', 'https://www.tiktok.com', 'https://embed.reddit.com'],
  ]);
});

test('the sign-in card links the installers and the downloads block is the one the desktop hides', () => {
  const links = [...doc.querySelectorAll('#authDownloads a')].map((a) => [a.textContent, a.getAttribute('href')]);
  assert.deepEqual(links, [['WINDOWS', '/updates/QUORIX-latest-setup.exe'], ['LINUX', '/updates/QUORIX-latest.AppImage']]);
  assert.equal(doc.getElementById('authCallsign').maxLength, 16);
  assert.equal(doc.getElementById('netChatInput').maxLength, 1000);
  assert.equal(doc.getElementById('msgInput').maxLength, 240);
});
