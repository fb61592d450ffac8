// Opening the comms page against the fake server as a given operator, and
// answering the page's generic dialog.
//
//   const page = await openComms(h, server, { token: 'tok-a' });   // stored session
//   const page = await openComms(h, server, { fragment: 'quorix_token=x' });
//   await page.leave(); ...reset the server...; await reopenComms(page, { token: 'tok-b' });
//   await settled(page);                // boot has routed: card shown or operator in
//   const m = await nextModal(page);    // { title, body, password }
//   await answerModal(page, 'text');    // or true (OK) / false (CANCEL)
//   await painted(page);                // the page has painted what it scheduled
//   const release = await holdFrames(page);   // no frame runs until...
//   await release();                    // ...the ones asked meanwhile run, in one frame
//   await stillPending(page, 'window.__job')   // true: that promise has not settled

'use strict';

// What a comms page is opened (or loaded again) with, from openComms' options.
function commsPage(opts) {
  const local = Object.assign({}, opts.local || {});
  if (opts.token) local.quorix_token = opts.token;
  return {
    local,
    answers: opts.answers,
    prefs: opts.prefs,
    trust: opts.trust,
    init: opts.init,
    viewport: opts.viewport || { width: 1400, height: 900 },
    path: 'index.html' + (opts.fragment ? '#' + opts.fragment : ''),
  };
}

async function openComms(h, server, opts = {}) {
  const page = await h.open({ ...commsPage(opts), origin: server.origin });
  if (opts.settle !== false) await settled(page);
  return page;
}

// The page of an earlier openComms loaded again as openComms would open it: fresh
// storage, its own link, answers and init (a new tab costs a renderer and a cold
// cache). Call page.leave() before resetting the fake server for it.
async function reopenComms(page, opts = {}) {
  await page.reopen(commsPage(opts));
  if (opts.settle !== false) await settled(page);
  return page;
}

// Boot is done once the card shows a step, or once an approved operator is in.
function settled(page) {
  return page.waitForFunction(() => session.live
    || (!document.getElementById('authScreen').hidden && !session.flights.has('status check') && document.getElementById('modalOverlay').hidden));
}

async function nextModal(page) {
  await page.waitForFunction(() => !document.getElementById('modalOverlay').hidden);
  return page.evaluate(() => ({
    title: document.getElementById('modalTitle').textContent,
    body: document.getElementById('modalBody').textContent,
    password: document.getElementById('modalInput').type === 'password',
    ok: document.getElementById('modalOk').textContent,
  }));
}

async function answerModal(page, answer) {
  await nextModal(page);
  await page.evaluate((a) => {
    if (typeof a === 'string') document.getElementById('modalInput').value = a;
    document.getElementById(a === false ? 'modalCancel' : 'modalOk').click();
  }, answer);
  // The next queued dialog, if any, opens in the same turn; give it that turn.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

// The page paints at the next animation frame after the state changes; a frame
// callback asked for now runs after the ones already waiting.
function painted(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

// The page's frames held: from here on requestAnimationFrame queues its callbacks
// (a frame asked before is let run first), and the release runs them in order in
// the next real frame, as a window that comes back from hiding runs what waited.
// A test then says what happens before a frame instead of hoping it comes late.
async function holdFrames(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const real = window.requestAnimationFrame.bind(window);
    const held = [];
    window.__heldFrames = { real, held };
    window.requestAnimationFrame = (fn) => held.push(fn);
    real(() => resolve());
  }));
  return () => page.evaluate(() => new Promise((resolve) => {
    const { real, held } = window.__heldFrames;
    window.requestAnimationFrame = real;
    delete window.__heldFrames;
    real((t) => {
      for (const fn of held) fn(t);
      resolve(held.length);
    });
  }));
}

// Whether a promise the page keeps (an expression naming it) has not settled
// after a turn of the page's event loop: what a job of an ended session does
// with a request it made.
function stillPending(page, expr) {
  return page.evaluate((e) => new Promise((resolve) => {
    let state = 'pending';
    // eslint-disable-next-line no-eval
    Promise.resolve(eval(e)).then(() => { state = 'answered'; }, () => { state = 'failed'; });
    setTimeout(() => resolve(state === 'pending'), 0);
  }), expr);
}

module.exports = { openComms, reopenComms, settled, nextModal, answerModal, painted, holdFrames, stillPending };
