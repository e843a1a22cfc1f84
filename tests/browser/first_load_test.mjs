// The overview's first load against the real host, counted by chromium's network layer:
// what it transfers (at most 150 KB: a field controller's console is often reached over a
// slow link) and where it goes (the host's own address only); and what its reload asks of the
// host again. Every request is listed.
import {join} from 'node:path';

import {describeRequests, measureFirstLoad, measureReload} from './first_load.mjs';
import {check, CHROMIUM, expectEqual, freePort, paths, playwright, run, start, startSimulator, tempDir, waitFor, writeJson} from './harness.mjs';

const LIMIT_BYTES = 150 * 1000;

run(async () => {
  const {bin, web} = paths();
  const {chromium} = playwright();
  const dir = tempDir();
  const lineA = join(dir, 'lineA');
  const lineB = join(dir, 'lineB');
  await startSimulator(['--link', lineA, '--address', '5', '--address', '6', '--seed', '1']);
  await startSimulator(['--link', lineB, '--address', '7', '--seed', '2']);
  const site = writeJson(dir, 'site.json', {
    interval: 1,
    timeout: 1,
    devices: [
      {name: 'boiler', port: lineA, data_id: 310, config: {address: 5}},
      {name: 'pump', port: lineA, data_id: 311, config: {address: 6}},
      {name: 'valve', port: lineB, data_id: 312, config: {address: 7}},
    ],
  });
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const host = start(join(bin, 'qrxhost'), [
    '--site', site, '--http', `127.0.0.1:${port}`, '--http-root', web, '--control-socket', 'off',
    '--trace', 'off'
  ]);
  await waitFor('the host\'s web API', async () => {
    if (host.exitCode !== null) throw new Error(`qrxhost exited ${host.exitCode}: ${host.output}`);
    try {
      return (await fetch(`${origin}/api/devices`)).ok;
    } catch (e) {
      return false;
    }
  }, 20000);
  const browser =
      await chromium.launch({executablePath: CHROMIUM, headless: true, args: ['--no-sandbox']});
  let load = null, reload = null;
  const ready = (page) => waitFor(
      'the three devices on the overview',
      () => page.$$eval('#devices tbody tr', (rows) => rows.length === 3), 20000);
  try {
    load = await measureFirstLoad(browser, `${origin}/`, {ready});
    reload = await measureReload(load, {ready});
  } finally {
    if (load) await load.context.close().catch(() => {});
  }
  await browser.close().catch(() => {});
  console.log(
      `first load of ${origin}/: ${load.total} bytes in ${
          load.requests.filter((r) => !r.stream).length} requests (limit ${LIMIT_BYTES}), ` +
      `event streams ${load.streamBytes} bytes so far`);
  for (const line of describeRequests(load.requests)) console.log(`  ${line}`);
  console.log(`its reload: ${reload.total} bytes`);
  for (const line of describeRequests(reload.requests)) console.log(`  ${line}`);

  await check('the first load transfers at most 150 KB', async () => {
    if (load.total > LIMIT_BYTES) throw new Error(`${load.total} bytes, more than ${LIMIT_BYTES}`);
  });

  await check('every request goes to the host\'s own address, and none failed', async () => {
    expectEqual(
        load.requests.filter((r) => !r.url.startsWith(`${origin}/`)).map((r) => r.url), [],
        'requests elsewhere');
    expectEqual(
        load.requests.filter((r) => r.failed || r.status !== 200)
            .map((r) => `${r.url}: ${r.failed || r.status}`),
        [], 'failed requests');
  });

  // Without these the size would be a partial page's: the page, its style and script,
  // the API answers it shows, and its own event stream.
  await check(
      'the load covered the page, its style, its script, the API and the stream', async () => {
        const seen = load.requests.map((r) => new URL(r.url).pathname);
        for (const wanted
                 of ['/', '/static/app.css', '/static/overview.js', '/api/devices', '/api/events'])
          if (!seen.includes(wanted))
            throw new Error(`no request of ${wanted} in ${seen.join(', ')}`);
        expectEqual(load.requests.filter((r) => r.stream).length, 1, 'event streams');
      });

  // A reload asks the host again for what may have changed alone: the page (answered 304
  // while it is the same), the API answers and a new stream; its style and scripts, named
  // with the version of the files, are the browser's.
  await check('a reload takes the style and scripts from the cache', async () => {
    const path = (r) => new URL(r.url).pathname;
    const assets = reload.requests.filter((r) => path(r).startsWith('/static/'));
    expectEqual(
        assets.map(path).sort(), ['/static/app.css', '/static/common.js', '/static/overview.js'],
        'the style and scripts of the reload');
    expectEqual(assets.filter((r) => !r.cached).map(path), [], 'asked of the host');
    const page = reload.requests.find((r) => path(r) === '/');
    const firstPage = load.requests.find((r) => path(r) === '/');
    if (!page || page.cached || page.bytes >= firstPage.bytes)
      throw new Error(`the page was not asked again with its tag and answered 304: ${
          page ? `${page.bytes} bytes against ${firstPage.bytes}` : 'no request'}`);
    expectEqual(reload.requests.filter((r) => r.failed).map(path), [], 'failed requests');
  });
});
