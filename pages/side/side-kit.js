'use strict';
// The shell's page interface and the DOM helpers the side windows (overlay,
// roster, cam) share. A classic script each page loads before its own, so
// these names are globals of the page. The interface is looked up at every
// use and may be absent (a plain browser): commands then reject, listening
// does nothing, and emit throws so that its callers can say so.
/* exported kit, canInvoke, invoke, events, listen, emit, tell, canWindowOp, windowOp, byId, make, listOf */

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

const listOf = (v) => (Array.isArray(v) ? v : []);
