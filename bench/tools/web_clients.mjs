// The web console's clients for scripts/bench-web.sh: STREAMS event-stream readers (plain
// HTTP, every byte read as it comes) and one overview page reloaded every second, in
// headless chromium through playwright-core, or with --page http as plain requests of what
// the page loads (the page, its styles and scripts, /api/session, /api/devices, then its
// own /api/events until the next reload); --page none for the streams alone.
//
// Usage: node web_clients.mjs --origin http://127.0.0.1:PORT [--streams N]
//            [--page browser|http|none]
//            [--modules DIR] [--chromium PATH]
// Prints, one line each:
//   "first-load BYTES REQUESTS"   the overview's first load (browser only), before the rest
//   "ready"                        once every stream answered and the page first loaded
//   "counts EVENTS PAGE_EVENTS RELOADS STREAMS_OPEN FAILURES PAGE_REQUESTS PAGE_BYTES"
//                                  on SIGUSR1, and on SIGTERM before it exits: events read
//                                  by the streams, events the page's own streams received,
//                                  reloads completed, streams open now, requests or streams
//                                  that failed, and the page's requests that went to the
//                                  host (not answered from the browser's cache) with the
//                                  bytes they took on the wire (heads and bodies; the
//                                  page's event streams counted as requests, not as bytes)
import {existsSync} from 'node:fs';
import {request} from 'node:http';
import {createRequire} from 'node:module';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function options(argv) {
  const o = {
    origin: '',
    streams: 20,
    page: 'browser',
    modules: join(here, '../../host/web/node_modules'),
    chromium: '/usr/bin/chromium',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--origin')
      o.origin = value;
    else if (name === '--streams')
      o.streams = Number(value);
    else if (name === '--page')
      o.page = value;
    else if (name === '--modules')
      o.modules = value;
    else if (name === '--chromium')
      o.chromium = value;
    else
      throw new Error(`unknown argument '${name}'`);
  }
  if (!o.origin.startsWith('http://')) throw new Error('--origin http://ADDR:PORT is needed');
  if (!Number.isInteger(o.streams) || o.streams < 0) throw new Error('--streams N, N >= 0');
  if (!['browser', 'http', 'none'].includes(o.page))
    throw new Error('--page browser, http or none');
  return o;
}

const counts = {
  events: 0,
  pageEvents: 0,
  reloads: 0,
  open: 0,
  failures: 0,
  pageRequests: 0,
  pageBytes: 0
};
const printCounts = () => console.log(`counts ${counts.events} ${counts.pageEvents} ${
    counts.reloads} ${counts.open} ${counts.failures} ${counts.pageRequests} ${counts.pageBytes}`);

/// Counts the "event:" lines of a stream as its chunks arrive, a line split over two
/// chunks counted once.
function eventCounter(onEvent) {
  let carry = '';
  return (chunk) => {
    const lines = (carry + chunk).split('\n');
    carry = lines.pop();
    for (const line of lines)
      if (line.startsWith('event:')) onEvent();
  };
}

/// GET `path`; resolves to {status, body}, or to null after a failure (counted). `page`:
/// a request of the page's, counted with its body's bytes.
function get(origin, path, page = false) {
  return new Promise((resolve) => {
    if (page) counts.pageRequests++;
    const req = request(`${origin}${path}`, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        body += d;
        if (page) counts.pageBytes += Buffer.byteLength(d);
      });
      res.on('end', () => {
        if (res.statusCode !== 200) counts.failures++;
        resolve({status: res.statusCode, body});
      });
    });
    req.on('error', () => {
      counts.failures++;
      resolve(null);
    });
    req.end();
  });
}

