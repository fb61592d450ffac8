// The shell page interface, injected into the top frame of every window before
// any page script: window.__QUORIX_KIT__.
//
//   invoke(cmd, args)              -> Promise of the command's answer; rejects with its text
//   event.listen(name, handler)    -> Promise of an unlisten function; handler(payload, name, from)
//   event.emit(name, payload)      -> to every window, this one included
//   event.emitTo(label, name, payload)
//     An event goes out only if the program's event table lets this window's
//     page send it; otherwise the promise rejects and no window receives it.
//     `from` is stamped by the program: the label of the sending window, or
//     null when the program itself sent the event.
//   window.label, window.show(), hide(), close(), setFocus(), setPosition(x, y),
//   setSize(w, h), startDragging(), startResizeDragging(dir), isVisible(), ...
//   app.getVersion(), getName(), getIdentifier()
//   window.open(...) -> null at once: the program opens no window for a page
//
// Elements carrying data-quorix-drag-region move the window when dragged.
// Everything travels over the web channel; the program answers only pages of
// the application origin, and only what the window's grant allows, so this
// script is convenience, not the boundary.
//
// One channel serves the window's documents one after the other, and a reload
// does not wait for the answers of the document it replaces. So each document
// names itself (DOCUMENT: 128 random bits as 32 hex digits, the only shape of
// name the program answers) in every call; the program stamps answers
// and events with the name of the document they are for, and this document
// takes only its own. The channel's own answers to a replaced document's
// messages are dropped before the channel script sees them.
(function () {
  'use strict';
  if (window.top !== window.self || window.__QUORIX_KIT__) return;
  if (location.protocol !== 'quorixapp:') return;

  var QWebChannel = (function () {
    /*QWEBCHANNEL*/
    return QWebChannel;
  })();

  var LABEL = /*LABEL*/;
  var DOCUMENT = (function () {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (w) { return ('0000000' + w.toString(16)).slice(-8); }).join('');
  })();
  var nextId = 1;
  var calls = Object.create(null);
  var queued = [];
  var channelObject = null;
  var handlers = Object.create(null);
  var nextHandler = 1;

  function send(op, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e && e.message || e));
        return;
      }
      var id = nextId++;
      calls[id] = { resolve: resolve, reject: reject };
      if (channelObject) channelObject.call(DOCUMENT, id, op, text);
      else queued.push([id, op, text]);
    });
  }

  function onReply(doc, id, ok, json) {
    if (doc !== DOCUMENT) return;
    var c = calls[id];
    if (!c) return;
    delete calls[id];
    var value;
    try { value = JSON.parse(json); } catch (e) { value = json; }
    if (ok) c.resolve(value); else c.reject(value);
  }

  function onEvent(doc, name, json, from) {
    if (doc !== DOCUMENT) return;
    var list = handlers[name];
    if (!list) return;
    var payload;
    try { payload = JSON.parse(json); } catch (e) { payload = null; }
    var sender = from ? String(from) : null;
    list.slice().forEach(function (h) {
      try { h.fn(payload, name, sender); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  // The channel script between this document and the transport: it sees an
  // answer (type 10) only to a message this document sent, and nothing else
  // before it is set up; the channel script would throw on a stranger's.
  function ownMessages(transport) {
    var asked = Object.create(null);
    var inner = {
      ready: false,
      onmessage: null,
      send: function (text) {
        try {
          var sent = typeof text === 'string' ? JSON.parse(text) : text;
          if (sent && sent.id !== undefined) asked[sent.id] = true;
        } catch (e) { /* sent as it is; its answer, if any, is dropped */ }
        transport.send(text);
      },
    };
    transport.onmessage = function (message) {
      var data = message.data;
      if (typeof data === 'string') {
        try { data = JSON.parse(data); } catch (e) { return; }
      }
      if (!data || !inner.onmessage) return;
      if (data.type === 10) {
        if (!(data.id in asked)) return;
        delete asked[data.id];
      } else if (!inner.ready) {
        return;
      }
      inner.onmessage({ data: data });
    };
    return inner;
  }

  var tries = 0;
  function connect() {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      if (++tries < 500) setTimeout(connect, 10);
      return;
    }
    var own = ownMessages(transport);
    new QWebChannel(own, function (channel) {
      own.ready = true;
      var obj = channel.objects.quorix;
      obj.reply.connect(onReply);
      obj.event.connect(onEvent);
      channelObject = obj;
      queued.splice(0).forEach(function (q) { obj.call(DOCUMENT, q[0], q[1], q[2]); });
    });
  }
  connect();

  function listen(name, fn) {
    if (typeof fn !== 'function') return Promise.reject('listen needs a handler');
    name = String(name);
    return send('event.listen', { event: name }).then(function () {
      var entry = { id: nextHandler++, fn: fn };
      (handlers[name] = handlers[name] || []).push(entry);
      var done = false;
      return function unlisten() {
        if (done) return;
        done = true;
        handlers[name] = (handlers[name] || []).filter(function (h) { return h !== entry; });
        if (!handlers[name].length) delete handlers[name];
        send('event.unlisten', { event: name }).catch(function () {});
      };
    });
  }

  function op(name) {
    return function (args) { return send(name, args); };
  }

  var win = {
    label: LABEL,
    show: op('window.show'),
    hide: op('window.hide'),
    close: op('window.close'),
    setFocus: op('window.setFocus'),
    setPosition: function (x, y) { return send('window.setPosition', { x: x, y: y }); },
    setSize: function (w, h) { return send('window.setSize', { width: w, height: h }); },
    startDragging: op('window.startDragging'),
    startResizeDragging: function (direction) {
      return send('window.startResizeDragging', { direction: direction || 'SouthEast' });
    },
    isVisible: op('window.isVisible'),
    isMinimized: op('window.isMinimized'),
    isMaximized: op('window.isMaximized'),
    isFocused: op('window.isFocused'),
    title: op('window.title'),
    scaleFactor: op('window.scaleFactor'),
    innerPosition: op('window.innerPosition'),
    outerPosition: op('window.outerPosition'),
    innerSize: op('window.innerSize'),
    outerSize: op('window.outerSize'),
    toggleMaximize: op('window.toggleMaximize'),
    setAlwaysOnTop: function (on) { return send('window.setAlwaysOnTop', { on: !!on }); },
    create: function (label, options) { return send('window.create', { label: label, options: options || {} }); },
  };

  var kit = {
    invoke: function (cmd, args) { return send('invoke', { cmd: String(cmd), args: args === undefined ? {} : args }); },
    event: {
      listen: listen,
      emit: function (name, payload) { return send('event.emit', { event: String(name), payload: payload === undefined ? null : payload }); },
      emitTo: function (label, name, payload) {
        return send('event.emitTo', { target: String(label), event: String(name), payload: payload === undefined ? null : payload });
      },
    },
    window: win,
    app: {
      getVersion: op('app.version'),
      getName: op('app.name'),
      getIdentifier: op('app.identifier'),
    },
  };
  Object.freeze(kit.event);
  Object.freeze(kit.window);
  Object.freeze(kit.app);
  Object.defineProperty(window, '__QUORIX_KIT__', { value: Object.freeze(kit), writable: false, configurable: false });

  // The program opens no window for a page (an address to show goes to the
  // operator's browser through its commands), so window.open answers at once
  // as a blocked popup does, with null, instead of making a window the engine
  // has nowhere to put and the page waits on.
  Object.defineProperty(window, 'open', { value: function open() { return null; }, writable: false, configurable: false });

  window.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !e.target || typeof e.target.closest !== 'function') return;
    if (e.target.closest('[data-quorix-drag-region]')) send('window.startDragging').catch(function () {});
  }, true);
})();
