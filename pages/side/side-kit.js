'use strict';
// The shell's page interface and the DOM helpers the side windows (overlay,
// roster, cam) share. A classic script each page loads before its own, so
// these names are globals of the page. The interface is looked up at every
// use and may be absent (a plain browser): commands then reject, listening
// does nothing, and emit throws so that its callers can say so.
/* exported kit, canInvoke, invoke, events, listen, emit, tell, canWindowOp, windowOp, byId, make, setText, listOf, feedState, applyDelta */

function kit() {
  const k = window.__QUORIX_KIT__;
  return k && typeof k === 'object' ? k : null;
}

function canInvoke() {
  const k = kit();
  return !!(k && typeof k.invoke === 'function');
}

function invoke(cmd, args) {
  const k = kit();
  if (!k || typeof k.invoke !== 'function') return Promise.reject(new Error('not running in the QUORIX client'));
  return new Promise((resolve) => resolve(k.invoke(cmd, args === undefined ? {} : args)));
}

function events() {
  const k = kit();
  return k && k.event && typeof k.event === 'object' ? k.event : null;
}

function listen(name, handler) {
  const ev = events();
  if (!ev || typeof ev.listen !== 'function') return;
  try {
    const p = ev.listen(name, handler);
    if (p && typeof p.then === 'function') p.then(null, () => {});
  } catch (_) { /* no events then */ }
}

// Throws or rejects when the event cannot go out; callers decide.
function emit(name, payload) {
  const ev = events();
  if (!ev || typeof ev.emit !== 'function') throw new Error('no events');
  return Promise.resolve(ev.emit(name, payload));
}

// For events whose delivery nobody waits on: nobody listening is a normal state.
function tell(name, payload) {
  try {
    emit(name, payload).then(null, () => {});
  } catch (_) { /* nowhere to send it */ }
}

function canWindowOp(name) {
  const k = kit();
  const w = k && k.window;
  return !!w && typeof w[name] === 'function';
}

function windowOp(name, arg) {
  if (!canWindowOp(name)) return Promise.reject(new Error('no window operation ' + name));
  const w = kit().window;
  return new Promise((resolve) => resolve(w[name](arg)));
}

const byId = (id) => document.getElementById(id);

function make(tag, cls, text) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Written only when it differs: the same text written again still lays the page
// out. An element that holds one text node keeps it and changes its text: a new
// node for every speaker change would be garbage that, in a window never idle
// for long, the engine collects only after tens of megabytes.
function setText(el, text) {
  if (el.textContent === text) return;
  const only = el.firstChild;
  if (only && only === el.lastChild && only.nodeType === Node.TEXT_NODE) only.data = text;
  else el.textContent = text;
}

const listOf = (v) => (Array.isArray(v) ? v : []);

// ---- the comms state (the protocol is described in pages/bridge.js) ----
//
// The whole state arrives once and then only what changed, each change with
// the next sequence number; a window that loads, or sees a number out of turn,
// asks for the whole state again and ignores changes until it has it.

const RESYNC_AGAIN_MS = 1000;

// A side window is never idle for long and holds little, so its heap never
// nears the size at which the engine collects on its own, and what each update
// leaves (replaced text, layout, style) would stay for hours. The program hands
// its pages the collector as __quorixCollect; a window whose state changed
// collects once, a minute after the change, which takes a page this small a few
// milliseconds. Nothing runs while nothing changes.
const COLLECT_AFTER_MS = 60000;
let collectTimer = null;

function collectSoon() {
  if (collectTimer !== null || typeof window.__quorixCollect !== 'function') return;
  collectTimer = setTimeout(() => {
    collectTimer = null;
    if (typeof window.__quorixCollect === 'function') window.__quorixCollect();
  }, COLLECT_AFTER_MS);
}

// Applies a delta to `snap` in place. Answers what changed: { top: Set of
// fields, nets: Map net id -> Set of fields, order: whether nets came or went
// or moved }, or null when the delta cannot be applied (a patch for a net the
// snapshot lacks, an order naming one): the caller then asks for the whole state.
function applyDelta(snap, byId, delta) {
  const change = { top: new Set(), nets: new Map(), order: false };
  const top = delta.top && typeof delta.top === 'object' ? delta.top : {};
  for (const key of Object.keys(top)) {
    snap[key] = top[key];
    change.top.add(key);
  }
  for (const patch of listOf(delta.nets)) {
    if (!patch || typeof patch !== 'object') continue;
    let net = byId.get(patch.id);
    const fields = new Set();
    if (!net) {
      if (!patch.set || typeof patch.set !== 'object') return null;
      net = {};
      byId.set(patch.id, net);
      change.order = true;
    }
    const set = patch.set && typeof patch.set === 'object' ? patch.set : {};
    for (const key of Object.keys(set)) {
      net[key] = set[key];
      fields.add(key);
    }
    const splice = patch.splice && typeof patch.splice === 'object' ? patch.splice : {};
    for (const key of Object.keys(splice)) {
      const cut = splice[key];
      const list = listOf(net[key]);
      if (!Array.isArray(cut) || cut[0] > list.length) return null;
      net[key] = list.slice(0, cut[0]).concat(listOf(cut[2]), list.slice(cut[0] + cut[1]));
      fields.add(key);
    }
    change.nets.set(patch.id, fields);
  }
  if (Array.isArray(delta.order)) {
    const nets = [];
    for (const id of delta.order) {
      const net = byId.get(id);
      if (!net) return null;
      nets.push(net);
    }
    const keep = new Set(delta.order);
    for (const id of Array.from(byId.keys())) if (!keep.has(id)) byId.delete(id);
    snap.nets = nets;
    change.order = true;
  } else if (change.order) {
    // A new net without an order to place it: only the whole state can say where.
    return null;
  }
  return change;
}

// Calls onState(snapshot, change) with the newest state: change is null for the
// whole state, else what applyDelta answered. The snapshot is one object,
// changed in place from one call to the next.
function feedState(onState) {
  let snap = null;
  let byId = new Map();
  let epoch;
  let seq = null;
  let waiting = false;
  let askedAt = 0;

  function resync() {
    const now = Date.now();
    if (waiting && now - askedAt < RESYNC_AGAIN_MS && now >= askedAt) return;
    waiting = true;
    askedAt = now;
    const k = kit();
    const label = k && k.window && typeof k.window.label === 'string' ? k.window.label : '';
    tell('quorix://state-resync', { label });
  }

  listen('quorix://state', (payload) => {
    if (!payload || typeof payload !== 'object') return;
    snap = payload;
    if (!Array.isArray(snap.nets)) snap.nets = [];
    byId = new Map();
    for (const net of snap.nets) if (net && typeof net === 'object') byId.set(net.id, net);
    // A comms window of the older form sends no sequence: it sends no deltas either.
    epoch = payload.epoch;
    seq = typeof payload.seq === 'number' ? payload.seq : null;
    waiting = false;
    onState(snap, null);
    collectSoon();
  });
  listen('quorix://state-delta', (delta) => {
    if (!delta || typeof delta !== 'object') return;
    if (!snap || seq === null || delta.epoch !== epoch || delta.seq !== seq + 1) {
      resync();
      return;
    }
    const change = applyDelta(snap, byId, delta);
    if (!change) {
      seq = null;
      resync();
      return;
    }
    seq = delta.seq;
    onState(snap, change);
    collectSoon();
  });
  resync();
}
