// The comms document: head, content security policy and the id inventory that
// every page feature drives.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { JSDOM } = require('jsdom');
const { builtIndex } = require('./support/page_dom');

// Parsed without running scripts: this is the document before any page script.
const doc = new JSDOM(builtIndex()).window.document;

// Every id the page's parts drive, with the text it starts with where it has one
// (null: no fixed text) and whether it starts hidden.
const INVENTORY = [
  ['tabVoiceBtn', 'VOICE NET', false], ['tabTextBtn', 'SECURE TEXT', false],
  ['identityChip', '', false], ['camLiveBtn', '● CAM LIVE', true], ['camDirBtn', null, true],
  ['camDirBadge', null, true], ['audioBtn', 'SETTINGS', true], ['profileBtn', 'PROFILE', true],
  ['atcBtn', 'ATC', true], ['boardBtn', 'SOUNDBOARD', true], ['notifBtn', null, false],
  ['notifBadge', null, true], ['manageAccountsBtn', 'ACCOUNTS', true], ['bugAdminBtn', 'REPORTS', true],
  ['bugBtn', 'REPORT', true], ['updateBtn', 'UPDATE', true], ['logoutBtn', 'LOGOUT', true],
  ['apiDot', null, false], ['apiText', 'API PENDING', false], ['micDot', null, false],
  ['micText', 'MIC NOT REQUESTED', false], ['peerTotal', '0', false], ['clock', '00:00:00', false],
  ['classifyBar', 'VARNHOLT INTERNAL // QUORIX SECURE CHANNEL', false],
  ['voiceView', null, false], ['channels', null, false], ['listenCount', null, false],
  ['rosterTitle', 'ROSTER — COMMAND NET', false], ['rosterCount', '0 KNOWN', false],
  ['logBtn', 'LOG', false], ['logDot', null, true], ['roster', null, false],
  ['netChatTitle', 'NET CHAT', false], ['netChatMsgs', null, false], ['netChatInput', null, false],
  ['netChatFile', null, true], ['netChatAttach', 'ATTACH', false], ['netChatSend', 'SEND', false],
  ['activeChannelName', 'COMMAND NET', false],
  ['txSubhint', 'toggle TX per net on the left — hold PTT to speak into all of them at once', false],
  ['pttWrap', null, false], ['pttBtn', null, false], ['pttLabel', 'HOLDTO TALK', false],
  ['pttKeyLabel', 'SPACE', false], ['pttKeyBtn', 'change', false],
  ['micStatus', 'mic access required to transmit', false], ['micBtn', 'ENABLE MICROPHONE', false],
  ['shareBtn', 'ZAREZERO DOD — SHARE TO THIS NET', false], ['camQuality', null, false],
  ['camQualityHint', null, false], ['shareHint', 'Zarezero Dod is granted by COMMAND.', false],
  ['pttIdentityReadout', '—', false], ['overrideBtn', 'COMMAND OVERRIDE (all nets)', false],
  ['textView', null, true], ['threadList', null, false], ['threadCount', null, false],
  ['threadHeaderName', '—', false], ['encryptChip', 'AES-256-GCM · LIVE SYNC', false],
  ['messages', null, false], ['ttlToggle', 'SELF-DESTRUCT 24H', false], ['msgInput', null, false],
  ['sendBtn', 'TRANSMIT', false], ['clearanceLevel', 'VARNHOLT INTERNAL', false], ['clearedRoster', null, false],
  ['modalOverlay', null, true], ['modalTitle', null, false], ['shareOverlay', null, true],
  ['camPreflightOverlay', null, true], ['camDirOverlay', null, true], ['boardOverlay', null, true],
  ['logOverlay', null, true], ['notifOverlay', null, true], ['bugOverlay', null, true],
  ['bugAdminOverlay', null, true], ['whatsNewOverlay', null, true], ['profileOverlay', null, true],
  ['profTitle', 'OPERATOR PROFILE', false], ['atcOverlay', null, true], ['vidViewer', null, true],
  ['imgViewer', null, true], ['audioOverlay', null, true], ['audioSavedTag', '', false],
  ['accountsOverlay', null, true], ['toasts', null, false], ['updateBar', null, true],
  ['authScreen', null, true], ['authModeLabel', 'OPERATOR SIGN-IN', false],
  ['authStepLogin', null, false], ['discordLoginBtn', 'SIGN IN WITH DISCORD', false],
  ['authDownloads', null, false], ['authStepCallsign', null, true], ['authCallsign', null, false],
  ['callsignSubmit', 'REQUEST ACCESS', false], ['authStepPending', null, true],
  ['authPendingMsg', null, false], ['pendingRecheck', 'CHECK AGAIN', false],
  ['authSignOut', 'Sign out', false], ['authError', '', false],
  ['uiScaleBox', null, false], ['overlayScaleBox', null, false], ['themeBox', null, false],
  ['micDevice', 'Default', false], ['audioRefresh', 'rescan', false], ['micGain', null, false], ['micGainVal', '100%', false],
  ['micNoiseSup', null, false], ['micTestBtn', 'TEST MIC — HEAR YOURSELF', false], ['micMeter', '', false],
  ['audioHint', 'Nothing here is transmitted. The test plays your own microphone back to you through the speaker selected above — wear headphones or it will echo.', false],
  ['outDevice', 'Default', false], ['outVol', null, false], ['outVolVal', '100%', false], ['boardRxVol', null, false],
  ['boardRxVolVal', '100%', false], ['radioFxBox', null, false], ['radioFx', null, false], ['radioFxVal', 'OFF', false],
  ['squelchStyle', null, false], ['audioCloseBtn', 'CLOSE', false],
];

test('every inventoried id is in the document exactly once, with its starting text and visibility', () => {
  for (const [id, text, hidden] of INVENTORY) {
    const found = doc.querySelectorAll(`[id="${id}"]`);
    assert.equal(found.length, 1, `#${id} present once`);
    const el = found[0];
    if (text !== null) assert.equal(el.textContent.trim(), text, `#${id} text`);
    assert.equal(el.hidden, hidden, `#${id} hidden`);
  }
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

test('dialog titles and layers', () => {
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
