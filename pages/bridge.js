// QUORIX desktop bridge.
//
// The shell injects this script into the main window's top frame, after its own
// lines that set window.__QUORIX_ORIGIN__ and window.__QUORIX_PREFS__, and runs
// it on every document the window loads (the first-run setup page and the comms
// page) before any script of that document. It joins the built-in comms page to
// the configured server and to the program:
//   - relative fetches go to the server origin;
//   - window.__QUORIX_INVOKE__ is the page's one way into the shell's commands;
//   - on the comms page: HOTKEYS and the OVERLAY cluster in the header, the
//     browser-only push-to-talk hint removed, held hotkeys released on LOG OUT;
//   - the global hotkeys stand down while a text field has the focus, and the
//     reload keys never reload this window;
//   - update notices are shown in whatever page is loaded;
//   - the comms page checks in with the hotkey dispatcher, feeds its state to the
//     overlay, roster and cam windows, and takes the overlay's collapse and
//     net-control clicks through its own handlers.
//
// Everything sits inside one function so that none of our names can collide with
// the top-level bindings of the page's own classic script.
(function () {
  'use strict';

  // ---- The shell's page interface -------------------------------------------
  //
  // The one place that knows where the shell's page interface lives:
  //   window.__QUORIX_KIT__ = {
  //     invoke(cmd, args)                    -> Promise of the command's JSON answer,
  //                                             rejected with its failure text
  //     event.listen(name, handler)          -> Promise of an unlisten function;
  //                                             handler(payload, name, from) per event,
  //                                             from: the sending window's label, or
  //                                             null when the program sent it
  //     event.emit(name, payload)            -> to every window
  //     event.emitTo(label, name, payload)   -> to the window with that label
  //     window.*, app.*                      -> not used here
  //   }
  // It is looked up at every use, never cached, so an interface that arrives
  // after this script still works.
  function kit() {
    const k = window.__QUORIX_KIT__;
    return k && typeof k === 'object' ? k : null;
  }

  function kitEvents() {
    const k = kit();
    return k && k.event && typeof k.event === 'object' ? k.event : null;
  }

  function invoke(cmd, args) {
    const k = kit();
    if (!k || typeof k.invoke !== 'function') {
      return Promise.reject(new Error('not running in the QUORIX client'));
    }
    // A throwing interface becomes a rejection: every caller here only handles promises.
    return new Promise((resolve) => resolve(k.invoke(cmd, args === undefined ? {} : args)));
  }

  // Listens when the interface has events; a failed listen costs nothing.
  function listen(name, handler) {
    const events = kitEvents();
    if (!events || typeof events.listen !== 'function') return;
    try {
      const done = events.listen(name, handler);
      if (done && typeof done.then === 'function') done.then(null, () => {});
    } catch (_) { /* no events then */ }
  }

  function reasonText(err) {
    return err && err.message ? err.message : err;
  }

  function diag(msg) {
    invoke('diag', { msg }).catch(() => {});
  }

  // ---- Start ------------------------------------------------------------------

  window.__QUORIX_SHELL__ = true;

  // The injected origin is fixed when the window is built; after the first-run page
  // stored an origin, the comms page of the same run finds it in local storage.
  // White space is trimmed as well, as the shell does when it decides whether an
  // origin is set at all: an origin of blanks opens the setup page, which must then
  // win over the blanks.
  function cleanOrigin(value) {
    return (typeof value === 'string' ? value : '').trim().replace(/\/+$/, '');
  }

  let ORIGIN = cleanOrigin(window.__QUORIX_ORIGIN__);
  if (!ORIGIN) {
    try {
      ORIGIN = cleanOrigin(window.localStorage.getItem('quorix_origin'));
    } catch (_) {
      ORIGIN = '';
    }
  }
  window.__QUORIX_ORIGIN__ = ORIGIN;

  // ---- Routing ----------------------------------------------------------------
  //
  // Only text paths beginning with "/" are sent to the server ("//x" included);
  // absolute addresses, URL and Request objects pass untouched, and so does
  // everything while no origin is known.
  if (typeof window.fetch === 'function') {
    const nativeFetch = window.fetch.bind(window);
    window.fetch = function (input, init) {
      let target = input;
      try {
        if (ORIGIN && typeof input === 'string' && input.charAt(0) === '/') target = ORIGIN + input;
      } catch (_) {
        target = input;
      }
      return nativeFetch(target, init);
    };
  }

  window.__QUORIX_INVOKE__ = invoke;

  // ---- Typing guard -------------------------------------------------------------
  //
  // The shell's push-to-talk keys are global; while a text field has the focus the
  // shell lets key-downs match no bind (releases always land).
  const TEXT_INPUT_TYPES = new Set([
    'text', 'search', 'email', 'url', 'tel', 'password', 'number',
    'date', 'time', 'datetime-local', 'month', 'week',
  ]);

  function isField(el) {
    if (!el || !el.tagName) return false;
    const tag = String(el.tagName).toLowerCase();
    if (tag === 'input') {
      const type = (el.getAttribute('type') || 'text').toLowerCase();
      return TEXT_INPUT_TYPES.has(type);
    }
    // A select list counts: its type-ahead takes letters as a text box does.
    if (tag === 'textarea' || tag === 'select') return true;
    return el.isContentEditable === true;
  }

  let typing = false;

  function setTyping(state) {
    const next = !!state;
    if (next === typing) return;
    typing = next;
    invoke('set_typing', { typing: next }).catch(() => {});
  }

  document.addEventListener('focusin', (ev) => setTyping(isField(ev.target)), true);
  // Focus leaves before the next element takes it: look one tick later, so that
  // tabbing between two fields does not re-arm the hotkeys for a moment.
  document.addEventListener('focusout', () => {
    setTimeout(() => setTyping(isField(document.activeElement)), 0);
  }, true);
  // Switching to the game keeps the DOM focus in the field.
  window.addEventListener('blur', () => setTyping(false));
  window.addEventListener('focus', () => setTyping(isField(document.activeElement)));

  // ---- Reload keys --------------------------------------------------------------
  //
  // A reload drops every voice room. Exactly the reload chords are cancelled and
  // the event still propagates: one more key eaten could be a push-to-talk key or a
  // character being typed.
  function isReloadChord(ev) {
    if (!ev || ev.altKey || ev.metaKey) return false;
    const key = ev.key || '';
    if (key === 'F5') return true;
    return !!ev.ctrlKey && (key === 'r' || key === 'R');
  }

  window.addEventListener('keydown', (ev) => {
    if (isReloadChord(ev)) ev.preventDefault();
  }, true);

  // ---- Header affordances (comms page only) ---------------------------------------

  // header-status, header-btn and status-chip are the bridge's contract names; the
  // built-in comms page calls the same things status-row, hbtn and chip. Either works.
  const HEADER_ROW = '.header-status, .status-row';
  const BUTTON_CLASSES = ['header-btn', 'hbtn'];
  const LABEL_CLASSES = ['status-chip', 'chip'];

  const byId = (id) => document.getElementById(id);
  const isCommsPage = () => !!byId('pttBtn');

  function makeButton(id, text) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.id = id;
    btn.classList.add(...BUTTON_CLASSES);
    btn.textContent = text;
    return btn;
  }

  function addSettingsButton() {
    if (!isCommsPage() || byId('quorixSettingsBtn')) return;
    const row = document.querySelector(HEADER_ROW);
    if (!row) return;
    const btn = makeButton('quorixSettingsBtn', 'HOTKEYS');
    btn.title = 'Hotkeys, home net, Discord mute, overlay';
    btn.addEventListener('click', () => {
      invoke('open_settings').catch((err) => {
        diag('open_settings REJECTED: ' + reasonText(err));
        console.error('[quorix]', err);
      });
    });
    const accounts = byId('manageAccountsBtn');
    if (accounts && accounts.parentNode) accounts.parentNode.insertBefore(btn, accounts);
    else row.appendChild(btn);
  }

  // Both flags change only when the shell reports; a click only asks.
  let overlayInteractive = false;
  let overlayVisible = false;
  let unlockBtn = null;
  let overlayShowBtn = null;

  function paintOverlay() {
    if (unlockBtn) {
      if (overlayInteractive) {
        unlockBtn.textContent = 'LOCK';
        unlockBtn.title = 'The HUD overlay is taking mouse clicks. Click to hand the mouse back to the game.';
        unlockBtn.classList.add('alert');
      } else {
        unlockBtn.textContent = 'UNLOCK';
        unlockBtn.title = overlayVisible
          ? 'The HUD overlay is click-through, so its LISTEN / TX / ear controls and rosters cannot be clicked. Click to unlock it.'
          : 'Show the HUD overlay and unlock it in one click, so its controls and rosters can be clicked.';
        unlockBtn.classList.remove('alert');
      }
    }
    if (overlayShowBtn) {
      overlayShowBtn.textContent = overlayVisible ? 'HIDE' : 'SHOW';
      overlayShowBtn.title = overlayVisible
        ? 'Put the HUD overlay away. Works whether it is locked or not.'
        : 'Draw the HUD overlay over the game again. It stays click-through until you unlock it.';
    }
  }

  function addOverlayCluster() {
    if (!isCommsPage() || byId('quorixUnlockBtn')) return;
    const row = document.querySelector(HEADER_ROW);
    if (!row) return;

    const cluster = document.createElement('div');
    cluster.id = 'quorixOverlayCluster';
    cluster.style.display = 'flex';
    cluster.style.alignItems = 'center';
    cluster.style.gap = '4px';
    const label = document.createElement('span');
    label.classList.add(...LABEL_CLASSES);
    label.textContent = 'OVERLAY';
    overlayShowBtn = makeButton('quorixOverlayShowBtn', 'SHOW');
    unlockBtn = makeButton('quorixUnlockBtn', 'UNLOCK');
    cluster.append(label, overlayShowBtn, unlockBtn);

    overlayShowBtn.addEventListener('click', () => {
      invoke('set_overlay_visible', { visible: !overlayVisible }).catch((err) => {
        diag('set_overlay_visible REJECTED: ' + reasonText(err));
      });
    });
    unlockBtn.addEventListener('click', () => {
      invoke('set_overlay_interactive', { interactive: !overlayInteractive }).catch((err) => {
        diag('set_overlay_interactive REJECTED: ' + reasonText(err));
      });
    });

    paintOverlay();
    const before = byId('quorixSettingsBtn') || byId('manageAccountsBtn');
    if (before && before.parentNode) before.parentNode.insertBefore(cluster, before);
    else row.appendChild(cluster);

    listen('quorix://overlay-mode', (payload) => { overlayInteractive = !!payload; paintOverlay(); });
    listen('quorix://overlay-visible', (payload) => { overlayVisible = !!payload; paintOverlay(); });
    // An event sent before this document existed is lost; the query covers it.
    invoke('overlay_mode').then((v) => { overlayInteractive = !!v; paintOverlay(); }, () => {});
    invoke('overlay_visible').then((v) => { overlayVisible = !!v; paintOverlay(); }, () => {});
  }

  // The comms page's hint about its browser push-to-talk key, which does nothing here.
  function removePttHint() {
    const hint = document.querySelector('.ptt-hint');
    if (hint) hint.remove();
  }

  // Tied to the confirmation, not the LOG OUT click: a cancelled logout keeps
  // whatever hotkey is held.
  function armLogoutRelease() {
    window.addEventListener('quorix:logout-confirmed', () => {
      invoke('release_all').catch(() => {});
    });
  }

  // ---- Update notice ----------------------------------------------------------------
  //
  // An install at start-up closes the program a few seconds after it opened; one
  // line of text says why, on the setup page too.
  const BANNER_LIFE_MS = 30000;
  let lastUpdateNotice = '';
  let updateBanner = null;
  let bannerExpiry = null;

  function noticeText(state, version, reason) {
    if (state === 'failed') {
      return 'Update to ' + version + ' did not complete' + (reason ? ' (' + reason + ')' : '')
        + '. QUORIX keeps running this version and will retry at the next launch.';
    }
    if (state === 'available') {
      return 'QUORIX ' + version + ' is available. Update from the notice in the comms window when you are clear.';
    }
    return 'QUORIX is updating to ' + version + '. The app will close and restart itself in a moment.';
  }

  // The setup page loads no comms style sheet, so the banner carries its own look.
  const BANNER_STYLE = [
    'position: fixed', 'top: 12px', 'left: 50%', 'transform: translateX(-50%)',
    'z-index: 2147483647', 'background: #0a1418', 'color: #4deeea',
    'border: 1px solid #4deeea', 'padding: 10px 16px',
    "font: 12px/1.5 Consolas, 'Lucida Console', monospace", 'letter-spacing: .5px',
    'max-width: 80%', 'text-align: center',
  ].join('; ');

  function showBanner(state, text) {
    try {
      if (!updateBanner) {
        updateBanner = document.createElement('div');
        updateBanner.setAttribute('role', 'status');
        updateBanner.style.cssText = BANNER_STYLE;
        (document.body || document.documentElement).appendChild(updateBanner);
      }
      updateBanner.textContent = text;
      // Each text gets its own 30 s; an "updating" text stays until the program
      // closes, whatever expiry an earlier notice had set.
      clearTimeout(bannerExpiry);
      bannerExpiry = null;
      if (state === 'failed' || state === 'available') {
        const banner = updateBanner;
        bannerExpiry = setTimeout(() => {
          bannerExpiry = null;
          try { banner.remove(); } catch (_) { /* nothing to remove */ }
          if (updateBanner === banner) updateBanner = null;
        }, BANNER_LIFE_MS);
      }
    } catch (_) { /* a notice never costs the page anything */ }
  }

  function takeUpdateNotice(notice) {
    if (!notice || typeof notice !== 'object') return;
    const version = notice.version == null ? '' : String(notice.version);
    if (!version) return;
    const state = notice.state == null ? '' : String(notice.state);
    // Why an install failed, when the shell knows (its installer said so).
    const reason = typeof notice.reason === 'string' ? notice.reason : '';
    // The query and the event can deliver the same notice.
    const key = state + ' ' + version;
    if (key === lastUpdateNotice) return;
    lastUpdateNotice = key;

    const app = window.QUORIX_APP;
    if (state === 'available' && app && typeof app.noteUpdateAvailable === 'function') {
      // Only the comms page knows whether the operator is transmitting.
      try {
        app.noteUpdateAvailable(version);
        return;
      } catch (_) { /* fall back to a toast or the banner */ }
    }
    if (state === 'failed' && app && typeof app.updateFailed === 'function') {
      try { app.updateFailed(version, reason); } catch (_) { /* still shown below */ }
    }

    const text = noticeText(state, version, reason);
    if (typeof window.showToast === 'function') {
      try {
        window.showToast('AUTO-UPDATE', text);
        return;
      } catch (_) { /* fall back to the banner */ }
    }
    showBanner(state, text);
  }

  function armUpdateNotice() {
    listen('quorix://update', takeUpdateNotice);
    // The start-up install can publish before this document existed.
    invoke('update_status').then(takeUpdateNotice, () => {});
  }

  // ---- The side windows' feed and the check-in (comms page only) ----------------------
  //
  // Every 200 ms the comms page's state goes to the overlay, roster and cam
  // windows, but only what changed. The feed is polled, never pushed: a side
  // window that is closed or hung can never delay transmission. The same timer
  // checks in with the hotkey dispatcher.
  //
  // The protocol (the side windows' half is feedState in pages/side/side-kit.js):
  //   "quorix://state"        the whole state: the snapshot's fields, plus `epoch`
  //                           (this page load) and `seq` (the version it shows).
  //                           Sent at the first tick, and to a window that asks.
  //   "quorix://state-delta"  { epoch, seq, top?, order?, nets? }: what changed
  //                           from version seq - 1 to seq. `top` holds the changed
  //                           top-level fields; `order` every net id in order,
  //                           only when the nets or their order changed (a net
  //                           left out is gone); `nets` one patch per changed or
  //                           new net: { id, set?: { field: value },
  //                           splice?: { field: [at, removed, items] } }, a list
  //                           field (cam, speakers, peers, ops) changed by one
  //                           splice over the span where it differs.
  //   "quorix://state-resync" { label }, from a side window: it loaded, or saw
  //                           a delta whose epoch or seq did not follow its own.
  //                           Answered at once with the whole state, to that
  //                           window alone when it names itself.
  // A comms page without overlayFeed gets the older form: the whole snapshot,
  // without epoch or seq, whenever its JSON text changed.

  const STATE_INTERVAL_MS = 200;
  const CHECK_IN_MS = 1000;
  let lastCheckIn = 0;
  let lastStateText = '';

  // Signed in means the comms page has let an approved operator in: its current
  // session object is live and holds the operator. `session` is a top-level
  // binding of the page's classic script, which shares the global scope with this
  // script without being a property of window; typeof guards a page that lacks
  // it, the catch a binding not yet initialised.
  function operatorSignedIn() {
    try {
      /* global session */
      return typeof session !== 'undefined' && !!session && typeof session === 'object' && session.live === true &&
        !!session.user && typeof session.user === 'object';
    } catch (_) {
      return false;
    }
  }

  function checkIn() {
    lastCheckIn = Date.now();
    invoke('webview_ping', { signedIn: operatorSignedIn() }).catch(() => {});
  }

  // A missing accessor, or one that throws, means no snapshot this tick.
  function readOverlayState(app) {
    if (!app || typeof app.overlayState !== 'function') return null;
    try {
      const state = app.overlayState();
      return state && typeof state === 'object' ? state : null;
    } catch (_) {
      return null;
    }
  }

  function readOverlayFeed(app) {
    try {
      const feed = app.overlayFeed();
      return feed && typeof feed === 'object' && feed.top && typeof feed.top === 'object' && Array.isArray(feed.nets) ? feed : null;
    } catch (_) {
      return null;
    }
  }

  // A broadcast never costs the comms page anything: a refusal is not repeated.
  function send(name, payload, label) {
    const events = kitEvents();
    try {
      const sent = label && typeof events.emitTo === 'function' ? events.emitTo(label, name, payload) : events.emit(name, payload);
      if (sent && typeof sent.then === 'function') sent.then(null, () => {});
    } catch (_) { /* lost: the window that misses it asks again */ }
  }

  // The whole snapshot whenever its JSON text changed.
  function pumpWhole(app) {
    const state = readOverlayState(app);
    if (!state) return;
    let text;
    try {
      text = JSON.stringify(state);
    } catch (_) {
      return;
    }
    if (typeof text !== 'string' || text === lastStateText) return;
    // Stored first: a refused emit is not repeated until the state changes again.
    lastStateText = text;
    send('quorix://state', state);
  }

  const feedEpoch = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
  let feedSeq = 0;
  let sent = null;              // { top, ids, nets: Map id -> entry } as last sent
  const resyncs = new Set();    // window labels owed the whole state; '' for every window

  function sameItem(a, b) {
    if (a === b) return true;
    if (!a || !b || typeof a !== 'object' || typeof b !== 'object' || Array.isArray(a) || Array.isArray(b)) return false;
    const keys = Object.keys(b);
    if (Object.keys(a).length !== keys.length) return false;
    for (const k of keys) if (a[k] !== b[k]) return false;
    return true;
  }

  // One splice that turns `a` into `b`: what lies between their common start and
  // common end. Null when they are the same.
  function listSplice(a, b) {
    let head = 0;
    const most = Math.min(a.length, b.length);
    while (head < most && sameItem(a[head], b[head])) head += 1;
    if (head === a.length && head === b.length) return null;
    let tail = 0;
    while (tail < most - head && sameItem(a[a.length - 1 - tail], b[b.length - 1 - tail])) tail += 1;
    return [head, a.length - head - tail, b.slice(head, b.length - tail)];
  }

  function netPatch(before, after) {
    const patch = { id: after.id };
    let set = null;
    let splice = null;
    for (const key of Object.keys(after)) {
      const was = before[key];
      const now = after[key];
      if (Array.isArray(now) && Array.isArray(was)) {
        const cut = listSplice(was, now);
        if (cut) (splice = splice || {})[key] = cut;
      } else if (!sameItem(was, now)) {
        (set = set || {})[key] = now;
      }
    }
    if (set) patch.set = set;
    if (splice) patch.splice = splice;
    return set || splice ? patch : null;
  }

  function sameIds(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
    return true;
  }

  function remember(feed) {
    sent = { top: feed.top, ids: feed.nets.map((n) => n.id), nets: new Map(feed.nets.map((n) => [n.id, n])) };
  }

  function wholeState(feed) {
    return Object.assign({}, feed.top, { nets: feed.nets, epoch: feedEpoch, seq: feedSeq });
  }

  // What changed since the last tick, or null.
  function feedDelta(feed) {
    const delta = {};
    let changed = false;
    for (const key of Object.keys(feed.top)) {
      if (!sameItem(sent.top[key], feed.top[key])) {
        (delta.top = delta.top || {})[key] = feed.top[key];
        changed = true;
      }
    }
    const ids = feed.nets.map((n) => n.id);
    if (!sameIds(sent.ids, ids)) {
      delta.order = ids;
      changed = true;
    }
    for (const net of feed.nets) {
      const was = sent.nets.get(net.id);
      if (was === net) continue;
      const patch = was ? netPatch(was, net) : { id: net.id, set: net };
      if (!patch) continue;
      (delta.nets = delta.nets || []).push(patch);
      changed = true;
    }
    return changed ? delta : null;
  }

  function pumpFeed(app) {
    const feed = readOverlayFeed(app);
    if (!feed) return;
    if (!sent) {
      remember(feed);
      resyncs.clear();
      send('quorix://state', wholeState(feed));
      return;
    }
    const delta = feedDelta(feed);
    remember(feed);
    if (delta) {
      feedSeq += 1;
      delta.epoch = feedEpoch;
      delta.seq = feedSeq;
      send('quorix://state-delta', delta);
    }
    if (!resyncs.size) return;
    const whole = wholeState(feed);
    if (resyncs.has('')) send('quorix://state', whole);
    else for (const label of resyncs) send('quorix://state', whole, label);
    resyncs.clear();
  }

  function pushState() {
    const app = window.QUORIX_APP;
    if (!app) return;
    const events = kitEvents();
    if (!events || typeof events.emit !== 'function') return;
    if (typeof app.overlayFeed === 'function') pumpFeed(app);
    else pumpWhole(app);
  }

  function pumpState() {
    const since = Date.now() - lastCheckIn;
    // A clock set back must not silence the check-in until it catches up.
    if (since >= CHECK_IN_MS || since < 0) checkIn();
    pushState();
  }

  // A side window that (re)loaded or missed a delta: the whole state, at once.
  function armResyncListener() {
    listen('quorix://state-resync', (payload) => {
      const label = payload && typeof payload === 'object' && typeof payload.label === 'string' ? payload.label : '';
      resyncs.add(label);
      pushState();
    });
  }

  // ---- Relays from the overlay (comms page only) ----------------------------------------
  //
  // Switchboards only: the comms page's own handlers, the ones its buttons call,
  // do the work, so it stays the one authority on what is transmitted. Nothing
  // is retried or queued: a transmission change that did not happen now must not
  // happen later on its own.

  const NET_CONTROLS = new Map([
    ['listen', 'toggleListen'],
    ['tx', 'toggleTx'],
    ['ear', 'cycleNetPan'],
  ]);

  function armCollapseListener() {
    listen('quorix://collapse', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const app = window.QUORIX_APP;
      if (!app || typeof app.setCollapsed !== 'function') return;
      try { app.setCollapsed(p.id, p.collapsed); } catch (_) { /* the next snapshot shows no change */ }
    });
  }

  function armNetControlListener() {
    listen('quorix://net-control', (payload) => {
      const p = payload && typeof payload === 'object' ? payload : {};
      const control = p.control;
      const id = p.id;
      // An unrecognised control is never guessed at.
      const member = typeof control === 'string' ? NET_CONTROLS.get(control) : undefined;
      const app = window.QUORIX_APP;
      if (!member || id === undefined || id === null || id === '' || !app || typeof app[member] !== 'function') {
        diag('overlay net control dropped: ' + control + ' on ' + id);
        return;
      }
      let result;
      try {
        result = app[member](id);
      } catch (err) {
        diag('overlay net control ' + control + ' threw: ' + reasonText(err));
        return;
      }
      Promise.resolve(result).then(null, (err) => {
        diag('overlay net control ' + control + ' failed: ' + reasonText(err));
      });
    });
  }

  // ---- Boot -------------------------------------------------------------------------

  function boot() {
    addSettingsButton();
    addOverlayCluster();
    removePttHint();
    armLogoutRelease();
    armUpdateNotice();
    if (!isCommsPage()) return;
    armCollapseListener();
    armNetControlListener();
    armResyncListener();
    // The page says when an operator signs in or out, so the dispatcher hears it
    // at once rather than on the next second's check-in.
    window.addEventListener('quorix:session-changed', checkIn);
    setInterval(pumpState, STATE_INTERVAL_MS);
    // The cam compositor is a section of the comms page itself, which arms it:
    // it draws the page's own share elements and shares nothing with this pump.
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})();
