// Applies the stored UI scale and theme before the body is parsed, so no frame is
// ever painted at the wrong size or in the wrong colours. It must decide exactly
// as prefRead does after seeding; the page script re-applies both afterwards.
(function () {
  var root = document.documentElement;
  var snapshot = null;
  try {
    var injected = window.__QUORIX_PREFS__;
    if (injected && typeof injected === 'object' && !Array.isArray(injected)) snapshot = injected;
  } catch (e) { /* no shell snapshot */ }

  function read(key) {
    if (snapshot) {
      try {
        var own = window.sessionStorage.getItem(key);
        if (typeof own === 'string') return own;
      } catch (e) { /* blocked storage reads as nothing */ }
      try {
        if (typeof snapshot[key] === 'string') return snapshot[key];
      } catch (e) { /* a hostile getter reads as nothing */ }
    }
    try {
      var local = window.localStorage.getItem(key);
      if (typeof local === 'string') return local;
    } catch (e) { /* blocked storage reads as nothing */ }
    return null;
  }

  var text = read('quorix_ui_scale');
  var scale = parseInt(text, 10);
  if ([90, 100, 110, 125, 150].indexOf(scale) < 0) scale = 100;
  root.style.zoom = scale + '%';
  root.style.setProperty('--ui-zoom', String(scale / 100));
  if (read('quorix_theme') === 'light') root.setAttribute('data-theme', 'light');
})();
