// A fake QUORIX server on node:http, cross-origin to the page like the real one
// is to the desktop program.
//
// How tests use it:
//   const server = new FakeQuorixServer();
//   const origin = await server.start();            // http://127.0.0.1:PORT
//   server.route('GET', '/api/me', () => ({ json: { callsign: 'ALPHA' } }));
//   server.route('POST', /^\/api\/channels\/[^/]+$/, ({ body }) => ({ status: 201, json: body }));
//   server.fail('GET', '/api/me', { status: 503 });   // or { delayMs }, { drop: true }, times: n
//   server.fail('GET', '/api/me', { status: 200, text: '<html>portal</html>' });   // a body that is not JSON
//   server.fail('GET', '/api/me', { hang: true });   // taken, never answered (until close)
//   server.fail('GET', '/api/me', { until: promise }); // answered once the promise settles
//   ... drive the page ...
//   server.jitter(7, 200);   // every request waits a seeded 0-200 ms before its answer (null: off)
//   server.requests('GET', '/api/me')  ->  [{ method, path, query, headers, body, preflight }]
//   await server.close();
//
// A handler gets { method, path, query (URLSearchParams), headers, body (parsed
// JSON when it parses, else text), raw } and returns { status, json } or
// { status, text, headers }, with cors: false to leave the CORS headers out;
// returning nothing answers 204. An unknown route answers
// 404 {"error":"not found"}. Every request, preflights included, lands in the log
// in arrival order. Routes are added by the tests that need them.

'use strict';

const http = require('node:http');

class FakeQuorixServer {
  constructor() {
    this.routes = [];
    this.failures = [];
    this.log = [];
    this.server = null;
    this.origin = null;
    this.sockets = new Set();
    this.jitterNext = null;
  }

  async start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this.origin;
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  route(method, path, handler) {
    this.routes.unshift({ method: method.toUpperCase(), path, handler });
    return this;
  }

  // Failure injection for matching requests: { status, json or text, delayMs, until, drop, hang, times }.
  fail(method, path, failure) {
    this.failures.unshift({ method: method.toUpperCase(), path, left: failure.times ?? Infinity, ...failure });
    return this;
  }

  clearFailures() { this.failures = []; }

  jitter(seed, maxMs) {
    if (seed === null) {
      this.jitterNext = null;
      return;
    }
    const random = seededRandom(seed);
    this.jitterNext = () => Math.floor(random() * maxMs);
  }

  requests(method, path) {
    return this.log.filter((r) => !r.preflight
      && (!method || r.method === method.toUpperCase())
      && (!path || matches(path, r.path)));
  }

  preflights(path) {
    return this.log.filter((r) => r.preflight && (!path || matches(path, r.path)));
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const raw = await readBody(req);
    let body = raw;
    try { body = raw ? JSON.parse(raw) : null; } catch { /* keep the text */ }
    const preflight = req.method === 'OPTIONS' && !!req.headers['access-control-request-method'];
    const entry = {
      method: req.method, path: url.pathname, query: url.searchParams,
      headers: req.headers, body, raw, preflight,
    };
    this.log.push(entry);

    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin || '*',
      'Access-Control-Allow-Credentials': 'true',
      Vary: 'Origin',
    };
    if (preflight) {
      res.writeHead(204, {
        ...cors,
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '',
        'Access-Control-Max-Age': '0',
      });
      res.end();
      return;
    }

    if (this.jitterNext) {
      const ms = this.jitterNext();
      if (ms) await new Promise((r) => setTimeout(r, ms));
    }
    const failure = this.failures.find((f) => f.left > 0 && f.method === req.method && matches(f.path, url.pathname));
    if (failure) {
      failure.left -= 1;
      if (failure.delayMs) await new Promise((r) => setTimeout(r, failure.delayMs));
      if (failure.until) await failure.until;
      // The connection stays open with no answer; close() ends it.
      if (failure.hang) return;
      if (failure.drop) {
        req.socket.destroy();
        return;
      }
      if (failure.status) {
        const body = failure.text !== undefined ? { text: failure.text } : { json: failure.json ?? { error: `injected ${failure.status}` } };
        send(res, cors, { status: failure.status, ...body });
        return;
      }
    }

