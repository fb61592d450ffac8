// The session scope: what an operator's session starts ends with it.
//
// One Session object per sign-in holds everything of that session that outlives
// a single turn of the event loop: who is signed in (token, account), the
// session's flags, its jobs in flight and their single-flight slots, its timers,
// its dialogs, and an AbortController whose signal every request of the session
// carries (apiFetch and timedFetch add it by default). signOut ends the object
// and puts a fresh one in its place; an ended object is never used again.
//
// A job keeps the object it started for (`const s = session`) and writes only
// into it; the page reads only the current `session`. When a session ends:
//   - its requests are aborted, and a request of an ended session neither
//     answers nor fails: the code awaiting it never runs again, so no answer,
//     error path or `finally` of the old session lands in the new one;
//   - its dialogs close as cancelled (null, false or nothing, as their CANCEL
//     answers), so the code awaiting one sees a cancel;
//   - its timers stop.
// What is left are awaits on things that are not requests (the media
// connection, a key derivation, the shell, the transmit gate's pass): a job
// that touches the page after one asks `s.ended` on its first line after it.
//
// The object in place while nobody is signed in is the sign-in card's: the
// stored session's start-up check, a sign-in link and the Discord sign-in all
// run in it, and the first of them to finish adopts it (Session.adopt). Any
// other that finishes later in the same object is dropped and logged, so two
// sign-ins never both win.

class Session {
  constructor(serial) {
    this.serial = serial;            // 1 for the page's first, one more per sign-out
    this.ended = false;
    this.controller = new AbortController();

    // Who (the sign-in section, 41-session.js).
    this.signedInBy = null;          // the sign-in that adopted this object, once one has
    this.resumed = false;            // it is the stored session, taken up again at start-up
    this.token = null;               // the bearer token its requests carry
    this.user = null;                // { callsign, role } of the account, once routed
    this.bootRetry = null;           // timer of the start-up check's next try
    this.pendingPoll = null;         // timer of the pending step's next status check

    // Flags.
    this.live = false;               // let in (finishInit) and not yet logging out
    this.channelsLoaded = false;     // the net list of the sign-in has landed: orders may be claimed
    this.identityChange = false;     // a rename or role change of one's own is being applied
    this.orderMovedActive = false;   // a move order chose the active net (the session restore yields)
    this.mayShare = false;           // Zarezero Dod grant, from the account, then each media token
    this.maySoundboard = false;      // soundboard grant, likewise
    this.reportsReader = false;      // the account reads the problem reports (48-bugreport.js)
    this.expectKickUntil = 0;        // until then any room drop counts as a removal (own demotion)

    // The secure-text identity (42-identity.js) and channel keys (85-securetext.js).
    this.keyBundle = null;           // the account's key bundle as last seen
    this.privateKey = null;          // the unlocked identity key, derive-only
    this.publicJwk = null;           // its public half
    this.channelKeys = new Map();    // secure channel id -> unwrapped channel key
    this.openedMessages = new Map(); // secure channel id -> message id -> its text, opened once (85-securetext.js)
    this.trust = null;               // the kept keys of this operator on this server, once asked for (84-trust.js)

    // Jobs in flight.
    this.joins = new Map();          // net id -> promise of the room join (52-rooms.js)
    this.settles = new Map();        // net id -> promise of the settle (52-rooms.js)
    this.settleAgain = new Set();    // net ids whose settle must go round again
    this.groupBusy = new Set();      // parent net ids whose LISTEN ALL or TX ALL runs (56-netlist.js)
    this.flights = new Map();        // name -> promise: the polls, checks and sends that run one at a time
    this.bugRefreshAgain = false;    // the reports list was asked for again while it loaded (48-bugreport.js)
    this.uploading = false;          // a chat attachment upload (81-attachments.js)
    this.secureSending = false;      // a secure text send (85-securetext.js)

    this.timers = new Set();         // ids of its timeouts
    this.intervals = new Set();      // ids of its intervals
    this.dialogs = new Set();        // cancel functions of the dialogs asked in this session
  }

  get signal() {
    return this.controller.signal;
  }

  // Called by the sign-in that finished first: true when this object is now
  // its session. A later finisher gets false and is dropped.
  adopt(how) {
    if (this.ended) return false;
    if (this.signedInBy !== null && this.signedInBy !== how) return false;
    this.signedInBy = how;
    return true;
  }

  // The job called `name` runs once at a time in this session: a call while it
  // runs gets the running job's promise.
  flight(name, run) {
    const running = this.flights.get(name);
    if (running) return running;
    const job = Promise.resolve().then(run).finally(() => {
      if (this.flights.get(name) === job) this.flights.delete(name);
    });
    this.flights.set(name, job);
    return job;
  }

  // Timers that stop with the session.
  setTimeout(fn, ms) {
    const id = setTimeout(() => {
      this.timers.delete(id);
      fn();
    }, ms);
    this.timers.add(id);
    return id;
  }

  clearTimeout(id) {
    clearTimeout(id);
    this.timers.delete(id);
  }

  setInterval(fn, ms) {
    const id = setInterval(fn, ms);
    this.intervals.add(id);
    return id;
  }

  clearInterval(id) {
    clearInterval(id);
    this.intervals.delete(id);
  }

  // What a request of this session answers once it has ended: nothing, ever.
  static never() {
    return new Promise(() => {});
  }

  end() {
    if (this.ended) return;
    this.ended = true;
    this.live = false;
    this.controller.abort();
    for (const id of this.timers) clearTimeout(id);
    this.timers.clear();
    for (const id of this.intervals) clearInterval(id);
    this.intervals.clear();
    const dialogs = Array.from(this.dialogs);
    this.dialogs.clear();
    for (const cancel of dialogs) {
      try { cancel(); } catch (e) { console.warn('[quorix] closing a dialog at sign-out', e && e.message); }
    }
  }
}

let sessionSerial = 1;
let session = new Session(sessionSerial);

// signOut's first move: from here every job of the ended session stands down.
function replaceSession() {
  const ended = session;
  sessionSerial += 1;
  session = new Session(sessionSerial);
  ended.end();
  return ended;
}
