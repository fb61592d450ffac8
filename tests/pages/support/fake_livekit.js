// A fake of the LiveKit browser client that page tests drive in Chromium.
//
// How tests use it:
//   const { installFakeLivekit } = require('./support/fake_livekit');
//   await installFakeLivekit(page);              // before page.goto(...)
//   ... the page sees window.LivekitClient (the pinned library, still loaded by the
//   page's own script tag, cannot replace it) ...
//   await page.evaluate(() => __fakeLivekit.addParticipant('net-1', 'BRAVO'));
//   await page.evaluate(() => __fakeLivekit.publishAudio('net-1', 'BRAVO'));
//   await page.evaluate(() => __fakeLivekit.setMuted('net-1', 'BRAVO', 'microphone', false));
//   const ops = await page.evaluate(() => __fakeLivekit.log);   // ordered operations
//   await page.evaluate(() => __fakeLivekit.setUnmuteDelay(300)); // unmute() lands late
//   await page.evaluate(() => __fakeLivekit.setPublishDelay(300)); // publishTrack() takes its time
//   await page.evaluate(() => __fakeLivekit.holdConnects());  // connects wait ...
//   await page.evaluate(() => __fakeLivekit.releaseConnects()); // ... until released
//   await page.evaluate(() => __fakeLivekit.holdPublishes());  // publishTrack() waits likewise
//   await page.evaluate(() => __fakeLivekit.releasePublishes()); // ... until released
//   await page.evaluate(() => __fakeLivekit.holdUnmutes());  // unmute() waits likewise
//   await page.evaluate(() => __fakeLivekit.setDisconnectDelay(300)); // disconnect() takes its time
//   await page.evaluate(() => __fakeLivekit.holdDisconnects());  // disconnect() waits likewise
//   await page.evaluate(() => __fakeLivekit.releaseDisconnects()); // ... until released
//   await page.evaluate(() => __fakeLivekit.fullReconnect('net-1')); // republish, then Reconnected
//   await page.evaluate(() => __fakeLivekit.setJitter(7, 200)); // every operation waits a seeded 0-200 ms
//
// Rooms: Room#connect(url, token) joins the room the token names. A token of the
// form "fake." + base64url(JSON {room, identity}) names both (fakeToken() below
// builds one for a fake server route); any other token is taken as the room name
// and the identity is "SELF". Remote tracks are real MediaStreamTracks: audio from
// a WebAudio oscillator, video from a canvas, so attach() plays real media.
// Every page-side operation (connect, disconnect, publishTrack, unpublishTrack,
// publishData, mute, unmute, setSubscribed, setVolume, attach, detach,
// setScreenShareEnabled, a screen sender's setParameters) is appended to
// __fakeLivekit.log in call order. holdPicker() keeps setScreenShareEnabled(true)
// waiting, as the platform's screen picker does, until answerPicker().
// Local tracks behave like the library's for a track the page supplied itself:
// mute() disables the media track and unmute() enables it again (after the
// unmute delay, when one is set), so the gate's own recheck is what keeps a late
// unmute silent. publishTrack records whether the track went out muted and
// whether its media track was enabled at that moment.
// Enum values and event names are checked against the pinned library by
// tests/pages/livekit_contract.test.js; add here only what that library has.

'use strict';

