// The net chat and secure-text side of a fake QUORIX server, kept in plain
// objects tests can arrange and inspect. Callers are the accounts their bearer
// tokens name (world from installAccountRoutes); paths carry ids percent-encoded
// and are decoded the way the real server does.
//
//   const chat = installChatRoutes(server, world);
//   chat.add('alpha', { callsign: 'BRAVO', body: 'hi' });      // a stored line
//   chat.messages.get('alpha')                                  // what the server holds
//   chat.files                                                  // uploads: { net, name, type, size }
//
//   const sec = installSecureRoutes(server, world);
//   sec.channels.push({ id: 's1', name: 'ALPHA', level: 'ORG INTERNAL', high: false, cleared: [], keys: {}, messages: [] });
//   const release = sec.hold('s1');   // the next message list for s1 waits until release()
//   sec.levels = null;                 // the ladder route fails
'use strict';

// A 2 x 2 PNG, so thumbnails really decode.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFUlEQVR4nGP4z8DAAMIMDP////8PACHtBft+PDzTAAAAAElFTkSuQmCC',
  'base64');

function callerOf(world, headers) {
  const m = /^Bearer (.+)$/.exec(headers.authorization || '');
  return m ? world.accounts.find((a) => String(a.id) === String(world.tokens[m[1]])) : undefined;
}

function authed(world, fn) {
  return (req) => {
    const who = callerOf(world, req.headers);
    return who ? fn(req, who) : { status: 401, json: { error: 'not authenticated' } };
  };
}

function parts(re, path) {
  return re.exec(path).slice(1).map((p) => decodeURIComponent(p));
}

function installChatRoutes(server, world) {
  const chat = { messages: new Map(), nextId: 100, files: [], stamp: Date.parse('2030-05-04T10:20:00Z') };
  const list = (net) => {
    if (!chat.messages.has(net)) chat.messages.set(net, []);
    return chat.messages.get(net);
  };
  chat.add = (net, row) => {
    const stored = {
      id: String(chat.nextId++), callsign: 'ALPHA', body: '', created_at: new Date(chat.stamp += 60000).toISOString(),
      edited_at: null, att_file: null, att_name: null, att_mime: null, att_size: null, ...row,
    };
    list(net).push(stored);
    return stored;
  };
  const MSGS = /^\/api\/channels\/([^/]+)\/messages$/;
  const MSG = /^\/api\/channels\/([^/]+)\/messages\/([^/]+)$/;
  const ATTS = /^\/api\/channels\/([^/]+)\/attachments$/;
  const ATT = /^\/api\/channels\/([^/]+)\/attachments\/([^/]+)$/;
  server
    .route('GET', MSGS, authed(world, ({ path, query }) => {
      const [net] = parts(MSGS, path);
      const limit = Number(query.get('limit')) || 50;
      return { json: { messages: list(net).slice(-limit) } };
    }))
    .route('POST', MSGS, authed(world, ({ path, body }, who) => {
      const [net] = parts(MSGS, path);
      const row = chat.add(net, { callsign: who.callsign, body: String(body.body) });
      return { status: 201, json: { id: row.id, created_at: row.created_at } };
    }))
    .route('PATCH', MSG, authed(world, ({ path, body }, who) => {
      const [net, id] = parts(MSG, path);
      const row = list(net).find((r) => r.id === id);
      if (!row) return { status: 404, json: { error: 'no such message' } };
      if (row.callsign !== who.callsign) return { status: 403, json: { error: 'only the author may edit' } };
      row.body = String(body.body);
      row.edited_at = new Date().toISOString();
      return { json: { body: row.body } };
    }))
    .route('DELETE', MSG, authed(world, ({ path, query }, who) => {
      const [net, id] = parts(MSG, path);
      const rows = list(net);
      const row = rows.find((r) => r.id === id);
      if (!row) return { status: 404, json: { error: 'message not found' } };
      if (row.callsign !== query.get('author')) return { status: 409, json: { error: 'the author has changed' } };
      if (row.callsign !== who.callsign && who.role !== 'command') return { status: 403, json: { error: 'not yours' } };
      rows.splice(rows.indexOf(row), 1);
      return { json: { ok: true } };
    }))
    .route('POST', ATTS, authed(world, ({ path, headers, raw }, who) => {
      const [net] = parts(ATTS, path);
      const type = headers['content-type'];
      const ext = { 'image/png': 'png', 'text/plain': 'txt', 'application/pdf': 'pdf' }[type];
      if (!ext) return { status: 415, json: { error: `files of type ${type} are not accepted` } };
      const name = headers['x-filename'];
      chat.files.push({ net, name, type, size: Buffer.byteLength(raw) });
      const row = chat.add(net, {
        callsign: who.callsign, att_file: `f${chat.nextId}.${ext}`, att_name: name, att_mime: type, att_size: Buffer.byteLength(raw),
      });
      return { status: 201, json: row };
    }))
    .route('GET', ATT, authed(world, ({ path }) => {
      const [, name] = parts(ATT, path);
      if (name.endsWith('.png')) return { status: 200, text: PNG, headers: { 'Content-Type': 'image/png' } };
      return { status: 200, text: `contents of ${name}`, headers: { 'Content-Type': 'text/plain' } };
    }));
  return chat;
}

