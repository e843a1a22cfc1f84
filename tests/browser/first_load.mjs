// What a page's first load transfers, as chromium's network layer counts it: every request
// from the navigation until the network is idle, in a fresh context (no cache), with the
// bytes each response took on the wire (headers and encoded body). An event stream never
// finishes, so it is listed with the bytes it brought so far but left out of the sum.
// Shared by the browser test of the overview's size and the web benchmark's clients.

/// Whether a request of the list is a request a page sent (not an inline data: URL).
function sentOverNetwork(url) {
  return !url.startsWith('data:');
}

/// Resolves once every request but the event streams has finished and none began for
/// `idleMs`; rejects after `limitMs`.
async function networkIdle(requests, lastActivity, idleMs, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const pending = [...requests.values()].filter((r) => !r.done && !r.stream);
    if (pending.length === 0 && Date.now() - lastActivity() >= idleMs) return;
    if (Date.now() > end) {
      const names = pending.map((r) => r.url).join(', ') || 'none pending, but never quiet';
      throw new Error(`the network was not idle within ${limitMs} ms (pending: ${names})`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

/// Loads `url` in a fresh context of `browser` and resolves to {page, context, requests,
/// total, streamBytes}: requests as [{url, status, type, bytes, stream, cached, failed}] in
/// the order they began (`cached`: answered from the browser's cache, not the host), total
/// the sum of their bytes but the event streams'. `ready(page)`, when given, is awaited
/// after the load event and before the wait for idle (e.g. for the page to have shown
/// what it fetched). The caller closes the context.
export async function measureFirstLoad(
    browser, url, {idleMs = 750, limitMs = 20000, ready = null} = {}) {
  const context = await browser.newContext({viewport: {width: 1280, height: 900}});
  const page = await context.newPage();
  const measured = await measureLoad(
      context, page, () => page.goto(url, {waitUntil: 'load', timeout: limitMs}),
      {idleMs, limitMs, ready});
  return {page, context, ...measured};
}

/// The page of a first load (measureFirstLoad's answer) reloaded as a user does, measured
/// the same way: {requests, total, streamBytes}.
export async function measureReload(load, {idleMs = 750, limitMs = 20000, ready = null} = {}) {
  return measureLoad(
      load.context, load.page, () => load.page.reload({waitUntil: 'load', timeout: limitMs}),
      {idleMs, limitMs, ready});
}

async function measureLoad(context, page, navigate, {idleMs, limitMs, ready}) {
  const cdp = await context.newCDPSession(page);
  const requests = new Map();
  let last = Date.now();
  const touch = () => (last = Date.now());
  cdp.on('Network.requestWillBeSent', (e) => {
    if (!sentOverNetwork(e.request.url)) return;
    touch();
    if (!requests.has(e.requestId))
      requests.set(e.requestId, {
        url: e.request.url,
        status: null,
        type: e.type || '',
        bytes: 0,
        stream: false,
        cached: false,
        done: false,
        failed: null
      });
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.cached = true;
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    touch();
    r.status = e.response.status;
    r.stream = (e.response.mimeType || '') === 'text/event-stream';
    r.bytes = e.response.encodedDataLength || 0;
  });
  cdp.on('Network.dataReceived', (e) => {
    const r = requests.get(e.requestId);
    if (r) r.bytes += e.encodedDataLength || 0;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    touch();
    r.bytes = e.encodedDataLength;  // the whole response as it came over the wire
    r.done = true;
  });
  cdp.on('Network.loadingFailed', (e) => {
    const r = requests.get(e.requestId);
    if (!r) return;
    touch();
    r.failed = e.blockedReason ? `blocked: ${e.blockedReason}` : e.errorText;
    r.done = true;
  });
  await cdp.send('Network.enable');
  await navigate();
  if (ready) await ready(page);
  await networkIdle(requests, () => last, idleMs, limitMs);
  const list = [...requests.values()].map(({done, ...r}) => r);
  const total = list.filter((r) => !r.stream).reduce((s, r) => s + r.bytes, 0);
  const streamBytes = list.filter((r) => r.stream).reduce((s, r) => s + r.bytes, 0);
  await cdp.detach().catch(() => {});
  return {requests: list, total, streamBytes};
}

/// The list as lines for a report: status, bytes, URL, and what failed.
export function describeRequests(requests) {
  return requests.map(
      (r) => `${String(r.status ?? '-').padStart(3)} ${String(r.bytes).padStart(8)} B  ${r.url}` +
          (r.stream ? '  (event stream: so far, not summed)' : '') +
          (r.cached ? '  (from the cache)' : '') + (r.failed ? `  FAILED ${r.failed}` : ''));
}
