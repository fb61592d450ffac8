// Worlds of growing size for the scale benchmarks: a net list, the operators on
// the net the roster shows, the presence the server reports for every net, chat
// history and bursts, and access requests. Pure data, no server and no page, so
// any bench (Chromium or the whole program) builds the same world from it.
//
//   const { scaleWorld, SCALE_SIZES, chatRows, chatPayloads, accessRequests } = require('./scale_fixtures');
//   const w = scaleWorld({ nets: 500, operators: 2000 });
//   w.channels   server rows for /api/channels (the six nets the other benches
//                join first: command > ops, alpha, bravo > bravo-1, bravo-2)
//   w.presence   { nets: { id: [callsign] }, cams: {}, live: true }
//   w.shown      the net the roster shows ('alpha'); w.operators on it, in order
//   chatRows(netId, n, firstId)   stored history rows, oldest first
//   chatPayloads(n, seed)         room messages from the shown net's operators
//   accessRequests(n, firstId)    /api/auth/pending entries
//
// Every fifth generated net is a primary and the four after it its subnets, as
// in bench/rail_bench.js; every twentieth primary is COMMAND-only.
'use strict';

// nets × operators on the shown net.
const SCALE_SIZES = [
  { nets: 10, operators: 50 },
  { nets: 100, operators: 500 },
  { nets: 500, operators: 2000 },
];

const BURSTS = [10, 100, 1000];

// The six nets every whole-program bench signs in to, as the page tests have them.
const { CHANNELS: BASE, row } = require('../tests/pages/support/nets_session.js');

const callsign = (i) => `OP${String(i + 1).padStart(4, '0')}`;

function scaleChannels(count) {
  const out = BASE().slice(0, count);
  let parent = null;
  let primaries = 3;
  let subs = 0;
  for (let i = out.length; i < count; i += 1) {
    const id = `n${i}`;
    if (i % 5 === 0) {
      parent = id;
      primaries += 1;
      subs = 0;
      out.push(row(id, `NET ${i}`, { sort_order: primaries, type: primaries % 20 === 0 ? 'command' : 'std', designator: i % 3 ? null : `D${i}` }));
    } else if (parent === null) {
      primaries += 1;
      out.push(row(id, `NET ${i}`, { sort_order: primaries }));
    } else {
      out.push(row(id, `NET ${i}`, { parent_id: parent, sort_order: subs }));
      subs += 1;
    }
  }
  return out;
}

// `operators` on the shown net, and on every other net a few of them (0-6),
// so the rail's ON NET tags and the ATC board's chips are not all empty.
function scaleWorld({ nets, operators }) {
  const channels = scaleChannels(nets);
  const shown = 'alpha';
  const names = Array.from({ length: operators }, (_, i) => callsign(i));
  const presence = { nets: {}, cams: {}, live: true };
  channels.forEach((c, i) => {
    if (c.id === shown) return;
    const n = (i * 5) % 7;
    const few = [];
    for (let k = 0; k < n && k < names.length; k += 1) few.push(names[(i * 13 + k * 31) % names.length]);
    if (few.length) presence.nets[c.id] = Array.from(new Set(few)).sort();
  });
  presence.nets[shown] = names.slice().sort();
  return { nets, channels, shown, operators: names, presence };
}

function chatRows(netId, n, firstId = 1) {
  const at = Date.parse('2026-01-01T12:00:00Z');
  return Array.from({ length: n }, (_, i) => ({
    id: firstId + i, channel_id: netId, callsign: callsign(i % 50), body: `line ${i} of the history, @ALPHA now and then`,
    created_at: new Date(at + i * 1000).toISOString(), edited_at: null,
  }));
}

// Room chat as the page receives it: [identity, JSON text] pairs with fresh ids.
function chatPayloads(n, seed = 0, operators = 50) {
  return Array.from({ length: n }, (_, i) => {
    const id = 1000000 + seed * 100000 + i;
    return [callsign((seed + i) % operators), JSON.stringify({ id, body: `burst ${seed}:${i} roger that` })];
  });
}

function accessRequests(n, firstId = 1) {
  return Array.from({ length: n }, (_, i) => ({
    id: firstId + i, callsign: `REQ${firstId + i}`, discord_username: `req${firstId + i}`,
  }));
}

module.exports = { SCALE_SIZES, BURSTS, scaleWorld, scaleChannels, chatRows, chatPayloads, accessRequests, callsign };