function fakeLivekitMain() {
  // mulberry32, as the fake server's: this copy runs inside the page, so it cannot import.
  function seededRandom(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  const log = [];
  const rooms = new Map(); // room name -> connected Room
  const policy = {
    connectDelayMs: 0, disconnectDelayMs: 0, failConnect: new Map(), unmuteDelayMs: 0, failPublish: new Map(),
    connectGate: null, heldConnects: 0, disconnectGate: null, heldDisconnects: 0,
    publishDelayMs: 0, publishGate: null, heldPublishes: 0,
    unmuteGate: null, heldUnmutes: 0,
    holdPicker: false, pickers: [],
    jitter: null,
  };
  // A seeded random wait on every operation, so a race test can replay a failing order.
  const jitterWait = () => {
    if (!policy.jitter) return null;
    const ms = Math.floor(policy.jitter() * policy.jitterMaxMs);
    return ms ? new Promise((r) => setTimeout(r, ms)) : null;
  };
  // A gate (policy.connectGate, policy.disconnectGate, policy.publishGate, policy.unmuteGate) holds its calls until opened.
  const closeGate = (key) => {
    let open;
    const promise = new Promise((r) => { open = r; });
    policy[key] = { promise, open };
  };
  const openGate = (key) => {
    const gate = policy[key];
    policy[key] = null;
    if (gate) gate.open();
  };
  let sidSeq = 0;
  const nextSid = (p) => `${p}_${++sidSeq}`;
  const record = (op, fields) => log.push(Object.assign({ op }, fields || {}));

  const RoomEvent = {
    Connected: 'connected', Reconnecting: 'reconnecting', Reconnected: 'reconnected',
    Disconnected: 'disconnected', ConnectionStateChanged: 'connectionStateChanged',
    ParticipantConnected: 'participantConnected', ParticipantDisconnected: 'participantDisconnected',
    TrackPublished: 'trackPublished', TrackSubscribed: 'trackSubscribed',
    TrackUnpublished: 'trackUnpublished', TrackUnsubscribed: 'trackUnsubscribed',
    TrackMuted: 'trackMuted', TrackUnmuted: 'trackUnmuted',
    LocalTrackPublished: 'localTrackPublished', LocalTrackUnpublished: 'localTrackUnpublished',
    ActiveSpeakersChanged: 'activeSpeakersChanged', DataReceived: 'dataReceived',
    TrackStreamStateChanged: 'trackStreamStateChanged',
    ParticipantPermissionsChanged: 'participantPermissionsChanged',
  };
  const ParticipantEvent = {
    TrackMuted: 'trackMuted', TrackUnmuted: 'trackUnmuted', IsSpeakingChanged: 'isSpeakingChanged',
    ParticipantPermissionsChanged: 'participantPermissionsChanged',
  };
  const TrackEvent = { Muted: 'muted', Unmuted: 'unmuted', Ended: 'ended' };
  const ConnectionState = {
    Disconnected: 'disconnected', Connecting: 'connecting', Connected: 'connected',
    Reconnecting: 'reconnecting',
  };
  const DisconnectReason = {
    UNKNOWN_REASON: 0, CLIENT_INITIATED: 1, DUPLICATE_IDENTITY: 2, SERVER_SHUTDOWN: 3,
    PARTICIPANT_REMOVED: 4, ROOM_DELETED: 5,
  };
  for (const [k, v] of Object.entries(DisconnectReason)) DisconnectReason[v] = k;
  const DataPacket_Kind = { RELIABLE: 0, LOSSY: 1, 0: 'RELIABLE', 1: 'LOSSY' };

  class Emitter {
    constructor() { this._handlers = new Map(); }
    on(ev, fn) {
      if (!this._handlers.has(ev)) this._handlers.set(ev, []);
      this._handlers.get(ev).push(fn);
      return this;
    }
    once(ev, fn) {
      const wrap = (...a) => { this.off(ev, wrap); fn(...a); };
      return this.on(ev, wrap);
    }
    off(ev, fn) {
      const list = this._handlers.get(ev) || [];
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
      return this;
    }
    removeAllListeners(ev) {
      if (ev === undefined) this._handlers.clear();
      else this._handlers.delete(ev);
      return this;
    }
    emit(ev, ...args) {
      const list = (this._handlers.get(ev) || []).slice();
      for (const fn of list) fn(...args);
      return list.length > 0;
    }
  }

  class Track extends Emitter {
    constructor(kind, mediaStreamTrack, source) {
      super();
      this.sid = nextSid('TR');
      this.kind = kind;
      this.source = source || Track.Source.Unknown;
      this.mediaStreamTrack = mediaStreamTrack;
      this.isMuted = false;
      this.attachedElements = [];
      this.streamState = Track.StreamState.Active;
    }
    attach(element) {
      const el = element || document.createElement(this.kind === 'video' ? 'video' : 'audio');
      el.autoplay = true;
      if (this.kind === 'video') el.playsInline = true;
      el.srcObject = new MediaStream([this.mediaStreamTrack]);
      if (!this.attachedElements.includes(el)) this.attachedElements.push(el);
      record('attach', { track: this.sid, kind: this.kind });
      return el;
    }
    detach(element) {
      const els = element ? [element] : this.attachedElements.slice();
      for (const el of els) {
        el.srcObject = null;
        this.attachedElements = this.attachedElements.filter((e) => e !== el);
      }
      record('detach', { track: this.sid });
      return element || els;
    }
  }
  Track.Kind = { Audio: 'audio', Video: 'video', Unknown: 'unknown' };
  Track.Source = {
    Camera: 'camera', Microphone: 'microphone', ScreenShare: 'screen_share',
    ScreenShareAudio: 'screen_share_audio', Unknown: 'unknown',
  };
  Track.StreamState = { Active: 'active', Paused: 'paused', Unknown: 'unknown' };
  // The protocol's TrackSource numbers, as the library maps them.
  Track.sourceFromProto = (s) => ({ 1: 'camera', 2: 'microphone', 3: 'screen_share', 4: 'screen_share_audio' })[s] || 'unknown';

  // Page writes to a local media track's enabled flag land in the log as
  // {op: 'enabled', value}; the library's own writes (mute, unmute) do not.
  let librarySetting = false;
  function libraryEnable(mst, value) {
    librarySetting = true;
    try { mst.enabled = value; } finally { librarySetting = false; }
  }
  function watchEnabled(mst, sid) {
    const desc = Object.getOwnPropertyDescriptor(MediaStreamTrack.prototype, 'enabled');
    Object.defineProperty(mst, 'enabled', {
      configurable: true,
      get() { return desc.get.call(mst); },
      set(v) {
        desc.set.call(mst, v);
        if (!librarySetting) record('enabled', { track: sid, value: !!v });
      },
    });
  }

  class LocalTrack extends Track {
    constructor(kind, mediaStreamTrack, source) {
      super(kind, mediaStreamTrack, source);
      if (mediaStreamTrack) watchEnabled(mediaStreamTrack, this.sid);
    }
    async mute() {
      this.isMuted = true;
      if (this.mediaStreamTrack) libraryEnable(this.mediaStreamTrack, false);
      record('mute', { track: this.sid, source: this.source, room: this._room && this._room.name });
      this.emit(TrackEvent.Muted, this);
      await jitterWait();
      return this;
    }
    async unmute() {
      if (policy.unmuteDelayMs) await new Promise((r) => setTimeout(r, policy.unmuteDelayMs));
      if (policy.unmuteGate) {
        policy.heldUnmutes += 1;
        await policy.unmuteGate.promise;
        policy.heldUnmutes -= 1;
      }
      await jitterWait();
      this.isMuted = false;
      if (this.mediaStreamTrack) libraryEnable(this.mediaStreamTrack, true);
      record('unmute', { track: this.sid, source: this.source, room: this._room && this._room.name });
      this.emit(TrackEvent.Unmuted, this);
      return this;
    }
    stop() {
      if (this.mediaStreamTrack) this.mediaStreamTrack.stop();
      record('stop', { track: this.sid });
    }
  }
  class LocalAudioTrack extends LocalTrack {
    constructor(mediaStreamTrack, constraints, userProvidedTrack) {
      super('audio', mediaStreamTrack, Track.Source.Microphone);
      this.isUserProvided = userProvidedTrack !== false;
    }
  }
  class LocalVideoTrack extends LocalTrack {
    constructor(mediaStreamTrack) { super('video', mediaStreamTrack, Track.Source.Camera); }
  }
  class RemoteTrack extends Track {}
  class RemoteAudioTrack extends RemoteTrack {
    constructor(mst, source) { super('audio', mst, source); this.volume = 1; }
    setVolume(v) { this.volume = v; record('setVolume', { track: this.sid, volume: v }); }
    getVolume() { return this.volume; }
  }
  class RemoteVideoTrack extends RemoteTrack {
    constructor(mst, source) { super('video', mst, source); }
  }

  class TrackPublication extends Emitter {
    constructor(track, source, kind) {
      super();
      this.trackSid = track ? track.sid : nextSid('TR');
      this.track = track;
      this.source = source;
      this.kind = kind;
      this.trackName = source;
    }
    get isMuted() { return !!(this.track && this.track.isMuted); }
  }
  class LocalTrackPublication extends TrackPublication {
    async mute() { return this.track.mute(); }
    async unmute() { return this.track.unmute(); }
  }
  class RemoteTrackPublication extends TrackPublication {
    constructor(track, source, kind) {
      super(track, source, kind);
      this.isSubscribed = true;
      this._muted = false;
    }
    get isMuted() { return this._muted; }
    setSubscribed(on) {
      this.isSubscribed = !!on;
      record('setSubscribed', { track: this.trackSid, subscribed: !!on });
    }
    setEnabled(on) { record('setEnabled', { track: this.trackSid, enabled: !!on }); }
  }

  class Participant extends Emitter {
    constructor(identity, name) {
      super();
      this.sid = nextSid('PA');
      this.identity = identity;
      this.name = name || identity;
      this.metadata = undefined;
      this.trackPublications = new Map();
      this.isSpeaking = false;
      this.audioLevel = 0;
      this.permissions = { canPublish: true, canSubscribe: true, canPublishData: true };
    }
    getTrackPublication(source) {
      for (const pub of this.trackPublications.values()) if (pub.source === source) return pub;
      return undefined;
    }
    getTrackPublications() { return Array.from(this.trackPublications.values()); }
  }
  class RemoteParticipant extends Participant {}
  class LocalParticipant extends Participant {
    constructor(identity, room) {
      super(identity);
      this._room = room;
    }
    async publishTrack(track, options) {
      const source = (options && options.source) || track.source;
      if (policy.publishDelayMs) await new Promise((r) => setTimeout(r, policy.publishDelayMs));
      await jitterWait();
      if (policy.publishGate) {
        policy.heldPublishes += 1;
        await policy.publishGate.promise;
        policy.heldPublishes -= 1;
      }
      if (policy.failPublish.has(this._room.name)) {
        const message = policy.failPublish.get(this._room.name);
        policy.failPublish.delete(this._room.name);
        throw new Error(message);
      }
      track.source = source;
      track._room = this._room;
      const pub = new LocalTrackPublication(track, source, track.kind);
      pub.trackName = (options && options.name) || source;
      this.trackPublications.set(pub.trackSid, pub);
      record('publishTrack', {
        room: this._room.name, source, kind: track.kind, track: track.sid, name: pub.trackName,
        muted: !!track.isMuted, enabled: !!(track.mediaStreamTrack && track.mediaStreamTrack.enabled),
      });
      this._room.emit(RoomEvent.LocalTrackPublished, pub, this);
      return pub;
    }
    async unpublishTrack(track, stopOnUnpublish) {
      for (const [sid, pub] of this.trackPublications) {
        if (pub.track === track) {
          this.trackPublications.delete(sid);
          record('unpublishTrack', { room: this._room.name, source: pub.source, track: track.sid });
          if (stopOnUnpublish !== false) track.stop();
          this._room.emit(RoomEvent.LocalTrackUnpublished, pub, this);
          return pub;
        }
      }
      return undefined;
    }
    async publishData(data, options) {
      const text = new TextDecoder().decode(data);
      record('publishData', {
        room: this._room.name, topic: options && options.topic,
        reliable: !!(options && options.reliable), text,
      });
    }
    async setScreenShareEnabled(enabled, options, publishOptions) {
      record('setScreenShareEnabled', {
        room: this._room.name, enabled: !!enabled, options: options || null, publishOptions: publishOptions || null,
      });
      const pub = this.getTrackPublication(Track.Source.ScreenShare);
      if (enabled && !pub) {
        // The platform's picker: answered at once, or held until the test answers it.
        if (policy.holdPicker) {
          const answer = await new Promise((resolve) => policy.pickers.push({ room: this._room.name, resolve }));
          if (answer && answer.error) {
            const err = new Error(answer.error.message || '');
            if (answer.error.name) err.name = answer.error.name;
            throw err;
          }
        }
        const track = new LocalVideoTrack(canvasTrack('#204060'));
        track.source = Track.Source.ScreenShare;
        const enc = (publishOptions && publishOptions.videoEncoding) || {};
        // The outgoing media sender of the track; its parameters land in the log.
        let params = { encodings: [{ maxBitrate: enc.maxBitrate, maxFramerate: enc.maxFramerate }] };
        track.sender = {
          getParameters: () => JSON.parse(JSON.stringify(params)),
          setParameters: async (p) => {
            params = JSON.parse(JSON.stringify(p));
            record('setParameters', { room: this._room.name, encodings: params.encodings });
          },
        };
        return this.publishTrack(track, { source: Track.Source.ScreenShare });
      }
      if (!enabled && pub) await this.unpublishTrack(pub.track);
      return undefined;
    }
  }

  function parseToken(token) {
    const t = String(token || '');
    if (t.startsWith('fake.')) {
      try {
        const json = atob(t.slice(5).replace(/-/g, '+').replace(/_/g, '/'));
        const body = JSON.parse(json);
        return { room: String(body.room), identity: String(body.identity || 'SELF') };
      } catch (e) { /* fall through to the plain form */ }
    }
    return { room: t, identity: 'SELF' };
  }

  class Room extends Emitter {
    constructor(options) {
      super();
      this.options = options || {};
      this.name = '';
      this.state = ConnectionState.Disconnected;
      this.remoteParticipants = new Map();
      this.localParticipant = new LocalParticipant('SELF', this);
      this.activeSpeakers = [];
    }
    async connect(url, token) {
      const { room, identity } = parseToken(token);
      record('connect', { room, url, identity });
      this.name = room;
      this.localParticipant.identity = identity;
      this.localParticipant.name = identity;
      this.state = ConnectionState.Connecting;
      if (policy.connectDelayMs) await new Promise((r) => setTimeout(r, policy.connectDelayMs));
      await jitterWait();
      if (policy.connectGate) {
        policy.heldConnects += 1;
        await policy.connectGate.promise;
        policy.heldConnects -= 1;
      }
      if (policy.failConnect.has(room)) {
        const message = policy.failConnect.get(room);
        policy.failConnect.delete(room);
        this.state = ConnectionState.Disconnected;
        throw new Error(message);
      }
      this.state = ConnectionState.Connected;
      rooms.set(room, this);
      this.emit(RoomEvent.Connected);
    }
    async disconnect() {
      record('disconnect', { room: this.name });
      if (policy.disconnectDelayMs) await new Promise((r) => setTimeout(r, policy.disconnectDelayMs));
      await jitterWait();
      if (policy.disconnectGate) {
        policy.heldDisconnects += 1;
        await policy.disconnectGate.promise;
        policy.heldDisconnects -= 1;
      }
      this._drop(DisconnectReason.CLIENT_INITIATED);
    }
    _drop(reason) {
      if (this.state === ConnectionState.Disconnected) return;
      this.state = ConnectionState.Disconnected;
      if (rooms.get(this.name) === this) rooms.delete(this.name);
      this.emit(RoomEvent.Disconnected, reason);
    }
    async startAudio() { record('startAudio', { room: this.name }); }
  }

  // Media for remote tracks: real tracks so attach() and analysers see signal.
  let audioCtx = null;
  // One generator per frequency for callers that churn remote operators: each
  // track is a clone, so ending one ends nothing else.
  const toneGenerators = new Map();
  function pooledToneTrack(freq) {
    if (!toneGenerators.has(freq)) toneGenerators.set(freq, toneTrack(freq));
    const track = toneGenerators.get(freq).clone();
    track.stopTone = () => track.stop();
    return track;
  }
  function toneTrack(freq) {
    audioCtx = audioCtx || new AudioContext();
    const osc = audioCtx.createOscillator();
    osc.frequency.value = freq || 440;
    const dest = audioCtx.createMediaStreamDestination();
    osc.connect(dest);
    osc.start();
    const track = dest.stream.getAudioTracks()[0];
    // Stopping the track leaves its oscillator running in this context; a
    // caller that churns remote operators ends both.
    track.stopTone = () => {
      track.stop();
      try { osc.stop(); } catch (e) { /* stopped already */ }
      osc.disconnect();
    };
    return track;
  }
  function canvasTrack(colour) {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext('2d');
    let frame = 0;
    const paint = () => {
      g.fillStyle = colour || '#335577';
      g.fillRect(0, 0, canvas.width, canvas.height);
      g.fillStyle = '#ffffff';
      g.fillRect((frame++ * 4) % canvas.width, 80, 20, 20);
    };
    paint();
    setInterval(paint, 66);
    return canvas.captureStream(15).getVideoTracks()[0];
  }

  function roomOf(name) {
    const room = rooms.get(name);
    if (!room) throw new Error(`fake LiveKit: not connected to room ${name}`);
    return room;
  }
  function peer(roomName, identity) {
    const p = roomOf(roomName).remoteParticipants.get(identity);
    if (!p) throw new Error(`fake LiveKit: no participant ${identity} in ${roomName}`);
    return p;
  }

  const driver = {
    log,
    clearLog() { log.length = 0; },
    mark(label) { record('mark', { label }); },
    rooms() { return Array.from(rooms.keys()); },
    room(name) { return rooms.get(name) || null; },
    setConnectDelay(ms) { policy.connectDelayMs = ms; },
    setDisconnectDelay(ms) { policy.disconnectDelayMs = ms; },
    failNextConnect(roomName, message) { policy.failConnect.set(roomName, message || 'could not establish signal connection'); },
    failNextPublish(roomName, message) { policy.failPublish.set(roomName, message || 'publishing rejected'); },
    setUnmuteDelay(ms) { policy.unmuteDelayMs = ms; },
    setPublishDelay(ms) { policy.publishDelayMs = ms; },
    setJitter(seed, maxMs) {
      policy.jitter = seed === null ? null : seededRandom(seed);
      policy.jitterMaxMs = maxMs;
    },
    // Connects wait at the gate until it opens; heldConnects() counts the waiting.
    holdConnects() { closeGate('connectGate'); },
    releaseConnects() { openGate('connectGate'); },
    heldConnects() { return policy.heldConnects; },
    // The same for disconnect(): a room's leave stays in flight until released.
    holdDisconnects() { closeGate('disconnectGate'); },
    releaseDisconnects() { openGate('disconnectGate'); },
    heldDisconnects() { return policy.heldDisconnects; },
    // The same for publishTrack: publishes wait until released.
    holdPublishes() { closeGate('publishGate'); },
    releasePublishes() { openGate('publishGate'); },
    heldPublishes() { return policy.heldPublishes; },
    // The same for unmute(): a track's unmute stays in flight until released.
    holdUnmutes() { closeGate('unmuteGate'); },
    releaseUnmutes() { openGate('unmuteGate'); },
    heldUnmutes() { return policy.heldUnmutes; },
    // The screen picker stays open until answerPicker(): {} picks a screen,
    // { error: { name, message } } refuses (NotAllowedError is a cancel).
    holdPicker(on) { policy.holdPicker = on !== false; },
    pickersOpen() { return policy.pickers.length; },
    answerPicker(answer) {
      const p = policy.pickers.shift();
      if (!p) throw new Error('fake LiveKit: no picker is open');
      p.resolve(answer || {});
    },
    // The browser's own stop-sharing control: the local screen track ends.
    endLocalScreen(roomName) {
      const pub = roomOf(roomName).localParticipant.getTrackPublication(Track.Source.ScreenShare);
      if (!pub) throw new Error(`fake LiveKit: no screen share in ${roomName}`);
      pub.track.emit(TrackEvent.Ended, pub.track);
    },
    // What leaves this machine on a room: the local microphone publications with
    // their muted flag and whether their media track is enabled.
    localMics(roomName) {
      const room = rooms.get(roomName);
      if (!room) return [];
      return Array.from(room.localParticipant.trackPublications.values())
        .filter((p) => p.source === Track.Source.Microphone)
        .map((p) => ({ muted: !!(p.track && p.track.isMuted), enabled: !!(p.track && p.track.mediaStreamTrack && p.track.mediaStreamTrack.enabled) }));
    },
    // A full reconnect of the media connection: every local publication is
    // detached and its same track republished under a new publication.
    fullReconnect(roomName) {
      const room = roomOf(roomName);
      const lp = room.localParticipant;
      const old = Array.from(lp.trackPublications.values());
      lp.trackPublications.clear();
      for (const pub of old) {
        const track = pub.track;
        pub.track = undefined;
        const fresh = new LocalTrackPublication(track, pub.source, pub.kind);
        fresh.trackName = pub.trackName;
        fresh.trackSid = nextSid('TR');
        lp.trackPublications.set(fresh.trackSid, fresh);
        record('republish', { room: roomName, source: pub.source, track: track && track.sid });
        room.emit(RoomEvent.LocalTrackPublished, fresh, lp);
      }
      room.emit(RoomEvent.Reconnected);
    },
    addParticipant(roomName, identity, name) {
      const room = roomOf(roomName);
      const p = new RemoteParticipant(identity, name);
      room.remoteParticipants.set(identity, p);
      room.emit(RoomEvent.ParticipantConnected, p);
      return p.sid;
    },
    removeParticipant(roomName, identity) {
      const room = roomOf(roomName);
      const p = peer(roomName, identity);
      for (const pub of p.trackPublications.values()) {
        room.emit(RoomEvent.TrackUnsubscribed, pub.track, pub, p);
      }
      room.remoteParticipants.delete(identity);
      room.emit(RoomEvent.ParticipantDisconnected, p);
    },
    // A remote microphone (a tone) or screen share (a canvas), subscribed at once.
    publishAudio(roomName, identity, opts) {
      const o = opts || {};
      const p = peer(roomName, identity);
      const media = o.pooled ? pooledToneTrack(o.freq || 440) : toneTrack(o.freq);
      const track = new RemoteAudioTrack(media, o.source || Track.Source.Microphone);
      const pub = new RemoteTrackPublication(track, track.source, 'audio');
      pub._muted = o.muted !== undefined ? !!o.muted : true;
      p.trackPublications.set(pub.trackSid, pub);
      const room = roomOf(roomName);
      room.emit(RoomEvent.TrackPublished, pub, p);
      room.emit(RoomEvent.TrackSubscribed, track, pub, p);
      return pub.trackSid;
    },
    publishScreen(roomName, identity, opts) {
      const o = opts || {};
      const p = peer(roomName, identity);
      const track = new RemoteVideoTrack(canvasTrack(o.colour), Track.Source.ScreenShare);
      const pub = new RemoteTrackPublication(track, Track.Source.ScreenShare, 'video');
      p.trackPublications.set(pub.trackSid, pub);
      const room = roomOf(roomName);
      room.emit(RoomEvent.TrackPublished, pub, p);
      room.emit(RoomEvent.TrackSubscribed, track, pub, p);
      return pub.trackSid;
    },
    unpublish(roomName, identity, source) {
      const room = roomOf(roomName);
      const p = peer(roomName, identity);
      const pub = p.getTrackPublication(source);
      if (!pub) return;
      p.trackPublications.delete(pub.trackSid);
      room.emit(RoomEvent.TrackUnsubscribed, pub.track, pub, p);
      room.emit(RoomEvent.TrackUnpublished, pub, p);
    },
    // A remote unmute starts a transmission and a mute ends it.
    setMuted(roomName, identity, source, muted) {
      const room = roomOf(roomName);
      const p = peer(roomName, identity);
      const pub = p.getTrackPublication(source);
      if (!pub) throw new Error(`fake LiveKit: ${identity} publishes no ${source}`);
      pub._muted = !!muted;
      pub.track.isMuted = !!muted;
      room.emit(muted ? RoomEvent.TrackMuted : RoomEvent.TrackUnmuted, pub, p);
    },
    setStreamState(roomName, identity, source, state) {
      const p = peer(roomName, identity);
      const pub = p.getTrackPublication(source);
      pub.track.streamState = state;
      roomOf(roomName).emit(RoomEvent.TrackStreamStateChanged, pub, state, p);
    },
    sendData(roomName, identity, payload, topic) {
      const room = roomOf(roomName);
      const p = identity ? peer(roomName, identity) : undefined;
      const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
      room.emit(RoomEvent.DataReceived, new TextEncoder().encode(text), p, DataPacket_Kind.RELIABLE, topic);
    },
    setActiveSpeakers(roomName, identities) {
      const room = roomOf(roomName);
      const speakers = identities.map((id) => room.remoteParticipants.get(id)
        || (room.localParticipant.identity === id ? room.localParticipant : null)).filter(Boolean);
      room.activeSpeakers = speakers;
      room.emit(RoomEvent.ActiveSpeakersChanged, speakers);
    },
    setPermissions(roomName, permissions) {
      const room = roomOf(roomName);
      const lp = room.localParticipant;
      const before = lp.permissions;
      lp.permissions = Object.assign({}, before, permissions);
      room.emit(RoomEvent.ParticipantPermissionsChanged, before, lp);
    },
    reconnected(roomName) { roomOf(roomName).emit(RoomEvent.Reconnected); },
    // The server ends the connection (DUPLICATE_IDENTITY, ROOM_DELETED, ...).
    serverDisconnect(roomName, reason) { roomOf(roomName)._drop(reason); },
  };

  const namespace = {
    Room, RoomEvent, ParticipantEvent, TrackEvent, ConnectionState, DisconnectReason,
    DataPacket_Kind, Track, LocalTrack, LocalAudioTrack, LocalVideoTrack, RemoteTrack,
    RemoteAudioTrack, RemoteVideoTrack, TrackPublication, LocalTrackPublication,
    RemoteTrackPublication, Participant, LocalParticipant, RemoteParticipant,
    version: '2.22.1',
  };
  return { namespace, driver };
}

// Installs the fake on every document the page loads. The page's tag for the
// pinned library is switched off as the parser meets it: the fake stands in for the
// library, and compiling and running the real one was a quarter of each page load.
// Should it run all the same, its assignment to window.LivekitClient is ignored,
// so the page only ever sees the fake.
function installInWindow() {
  const { namespace, driver } = fakeLivekitMain();
  // A parser-inserted script is only prepared after a microtask checkpoint, so the
  // observer sees the tag before it is fetched and run.
  const library = /(^|\/)vendor\/livekit-client\.umd\.js$/;
  const skip = new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeName !== 'SCRIPT' || !library.test(n.getAttribute('src') || '')) continue;
        n.type = 'text/x-replaced-by-fake';
        skip.disconnect();
        return;
      }
    }
  });
  skip.observe(document, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', () => skip.disconnect(), { once: true });
  Object.defineProperty(window, 'LivekitClient', {
    configurable: false,
    enumerable: true,
    get() { return namespace; },
    set() { /* the real library's assignment is ignored */ },
  });
  window.__fakeLivekit = driver;
}

const fakeLivekitSource = `(${installInWindow.toString().replace('fakeLivekitMain()', `(${fakeLivekitMain.toString()})()`)})();`;

async function installFakeLivekit(page) {
  await page.evaluateOnNewDocument(fakeLivekitSource);
}

// A token the fake's Room#connect reads as {room, identity}.
function fakeToken(room, identity) {
  return 'fake.' + Buffer.from(JSON.stringify({ room, identity })).toString('base64url');
}

module.exports = { installFakeLivekit, fakeLivekitSource, fakeLivekitMain, fakeToken };
