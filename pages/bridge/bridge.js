// Stand-in desktop bridge: the shell marker, the origin and the command entry.
(function () {
  'use strict';
  window.__QUORIX_SHELL__ = true;
  var origin = String(window.__QUORIX_ORIGIN__ || '').replace(/\/+$/, '');
  if (!origin) {
    try { origin = String(localStorage.getItem('quorix_origin') || '').replace(/\/+$/, ''); } catch (e) { origin = ''; }
  }
  window.__QUORIX_ORIGIN__ = origin;
  function invoke(cmd, args) {
    var kit = window.__QUORIX_KIT__;
    if (kit && typeof kit.invoke === 'function') return kit.invoke(cmd, args || {});
    return Promise.reject(new Error('not running in the QUORIX client'));
  }
  window.__QUORIX_INVOKE__ = invoke;
})();