function installSecureRoutes(server, world) {
  const sec = {
    channels: [],
    nextId: 1,
    levels: {
      levels: [
        { id: 'ORG INTERNAL', label: 'VARNHOLT INTERNAL', high: false, tone: 'routine', description: 'routine' },
        { id: 'RESTRICTED', label: 'VARNHOLT RESTRICTED', high: false, tone: 'restricted', description: 'need to know' },
        { id: 'SECRET', label: 'VARNHOLT SECRET', high: true, tone: 'high', description: 'high side' },
      ],
      default: 'ORG INTERNAL',
    },
    holds: new Map(),
  };
  // The next message list for a channel waits until the returned function runs.
  sec.hold = (id) => {
    let release;
    const gate = new Promise((r) => { release = r; });
    sec.holds.set(String(id), gate);
    return release;
  };
  const find = (id) => sec.channels.find((c) => String(c.id) === id);
  const visible = (c, who) => who.role === 'command' || c.cleared.includes(who.callsign);
  const summary = (c) => ({ id: c.id, name: c.name, level: c.level, high: c.high, cleared: c.cleared.slice() });
  const ONE = /^\/api\/secure-channels\/([^/]+)$/;
  const KEY = /^\/api\/secure-channels\/([^/]+)\/key$/;
  const MSGS = /^\/api\/secure-channels\/([^/]+)\/messages$/;
  const GRANT = /^\/api\/secure-channels\/([^/]+)\/clearance$/;
  const REVOKE = /^\/api\/secure-channels\/([^/]+)\/clearance\/([^/]+)$/;
  const PUB = /^\/api\/auth\/public-key\/([^/]+)$/;
  server
    .route('GET', '/api/secure-channels/levels', () => (sec.levels ? { json: sec.levels } : { status: 503, json: { error: 'ladder offline' } }))
    .route('GET', '/api/secure-channels', authed(world, (req, who) => ({ json: sec.channels.filter((c) => visible(c, who)).map(summary) })))
    .route('POST', '/api/secure-channels', authed(world, ({ body }, who) => {
      const c = {
        id: `s${sec.nextId++}`, name: String(body.name).toUpperCase(), level: body.level, high: false,
        cleared: [who.callsign], keys: { [who.callsign]: { wrappedKey: body.wrappedKey, iv: body.iv, senderPublicKey: body.senderPublicKey } },
        messages: [],
      };
      sec.channels.push(c);
      return { status: 201, json: { id: c.id } };
    }))
    .route('PATCH', ONE, authed(world, ({ path, body }) => {
      const c = find(parts(ONE, path)[0]);
      if (!c) return { status: 404, json: { error: 'no such channel' } };
      c.name = String(body.name).toUpperCase();
      return { json: { ok: true } };
    }))
    .route('DELETE', ONE, authed(world, ({ path }) => {
      const id = parts(ONE, path)[0];
      sec.channels = sec.channels.filter((c) => String(c.id) !== id);
      return { json: { ok: true } };
    }))
    .route('GET', KEY, authed(world, ({ path }, who) => {
      const c = find(parts(KEY, path)[0]);
      const entry = c && c.keys[who.callsign];
      return entry ? { json: entry } : { status: 404, json: { error: 'no key for you on this channel' } };
    }))
    .route('GET', MSGS, authed(world, async ({ path }, who) => {
      const id = parts(MSGS, path)[0];
      const gate = sec.holds.get(id);
      if (gate) {
        sec.holds.delete(id);
        await gate;
      }
      const c = find(id);
      if (!c || !visible(c, who)) return { status: 403, json: { error: 'not cleared' } };
      return { json: c.messages };
    }))
    .route('POST', MSGS, authed(world, ({ path, body }, who) => {
      const c = find(parts(MSGS, path)[0]);
      if (!c || !c.cleared.includes(who.callsign)) return { status: 403, json: { error: 'not cleared' } };
      c.messages.push({ id: `m${sec.nextId++}`, who: who.callsign, created_at: new Date().toISOString(), iv: body.iv, ciphertext: body.ciphertext });
      return { status: 201, json: { ok: true } };
    }))
    .route('POST', GRANT, authed(world, ({ path, body }) => {
      const c = find(parts(GRANT, path)[0]);
      if (!c.cleared.includes(body.callsign)) c.cleared.push(body.callsign);
      c.keys[body.callsign] = { wrappedKey: body.wrappedKey, iv: body.iv, senderPublicKey: body.senderPublicKey };
      return { status: 201, json: { ok: true } };
    }))
    .route('DELETE', REVOKE, authed(world, ({ path }) => {
      const [id, callsign] = parts(REVOKE, path);
      const c = find(id);
      c.cleared = c.cleared.filter((x) => x !== callsign);
      delete c.keys[callsign];
      return { json: { ok: true } };
    }))
    .route('GET', PUB, authed(world, ({ path }) => {
      const [callsign] = parts(PUB, path);
      const a = world.accounts.find((x) => x.callsign === callsign);
      if (!a || !a.keyBundle) return { status: 404, json: { error: `${callsign} has no published keys` } };
      return { json: { publicKey: a.keyBundle.publicKey } };
    }));
  return sec;
}

module.exports = { installChatRoutes, installSecureRoutes, PNG };
