// A signed-in comms page with nets, rooms and a microphone, against the fake
// server and the fake LiveKit.
//
//   const { netsWorld, openNets } = require('./support/nets_session');
//   const { world, nets, live } = netsWorld(server, { channels: [...] });
//   const page = await openNets(h, server, { token: 'tok-a' });   // nets drawn
//   await reopenNets(page, { token: 'tok-a' });                   // the same tab, loaded anew
//                                                  // (init, prefs, answers: others in their place)
//   await page.evaluate(() => requestMic());                       // a tone as the mic
//   await page.evaluate(() => { __fakeMic.refuse = true; });      // or a refusal
//
// The microphone is a WebAudio oscillator handed out by getUserMedia, so the page
// publishes real media tracks whose enabled flag the tests read; opts.mic puts
// another script in its place (the browser's own fake devices, say).

'use strict';

const { installAccountRoutes, installNetRoutes, installLiveRoutes } = require('./fake_server');
const { openComms, settled } = require('./comms_session');

const ACCOUNTS = () => [
  { id: 'a1', callsign: 'ALPHA', discord_username: 'alpha', status: 'approved', role: 'command' },
  { id: 'b2', callsign: 'BRAVO', discord_username: 'bravo', status: 'approved', role: 'member' },
];
const TOKENS = () => ({ 'tok-a': 'a1', 'tok-b': 'b2' });

const row = (id, name, extra = {}) => ({
  id, name, type: 'std', description: `${name.toLowerCase()} net`, parent_id: null, sort_order: 0, designator: null, ...extra,
});

// command (COMMAND-only) > ops, log; alpha; bravo with a designator.
const CHANNELS = () => [
  row('command', 'COMMAND NET', { type: 'command' }),
  row('ops', 'OPS', { parent_id: 'command', sort_order: 0 }),
  row('alpha', 'ALPHA NET', { sort_order: 1 }),
  row('bravo', 'BRAVO NET', { sort_order: 2, designator: 'B7' }),
  row('bravo-1', 'BRAVO ONE', { parent_id: 'bravo', sort_order: 0 }),
  row('bravo-2', 'BRAVO TWO', { parent_id: 'bravo', sort_order: 1 }),
];

function netsWorld(server, opts = {}) {
  server.log.length = 0;
  server.clearFailures();
  server.routes = [];
  const world = installAccountRoutes(server, { accounts: ACCOUNTS(), tokens: TOKENS() });
  const nets = installNetRoutes(server, world, { channels: opts.channels || CHANNELS() });
  const live = installLiveRoutes(server, world, nets);
  return { world, nets, live };
}

function installFakeMic() {
  const state = { refuse: false, requests: 0 };
  window.__fakeMic = state;
  if (!navigator.mediaDevices) return;
  navigator.mediaDevices.getUserMedia = async () => {
    state.requests += 1;
    if (state.refuse) {
      const err = new Error('Permission denied');
      err.name = 'NotAllowedError';
      throw err;
    }
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const dest = ctx.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    return dest.stream;
  };
}

// opts.init: more set-up to run before the page's scripts, after the microphone:
// a self-contained function or script text, or a list of them.
function netsInit(opts) {
  const mic = opts.mic || installFakeMic;
  const extra = [].concat(opts.init || []);
  return extra.length
    ? [mic, ...extra].map((f) => (typeof f === 'string' ? f : `(${f})();`)).join('\n')
    : mic;
}

async function openNets(h, server, opts = {}) {
  const page = await openComms(h, server, {
    token: opts.token || 'tok-a',
    answers: opts.answers,
    prefs: opts.prefs,
    trust: opts.trust,
    local: opts.local,
    init: netsInit(opts),
  });
  await page.waitForFunction(() => session.channelsLoaded && document.querySelectorAll('#channels .channel').length > 0);
  return page;
}

// The page openNets gave, loaded again signed in (fresh storage, same init), for
// the next row of a table: cheaper than a new tab. opts.init, mic, prefs and
// answers and trust, when given, replace the first ones as openNets takes them.
async function reopenNets(page, opts = {}) {
  const shell = {};
  if ('prefs' in opts) shell.prefs = opts.prefs;
  if ('trust' in opts) shell.trust = opts.trust;
  if ('answers' in opts) shell.answers = opts.answers;
  // A key given to reopen() replaces what the tab had, even as undefined: leave
  // out what this row does not change.
  const next = {
    local: { ...(opts.local || {}), quorix_token: opts.token || 'tok-a' },
    viewport: { width: 1400, height: 900 },
  };
  if (Object.keys(shell).length) next.shell = shell;
  if (opts.init || opts.mic) next.init = netsInit(opts);
  await page.reopen(next);
  await settled(page);
  await page.waitForFunction(() => session.channelsLoaded && document.querySelectorAll('#channels .channel').length > 0);
  return page;
}

// One tab for a test file: each page a test asks for is it loaded anew, signed
// in, with fresh storage (openNets' options); after each test it is parked on an
// empty page so nothing of it reaches the next. `world()` gives { h, server },
// which the file learns only once its harness is up.
function netsTab(world) {
  let tab = null;
  require('node:test').afterEach(() => tab?.park());
  return async (opts = {}) => {
    if (tab) return reopenNets(tab, opts);
    const { h, server } = world();
    tab = await openNets(h, server, opts);
    return tab;
  };
}

module.exports = { netsWorld, openNets, reopenNets, netsTab, installFakeMic, CHANNELS, row };
