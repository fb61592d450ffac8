// The comms page's secure-channel message lists, fetched and read here, off the
// page's main thread. The server answers every poll with a channel's whole
// history; reading it, comparing it with the last answer and parsing it would
// cost the page a long task each time. The page gets back only what changed:
//
//   page -> { op: 'list', seq, url, headers, channel, base }   base: the version the page holds (0: none)
//        -> { op: 'abort', seq }                               the page gave up on the request
//        -> { op: 'forget' }                                   the page let every list go (keys forgotten)
//   here -> { seq, kind: 'same', ver }                         the answer is the one the page holds
//           { seq, kind: 'full', ver, text }                   the whole list, as the server's text (the page
//                                                              parses it faster than it takes in a clone of it)
//           { seq, kind: 'delta', base, ver, ops }             the list rebuilt from the page's: each op is
//                                                              [from, count] (a run of the old list) or
//                                                              { add: [messages] } (new or changed ones)
//           { seq, kind: 'status', status, text }              an answer that is not a success, as sent
//           { seq, kind: 'unlisted' }                          a success that is not a message list
//           { seq, kind: 'failed', message }                   no answer (the network failed)
//
// Everything that decides (whose session, whether to poll, time limits, what an
// error means) stays with the page.
'use strict';

const lists = new Map();    // channel -> { ver, text, sigs } of the last list sent (a message's sig: its JSON)
const running = new Map();  // seq -> the abort controller of its request
let lastVer = 0;

// Run by run, the new list as made from the old one: a message kept is named by
// its place in the old list, so only new or changed messages cross to the page.
function diffOps(old, items, sigs) {
  const ops = [];
  const used = new Uint8Array(old.sigs.length);
  let byOld = null;           // sig -> old places, built only once the lists part ways
  let at = -1;
  const takeOld = (sig) => {
    if (at + 1 < old.sigs.length && !used[at + 1] && old.sigs[at + 1] === sig) return at + 1;
    if (!byOld) {
      byOld = new Map();
      old.sigs.forEach((s, j) => {
        if (!byOld.has(s)) byOld.set(s, []);
        byOld.get(s).push(j);
      });
    }
    const places = byOld.get(sig);
    while (places && places.length) {
      const j = places.shift();
      if (!used[j]) return j;
    }
    return -1;
  };
  items.forEach((m, i) => {
    const j = takeOld(sigs[i]);
    const last = ops[ops.length - 1];
    if (j < 0) {
      if (last && !Array.isArray(last)) last.add.push(m);
      else ops.push({ add: [m] });
      return;
    }
    used[j] = 1;
    at = j;
    if (Array.isArray(last) && last[0] + last[1] === j) last[1] += 1;
    else ops.push([j, 1]);
  });
  return ops;
}

function listAnswer(channel, base, text) {
  const old = lists.get(channel);
  if (old && text !== '' && old.text === text) {
    if (old.ver === base) return { kind: 'same', ver: old.ver };
    return { kind: 'full', ver: old.ver, text };
  }
  let items;
  try {
    items = text ? JSON.parse(text) : undefined;
  } catch (e) {
    items = undefined;
  }
  if (!Array.isArray(items)) return { kind: 'unlisted' };
  const sigs = items.map((m) => JSON.stringify(m));
  lastVer += 1;
  const next = { ver: lastVer, text, sigs };
  lists.set(channel, next);
  if (old && old.ver === base) return { kind: 'delta', base, ver: next.ver, ops: diffOps(old, items, sigs) };
  return { kind: 'full', ver: next.ver, text };
}

async function fetchList({ seq, url, headers, channel, base }) {
  const abort = new AbortController();
  running.set(seq, abort);
  let answer;
  try {
    const res = await fetch(url, { headers, signal: abort.signal });
    const text = await res.text().catch(() => '');
    // Given up on meanwhile: the list the page holds stays the one to diff from.
    if (running.get(seq) !== abort) return;
    answer = res.ok ? listAnswer(channel, base, text) : { kind: 'status', status: res.status, text };
  } catch (err) {
    answer = { kind: 'failed', message: String((err && err.message) || err) };
  }
  if (running.get(seq) !== abort) return;
  running.delete(seq);
  answer.seq = seq;
  self.postMessage(answer);
}

self.onmessage = (ev) => {
  const q = ev.data || {};
  if (q.op === 'list') {
    fetchList(q);
  } else if (q.op === 'abort') {
    const abort = running.get(q.seq);
    running.delete(q.seq);
    if (abort) abort.abort();
  } else if (q.op === 'forget') {
    lists.clear();
  }
};