    const route = this.routes.find((r) => r.method === req.method && matches(r.path, url.pathname));
    if (!route) {
      send(res, cors, { status: 404, json: { error: 'not found' } });
      return;
    }
    let answer;
    try {
      answer = await route.handler(entry);
    } catch (e) {
      answer = { status: 500, json: { error: String(e && e.message) } };
    }
    send(res, cors, answer || { status: 204 });
  }
}

// mulberry32, as the fake media client uses: a failing seed replays the same waits.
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

function matches(pattern, path) {
  return pattern instanceof RegExp ? pattern.test(path) : pattern === path;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function send(res, cors, answer) {
  const status = answer.status || 200;
  // cors: false answers as a server that does not share the resource cross-origin.
  const headers = { ...(answer.cors === false ? {} : cors), ...(answer.headers || {}) };
  let payload = '';
  if (answer.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(answer.json);
  } else if (answer.text !== undefined) {
    payload = answer.text;
  }
  res.writeHead(status, headers);
  res.end(payload);
}

module.exports = { FakeQuorixServer, seededRandom };

// The account side of a QUORIX server, kept in `world` so tests can arrange and
// inspect it:
//   const world = installAccountRoutes(server, { accounts: [...], tokens: { tok: 'id' } });
// Accounts are { id, callsign, discord_username, status, role, ... }; a request is
// the account its bearer token names (401 otherwise). Paths carry ids and
// callsigns percent-encoded; handlers decode them the way the real server does.
function installAccountRoutes(server, world) {
  const w = Object.assign({ accounts: [], tokens: {}, reports: [], discordConfigured: true, nextToken: 1 }, world);
  const byId = (id) => w.accounts.find((a) => String(a.id) === id);
  const byCallsign = (cs) => w.accounts.find((a) => a.callsign === cs);
  const caller = (headers) => {
    const m = /^Bearer (.+)$/.exec(headers.authorization || '');
    return m ? byId(String(w.tokens[m[1]])) : undefined;
  };
  const me = (a) => ({
    callsign: a.callsign ?? null, role: a.role, status: a.status, discordUsername: a.discord_username,
    keyBundle: a.keyBundle ?? null, canScreenshare: !!a.canScreenshare, canSoundboard: !!a.canSoundboard,
    ...(a.is_admin === undefined ? {} : { is_admin: a.is_admin }),
  });
  const seg = (re, path) => decodeURIComponent(re.exec(path)[1]);
  const mint = (a) => {
    const token = `tok-${w.nextToken++}`;
    w.tokens[token] = a.id;
    return token;
  };
  const authed = (fn) => (req) => {
    const who = caller(req.headers);
    return who ? fn(req, who) : { status: 401, json: { error: 'not authenticated' } };
  };
  server
    .route('GET', '/api/health', () => ({ json: { ok: true } }))
    .route('GET', '/api/auth/me', authed((req, who) => ({ json: me(who) })))
    .route('GET', '/api/auth/discord/status', () => ({ json: { configured: w.discordConfigured } }))
    .route('GET', '/api/auth/discord/authorize-url', ({ query }) => ({
      json: { url: `https://discord.com/oauth2/authorize?state=${encodeURIComponent(query.get('state'))}` },
    }))
    .route('POST', '/api/auth/discord/exchange', () => {
      const a = byId(String(w.discordAccount));
      const { keyBundle, is_admin: _admin, ...plain } = me(a); // the exchange carries no key material
      return { json: { token: mint(a), account: plain } };
    })
    .route('POST', '/api/auth/callsign', authed(({ body }, who) => {
      const cs = String(body.callsign).trim().toUpperCase();
      if (byCallsign(cs)) return { status: 409, json: { error: `callsign ${cs} is already taken` } };
      who.callsign = cs;
      return { json: { token: mint(who), account: me(who) } };
    }))
    .route('POST', '/api/auth/keys', authed(({ body }, who) => {
      if (who.keyBundle) return { status: 409, json: { error: 'a key bundle is already on file' } };
      who.keyBundle = body;
      return { json: { ok: true } };
    }))
    .route('GET', '/api/auth/accounts', () => ({ json: w.accounts }))
    .route('POST', /^\/api\/auth\/accounts\/([^/]+)\/approve$/, ({ path, body }) => {
      const a = byId(seg(/^\/api\/auth\/accounts\/([^/]+)\/approve$/, path));
      a.status = 'approved';
      if (body && body.callsign) a.callsign = String(body.callsign).toUpperCase();
      return { json: { ok: true } };
    })
    .route('POST', /^\/api\/auth\/accounts\/([^/]+)\/revoke$/, ({ path }) => {
      byId(seg(/^\/api\/auth\/accounts\/([^/]+)\/revoke$/, path)).status = 'revoked';
      return { json: { ok: true } };
    })
    .route('PATCH', /^\/api\/auth\/accounts\/([^/]+)\/role$/, ({ path, body }) => {
      byCallsign(seg(/^\/api\/auth\/accounts\/([^/]+)\/role$/, path)).role = body.role;
      return { json: { ok: true } };
    })
    .route('GET', /^\/api\/auth\/profile\/([^/]+)$/, ({ path }) => {
      const a = byCallsign(seg(/^\/api\/auth\/profile\/([^/]+)$/, path));
      if (!a) return { status: 404, json: { error: 'no such operator' } };
      return { json: { id: a.id, callsign: a.callsign, rank: a.rank ?? null, assignment: a.assignment ?? null,
        discordUsername: a.discord_username, role: a.role, status: a.status, notes: a.notes ?? '',
        canScreenshare: !!a.canScreenshare, canSoundboard: !!a.canSoundboard, callsignHistory: a.callsignHistory || [] } };
    })
    .route('PATCH', /^\/api\/auth\/accounts\/([^/]+)\/profile$/, ({ path, body }) => {
      const a = byId(seg(/^\/api\/auth\/accounts\/([^/]+)\/profile$/, path));
      Object.assign(a, body);
      if (body.callsign) a.callsign = String(body.callsign).trim().toUpperCase();
      return { json: { id: a.id, callsign: a.callsign } };
    })
    .route('POST', '/api/bug-reports', authed(({ body }, who) => {
      w.reports.unshift({ id: `r${w.reports.length + 1}`, callsign: who.callsign, created_at: new Date().toISOString(),
        surface: body.surface, version: body.version, user_agent: 'test', archived_at: null, body: body.body });
      return { status: 201, json: { ok: true } };
    }))
    .route('GET', '/api/bug-reports', ({ query }) => {
      const archived = query.get('view') === 'archived';
      return { json: {
        counts: { active: w.reports.filter((r) => !r.archived_at).length, archived: w.reports.filter((r) => r.archived_at).length },
        reports: w.reports.filter((r) => !!r.archived_at === archived),
      } };
    })
    .route('POST', /^\/api\/bug-reports\/([^/]+)\/(archive|unarchive)$/, ({ path }) => {
      const [, id, verb] = /^\/api\/bug-reports\/([^/]+)\/(archive|unarchive)$/.exec(path);
      const r = w.reports.find((x) => x.id === decodeURIComponent(id));
      r.archived_at = verb === 'archive' ? new Date().toISOString() : null;
      return { json: { ok: true } };
    })
    .route('DELETE', /^\/api\/bug-reports\/([^/]+)$/, ({ path }) => {
      const id = seg(/^\/api\/bug-reports\/([^/]+)$/, path);
      w.reports = w.reports.filter((r) => r.id !== id);
      return { json: { ok: true } };
    });
  return w;
}

module.exports.installAccountRoutes = installAccountRoutes;

// The nets side: the channel list and the media token, kept in `nets` so tests
// can arrange and inspect it:
//   const nets = installNetRoutes(server, world, { channels: [{ id, name, type, ... }] });
//   nets.tokenFailures.set('net-id', { status: 403, error: 'text' });   // next token request
// Rows are the server's own form ({ id, name, type, description, parent_id,
// sort_order, designator }). A token names the room and the caller's callsign in
// the form the fake LiveKit reads, so a page joins as its own operator.
function installNetRoutes(server, world, init) {
  const { fakeToken } = require('./fake_livekit');
  const n = Object.assign({ channels: [], tokenFailures: new Map(), mayShare: false, maySoundboard: undefined,
    mediaUrl: 'wss://media.quorix.invalid', nextId: 1 }, init);
  const caller = (headers) => {
    const m = /^Bearer (.+)$/.exec(headers.authorization || '');
    return m ? world.accounts.find((a) => String(a.id) === String(world.tokens[m[1]])) : undefined;
  };
  const authed = (fn) => (req) => {
    const who = caller(req.headers);
    return who ? fn(req, who) : { status: 401, json: { error: 'not authenticated' } };
  };
  const idOf = (path) => decodeURIComponent(/^\/api\/channels\/([^/]+)$/.exec(path)[1]);
  const subtree = (id) => {
    const out = new Set([id]);
    for (let grew = true; grew;) {
      grew = false;
      for (const c of n.channels) {
        if (c.parent_id !== null && c.parent_id !== undefined && out.has(c.parent_id) && !out.has(c.id)) {
          out.add(c.id);
          grew = true;
        }
      }
    }
    return out;
  };
  server
    .route('GET', '/api/channels', authed(() => ({ json: n.channels })))
    .route('POST', '/api/channels', authed(({ body }) => {
      const row = {
        id: `net-new-${n.nextId++}`, name: String(body.name).trim().toUpperCase().slice(0, 48), type: body.type,
        description: body.description, parent_id: body.parentId ?? null,
        sort_order: n.channels.filter((c) => (c.parent_id ?? null) === (body.parentId ?? null)).length,
        designator: body.designator ? String(body.designator).toUpperCase().slice(0, 12) : null,
      };
      n.channels.push(row);
      return { status: 201, json: row };
    }))
    .route('PATCH', /^\/api\/channels\/[^/]+$/, authed(({ path, body }) => {
      const row = n.channels.find((c) => c.id === idOf(path));
      if (!row) return { status: 404, json: { error: 'no such net' } };
      if ('name' in body) row.name = String(body.name).trim().toUpperCase().slice(0, 48);
      if ('designator' in body) row.designator = body.designator ? String(body.designator).toUpperCase().slice(0, 12) : null;
      return { json: { ok: true } };
    }))
    .route('DELETE', /^\/api\/channels\/[^/]+$/, authed(({ path }) => {
      const gone = subtree(idOf(path));
      n.channels = n.channels.filter((c) => !gone.has(c.id));
      return { json: { ok: true } };
    }))
    .route('GET', '/api/livekit/token', authed(({ query }, who) => {
      const room = query.get('room');
      const failure = n.tokenFailures.get(room);
      if (failure) {
        n.tokenFailures.delete(room);
        return { status: failure.status || 403, json: { error: failure.error } };
      }
      const answer = { token: fakeToken(room, who.callsign), url: n.mediaUrl, mayShare: n.mayShare };
      if (n.maySoundboard !== undefined) answer.maySoundboard = n.maySoundboard;
      return { json: answer };
    }));
  return n;
}

module.exports.installNetRoutes = installNetRoutes;

// The live side: presence, access requests, orders, notifications, move orders
// and reordering, kept in `live` so tests can arrange and inspect it:
//   const live = installLiveRoutes(server, world, nets);
//   live.presence = { nets: { alpha: ['BRAVO'] }, cams: {}, live: true };
//   live.pending.push({ id: 7, callsign: 'NOVA', discord_username: 'nova' });
//   live.giveOrder('ALPHA', { netId: 'bravo', netName: 'BRAVO NET', from: 'BRAVO' });
//   live.notify('ALPHA', { kind: 'ping', from_callsign: 'BRAVO', body: 'hi' });   // id minted as text
//   live.you = (account) => ({ callsign: 'NEW', role: account.role });          // override the orders' `you`
//   live.latestMax = 5000;                      // how many notifications a summary's `latest` carries
// Notification ids are text on the wire, as the real server's 64-bit serials; a
// test may give its own (`id: '18446744073709551615'`). Reading a notification
// list or an order claims nothing but the order, which is deleted as it is read.
function installLiveRoutes(server, world, nets, init) {
  const l = Object.assign({
    presence: { nets: {}, cams: {}, live: true },
    pending: [],
    orders: new Map(),        // callsign -> [order, ...], oldest first
    notifications: new Map(), // callsign -> [notification, ...], newest first
    pings: [],
    moves: [],
    retentionDays: 7,
    nextNotif: 1000,
    you: null,
    latestMax: 10,
  }, init);
  const caller = (headers) => {
    const m = /^Bearer (.+)$/.exec(headers.authorization || '');
    return m ? world.accounts.find((a) => String(a.id) === String(world.tokens[m[1]])) : undefined;
  };
  const authed = (fn) => (req) => {
    const who = caller(req.headers);
    return who ? fn(req, who) : { status: 401, json: { error: 'not authenticated' } };
  };
  const inbox = (callsign) => {
    if (!l.notifications.has(callsign)) l.notifications.set(callsign, []);
    return l.notifications.get(callsign);
  };
  l.notify = (callsign, fields) => {
    const n = { id: String(l.nextNotif++), kind: 'ping', from_callsign: 'SOMEONE', body: '', channel_id: null,
      created_at: new Date().toISOString(), read_at: null, ...fields };
    inbox(callsign).unshift(n);
    return n.id;
  };
  l.giveOrder = (callsign, order) => {
    if (!l.orders.has(callsign)) l.orders.set(callsign, []);
    l.orders.get(callsign).push(order);
  };
  const summary = (callsign) => {
    const list = inbox(callsign);
    return { unread: list.filter((n) => !n.read_at).length, latest: list.slice(0, l.latestMax) };
  };
  server
    .route('GET', '/api/channels/presence', authed(() => ({ json: l.presence })))
    .route('GET', '/api/auth/pending', authed((req, who) => (who.role === 'command'
      ? { json: { pending: l.pending } }
      : { status: 403, json: { error: 'COMMAND clearance required' } })))
    .route('GET', '/api/channels/orders', authed((req, who) => {
      const queue = l.orders.get(who.callsign) || [];
      const order = queue.shift() || null;
      const you = l.you ? l.you(who) : { callsign: who.callsign, role: who.role };
      return { json: { order, ...(you ? { you } : {}), notifications: summary(who.callsign) } };
    }))
    .route('GET', '/api/notifications', authed(({ query }, who) => {
      const limit = Number(query.get('limit')) || 50;
      return { json: { notifications: inbox(who.callsign).slice(0, limit), retentionDays: l.retentionDays } };
    }))
    .route('POST', '/api/notifications/read', authed(({ body }, who) => {
      const ids = new Set(Array.isArray(body && body.ids) ? body.ids : []);
      let marked = 0;
      for (const n of inbox(who.callsign)) {
        if (!n.read_at && ids.has(n.id)) {
          n.read_at = new Date().toISOString();
          marked += 1;
        }
      }
      return { json: { marked } };
    }))
    .route('POST', '/api/notifications/ping', authed(({ body }, who) => {
      l.pings.push({ from: who.callsign, callsign: body.callsign, note: body.note });
      return { json: { ok: true } };
    }))
    .route('POST', '/api/channels/reorder', authed(({ body }) => {
      const order = Array.isArray(body.order) ? body.order : [];
      order.forEach((id, i) => {
        const row = nets.channels.find((c) => c.id === id);
        if (row) row.sort_order = i;
      });
      // Slot filling, as the server lists siblings in their new order.
      const slots = nets.channels.map((c, i) => (order.includes(c.id) ? i : -1)).filter((i) => i >= 0);
      const moved = order.map((id) => nets.channels.find((c) => c.id === id));
      slots.forEach((slot, i) => { nets.channels[slot] = moved[i]; });
      return { json: { ok: true } };
    }))
    .route('POST', /^\/api\/channels\/[^/]+\/move$/, authed(({ path, body }, who) => {
      const id = decodeURIComponent(/^\/api\/channels\/([^/]+)\/move$/.exec(path)[1]);
      const row = nets.channels.find((c) => c.id === id);
      if (!row) return { status: 404, json: { error: 'no such net' } };
      l.moves.push({ by: who.callsign, callsign: body.callsign, netId: id });
      l.giveOrder(body.callsign, { netId: id, netName: row.name, from: who.callsign });
      return { json: { net: row.name } };
    }));
  return l;
}

module.exports.installLiveRoutes = installLiveRoutes;
