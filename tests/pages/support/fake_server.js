// A fake QUORIX server on node:http, cross-origin to the page like the real one
// is to the desktop program.
//
// How tests use it:
//   const server = new FakeQuorixServer();
//   const origin = await server.start();            // http://127.0.0.1:PORT
//   server.route('GET', '/api/me', () => ({ json: { callsign: 'ALPHA' } }));
//   server.route('POST', /^\/api\/channels\/[^/]+$/, ({ body }) => ({ status: 201, json: body }));
//   server.fail('GET', '/api/me', { status: 503 });   // or { delayMs }, { drop: true }, times: n
//   ... drive the page ...
//   server.requests('GET', '/api/me')  ->  [{ method, path, query, headers, body, preflight }]
//   await server.close();
//
// A handler gets { method, path, query (URLSearchParams), headers, body (parsed
// JSON when it parses, else text), raw } and returns { status, json } or
// { status, text, headers }; returning nothing answers 204. An unknown route answers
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

  // Failure injection for matching requests: { status, json, delayMs, drop, times }.
  fail(method, path, failure) {
    this.failures.unshift({ method: method.toUpperCase(), path, left: failure.times ?? Infinity, ...failure });
    return this;
  }

  clearFailures() { this.failures = []; }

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

    const failure = this.failures.find((f) => f.left > 0 && f.method === req.method && matches(f.path, url.pathname));
    if (failure) {
      failure.left -= 1;
      if (failure.delayMs) await new Promise((r) => setTimeout(r, failure.delayMs));
      if (failure.drop) {
        req.socket.destroy();
        return;
      }
      if (failure.status) {
        send(res, cors, { status: failure.status, json: failure.json ?? { error: `injected ${failure.status}` } });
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
  const headers = { ...cors, ...(answer.headers || {}) };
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

module.exports = { FakeQuorixServer };