/// An event stream read continuously; resolves once it answered 200 (rejects otherwise).
/// `onEvent` is called for each event; the returned request ends it.
function openStream(origin, onEvent, onEnd) {
  return new Promise((resolve, reject) => {
    const req = request(`${origin}/api/events`, {headers: {Accept: 'text/event-stream'}}, (res) => {
      if (res.statusCode !== 200) {
        counts.failures++;
        res.resume();
        reject(new Error(`/api/events answered ${res.statusCode}`));
        return;
      }
      counts.open++;
      res.setEncoding('utf8');
      res.on('data', eventCounter(onEvent));
      res.on('close', () => {
        counts.open--;
        onEnd();
      });
      resolve(req);
    });
    req.on('error', (e) => {
      counts.failures++;
      reject(e);
    });
    req.end();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForApi(origin) {
  for (let i = 0; i < 400; i++) {
    const r = await get(origin, '/api/devices').catch(() => null);
    if (r && r.status === 200) return;
    await sleep(50);
  }
  throw new Error(`${origin}/api/devices did not answer`);
}

let stopping = false;

/// Runs `step` at the start of every second (skipping seconds it overran), counting the
/// reloads it completed.
async function everySecond(step) {
  const start = Date.now();
  for (let k = 1; !stopping; k++) {
    await step();
    counts.reloads++;
    const next = start + 1000 * Math.max(k, Math.ceil((Date.now() - start) / 1000));
    await sleep(Math.max(0, next - Date.now()));
  }
}

/// The browser page: its first load measured in a fresh context, then one page reloaded
/// every second; the events its own stream receives are counted through the DevTools
/// protocol.
async function browserPage(o, ready) {
  const require = createRequire(join(o.modules, 'x.js'));
  const {chromium} = require('playwright-core');
  const {measureFirstLoad} = await import(join(here, '../../tests/browser/first_load.mjs'));
  const browser =
      await chromium.launch({executablePath: o.chromium, headless: true, args: ['--no-sandbox']});
  const first = await measureFirstLoad(browser, `${o.origin}/`);
  await first.context.close();
  console.log(`first-load ${first.total} ${first.requests.filter((r) => !r.stream).length}`);
  const context = await browser.newContext({viewport: {width: 1280, height: 900}});
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.eventSourceMessageReceived', () => counts.pageEvents++);
  // What the reloads ask of the host: a request answered from the cache is announced too,
  // and taken back; an event stream's bytes are the events', counted above.
  const streams = new Set();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (!e.request.url.startsWith('data:')) counts.pageRequests++;
  });
  cdp.on('Network.requestServedFromCache', () => counts.pageRequests--);
  cdp.on('Network.responseReceived', (e) => {
    if ((e.response.mimeType || '') === 'text/event-stream') streams.add(e.requestId);
  });
  cdp.on('Network.loadingFinished', (e) => {
    if (!streams.delete(e.requestId)) counts.pageBytes += e.encodedDataLength || 0;
  });
  cdp.on('Network.loadingFailed', (e) => {
    if (!e.canceled) counts.failures++;
  });
  await page.goto(`${o.origin}/`, {waitUntil: 'load'});
  ready();
  await everySecond(() => page.reload({waitUntil: 'load'}).catch(() => counts.failures++));
  await browser.close();
}

/// The page's load as plain requests: the page, the styles and scripts it names (and the
/// modules those import), the API answers, then its stream until the next second.
async function httpPage(o, ready) {
  let stream = null;
  const load = async () => {
    if (stream) stream.destroy();
    const page = await get(o.origin, '/', true);
    if (!page) return;
    const assets = new Set();
    for (const m of page.body.matchAll(/(?:href|src)="(\/static\/[^"]+)"/g)) assets.add(m[1]);
    const scripts = await Promise.all([...assets].map((a) => get(o.origin, a, true)));
    const imports = new Set();
    for (const s of scripts)
      for (const m of (s ? s.body : '').matchAll(/from '\.\/([^']+)'/g))
        if (!assets.has(`/static/${m[1]}`)) imports.add(`/static/${m[1]}`);
    await Promise.all([...imports].map((a) => get(o.origin, a, true)));
    await Promise.all(
        [get(o.origin, '/api/session', true), get(o.origin, '/api/devices', true)]);
    counts.pageRequests++;
    stream = await openStream(o.origin, () => counts.pageEvents++, () => {}).catch(() => null);
  };
  await load();
  ready();
  await everySecond(load);
  if (stream) stream.destroy();
}

async function main() {
  const o = options(process.argv.slice(2));
  if (o.page === 'browser' &&
      (!existsSync(o.chromium) || !existsSync(join(o.modules, 'playwright-core'))))
    throw new Error(`${o.chromium} or ${o.modules}/playwright-core is missing (--page http)`);
  await waitForApi(o.origin);
  counts.failures = 0;  // the refusals before the host listened
  const streams = [];
  for (let i = 0; i < o.streams; i++)
    streams.push(await openStream(o.origin, () => counts.events++, () => {
      if (!stopping) counts.failures++;
    }));
  let said = false;
  const ready = () => {
    if (!said) console.log('ready');
    said = true;
  };
  process.on('SIGUSR1', printCounts);
  const finished = new Promise((resolve) => process.on('SIGTERM', () => {
    stopping = true;
    printCounts();
    resolve();
  }));
  const pages = {browser: browserPage, http: httpPage, none: async (_, r) => r()};
  const pageDone = pages[o.page](o, ready);
  await finished;
  for (const s of streams) s.destroy();
  await Promise.race([pageDone, sleep(3000)]);
  process.exit(0);
}

main().catch((e) => {
  console.error(`web_clients: ${e && e.message ? e.message : e}`);
  process.exit(1);
});
