// A stand-in for the host's web API, answering as the API contract says from a state
// the test sets: it shows what the pages do with each answer and event (outside text,
// a device that stops answering, a control's outcome) without a line or a device.
import {existsSync, readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {extname, join, normalize} from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8'
};
const CSP =
    'default-src \'self\'; script-src \'self\'; style-src \'self\'; img-src \'self\' data:; connect-src \'self\'; frame-ancestors \'none\'; base-uri \'none\'; form-action \'self\'';

export function startContractServer(webRoot, state) {
  const streams = new Set();
  const posts = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const headers = {
      'Content-Security-Policy': CSP,
      'X-Content-Type-Options': 'nosniff',
      'Referrer-Policy': 'no-referrer'
    };
    const json = (status, body) => {
      res.writeHead(status, {
        ...headers,
        'Content-Type': 'application/json; charset=utf-8',
        'Cache-Control': 'no-store'
      });
      res.end(JSON.stringify(body));
    };
    const path = url.pathname;
    if (path === '/api/events') {
      res.writeHead(
          200, {...headers, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store'});
      res.write(': hello\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (path === '/api/devices') return json(200, {host: state.host, devices: state.devices});
    if (path === '/api/session') return json(200, state.session);
    if (path === '/api/login' && req.method === 'POST') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const {user, password} = JSON.parse(body);
        if (state.login.limited) return json(429, {error: 'too many failed logins'});
        if (user === state.login.user && password === state.login.password) {
          state.session = {...state.session, user, token: state.login.token};
          res.setHeader('Set-Cookie', 'qrx_session=s1; HttpOnly; SameSite=Strict; Path=/');
          return json(200, {user, token: state.login.token});
        }
        return json(401, {error: 'wrong user or password'});
      });
      return;
    }
    const m = path.match(/^\/api\/devices\/([^/]+)(\/.*)?$/);
    if (m) {
      const name = decodeURIComponent(m[1]);
      const d = state.devices.find((x) => x.name === name);
      if (!d) return json(404, {error: `no device ${name}`});
      const rest = m[2] || '';
      if (rest === '')
        return json(
            200, {...d, ...(state.details[name] || {values: null, record: null, registers: null})});
      if (rest === '/controls') return json(200, {controls: state.controls[name] || []});
      if (rest === '/audit') return json(200, {audit: state.audit[name] || []});
      if (rest === '/records') return json(200, {device: name, records: state.records[name] || []});
      if (rest === '/control' && req.method === 'POST') {
        let body = '';
        req.on('data', (d) => (body += d));
        req.on('end', () => {
          posts.push({
            token: req.headers['x-qrx-token'] || null,
            cookie: req.headers.cookie || null,
            body: JSON.parse(body)
          });
          if (req.headers['x-qrx-token'] !== state.login.token)
            return json(403, {error: 'no session'});
          return json(200, state.controlAnswer);
        });
        return;
      }
      return json(404, {error: 'no such resource'});
    }
    let file = path === '/' ? '/index.html' : path;
    file = normalize(file);
    const full = join(webRoot, file);
    if (file.includes('..') || !existsSync(full)) {
      res.writeHead(404, headers);
      return res.end('not found');
    }
    res.writeHead(
        200, {...headers, 'Content-Type': TYPES[extname(full)] || 'application/octet-stream'});
    res.end(readFileSync(full));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        posts,
        streams: () => streams.size,
        send(event, data) {
          for (const s of streams) s.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
        },
        dropStreams() {
          for (const s of streams) s.end();
          streams.clear();
        },
        close: () => new Promise((r) => {
          for (const s of streams) s.destroy();
          server.close(() => r());
        }),
      });
    });
  });
}
