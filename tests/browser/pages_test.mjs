// The console's pages in headless chromium against a stand-in of the host's API: what
// they show of each answer and event, and that outside text stays text.
import {statSync} from 'node:fs';
import {join} from 'node:path';

import {startContractServer} from './contract_server.mjs';
import {check, expectEqual, foreignRequests, openBrowser, paths, run, waitFor} from './harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
const now = () => new Date().toISOString();

function device(name, line, extra = {}) {
  return {
    name,
    port: line,
    path: line,
    line,
    state: 'answering',
    since: now(),
    why: null,
    last_round: now(),
    last_round_age_s: 0.5,
    rounds_completed: 12,
    rounds_abandoned: 1,
    turnaround_ms: {median: 410.5, p99: 980.25},
    timeout_s: 2,
    interval_s: 1,
    ...extra,
  };
}

function freshState() {
  return {
    host: {
      version: '0.1.0',
      time: now(),
      uplink: {connected: false, backlog: 7},
      history:
          {path: '/var/lib/qrx/history.db', bytes: 3 * 1024 * 1024, keep_days: 30, keep_bytes: null}
    },
    devices: [
      device('boiler', '/dev/pts/91'), device('pump', '/dev/pts/91'), device(HOSTILE, '/dev/pts/92')
    ],
    session: {user: null, token: null, tls: false, loopback: true},
    login: {user: 'tech', password: 'correct horse', token: 't0k3n'},
    details: {
      boiler: {
        values: [
          {name: 'supply', value: 61.2, unit: 'degC', description: 'supply temperature'},
          {name: 'setpoint', value: 45, unit: 'degC', description: HOSTILE},
        ],
        record: {time: now(), record_id: 41, hex: '0a0b0c'},
        registers: [{area: 5, start: 0, bytes: [10, 11, 255]}],
      },
    },
    controls: {
      boiler: [{
        name: 'setpoint',
        unit: 'degC',
        description: 'wanted',
        min: 0,
        max: 127.5,
        step: 0.5,
        scale: 0.5,
        offset: 0,
        fixed_values: null,
        register: {area: 5, address: 2}
      }],
    },
    audit: {
      boiler: [{
        received: now(),
        origin: 'web',
        text: HOSTILE,
        outcome: 'acknowledged',
        result: 0,
        reason: ''
      }]
    },
    records: {
      boiler: [
        {time: new Date(Date.now() - 60000).toISOString(), values: {supply: 60}},
        {time: now(), values: {supply: 61.2}}
      ]
    },
    controlAnswer: {outcome: 'acknowledged', result: 0, byte: 43, text: 'setpoint 21.5 degC'},
  };
}

async function rowTexts(page) {
  return page.$$eval(
      '#devices tbody tr', (rows) => rows.map((r) => ({
                                                name: r.querySelector('td.name').textContent,
                                                state: r.dataset.state,
                                                line: r.querySelector('td.line').textContent,
                                                rounds: r.querySelector('td.rounds').textContent,
                                              })));
}

run(async () => {
  const {web} = paths();
  const state = freshState();
  const api = await startContractServer(web, state);
  const {page} = await openBrowser();

  await check('the overview lists every device with its state, rounds and line', async () => {
    await page.goto(`${api.origin}/`);
    await waitFor('three rows', async () => (await rowTexts(page)).length === 3);
    expectEqual(
        await rowTexts(page),
        [
          {name: 'boiler', state: 'answering', line: '/dev/pts/91', rounds: '12 / 1'},
          {name: 'pump', state: 'answering', line: '/dev/pts/91', rounds: '12 / 1'},
          {name: HOSTILE, state: 'answering', line: '/dev/pts/92', rounds: '12 / 1'},
        ],
        'rows');
    expectEqual(await page.textContent('#uplink'), 'not connected, backlog 7', 'uplink');
    expectEqual(
        await page.textContent('#history'), '/var/lib/qrx/history.db: 3.0 MB, keeps 30 days',
        'history');
  });

  await check('the overview\'s first load is at most 150 KB in all', async () => {
    const files = page.requests.filter((u) => u.startsWith(api.origin) && !u.includes('/api/'))
                      .map((u) => new URL(u).pathname)
                      .map((p) => (p === '/' ? '/index.html' : p));
    const bytes = files.reduce((sum, p) => sum + statSync(join(web, p)).size, 0);
    expectEqual(
        files.includes('/static/uPlot.iife.min.js'), false, 'the chart library on the overview');
    if (bytes > 150 * 1024) throw new Error(`${bytes} bytes: ${files.join(' ')}`);
  });

  await check('a hostile device name is text: no element, no dialog', async () => {
    expectEqual(await page.$$eval('#devices img', (n) => n.length), 0, 'img elements');
    const href =
        await page.$eval('#devices tbody tr:nth-child(3) a', (a) => a.getAttribute('href'));
    expectEqual(href, `/device.html?name=${encodeURIComponent(HOSTILE)}`, 'link');
    expectEqual(page.dialogs, [], 'dialogs');
  });

  await check('a device event turns the row "not answering" without a reload', async () => {
    await page.evaluate(() => (window.loadedOnce = true));
    await waitFor('the event stream', () => api.streams() > 0);
    const since = now();
    api.send(
        'device',
        device(
            'pump', '/dev/pts/91',
            {state: 'not answering', since, why: 'silence', rounds_abandoned: 2}));
    await waitFor(
        'pump not answering',
        () => page.$eval('tr[data-device="pump"]', (r) => r.dataset.state === 'not answering'),
        5000);
    const words = await page.textContent('tr[data-device="pump"] .badge');
    if (!words.startsWith('not answering since ') || !words.endsWith(' (silence)'))
      throw new Error(`state words: ${words}`);
    expectEqual(
        await page.getAttribute('tr[data-device="pump"] .badge', 'class'), 'badge state-bad',
        'colour');
    expectEqual(await page.textContent('tr[data-device="pump"] td.rounds'), '12 / 2', 'rounds');
    expectEqual(await page.evaluate(() => window.loadedOnce), true, 'no reload');
  });

  await check('the page ages the last round itself and marks an overdue device late', async () => {
    // interval 1 s + timeout 2 s + 1 s allowed: at 3.5 s it is due to be late within a second.
    api.send('device', device('boiler', '/dev/pts/91', {last_round_age_s: 3.5}));
    await waitFor(
        'boiler late',
        () => page.$eval('tr[data-device="boiler"]', (r) => r.classList.contains('late')), 4000);
    const age = await page.textContent('tr[data-device="boiler"] td.age');
    if (!/^[45] s ago$/.test(age)) throw new Error(`age: ${age}`);
    expectEqual(
        await page.$eval('tr[data-device="pump"]', (r) => r.classList.contains('late')), false,
        'not-answering pump is not "late"');
  });

  await check('no plain-HTTP warning on loopback; one beyond it', async () => {
    expectEqual(await page.isHidden('#transport-warning'), true, 'hidden on loopback');
    state.session = {...state.session, loopback: false};
    await page.reload();
    await page.waitForSelector('#transport-warning', {state: 'visible', timeout: 5000});
    const text = await page.textContent('#transport-warning');
    if (!text.includes('plain HTTP')) throw new Error(`warning: ${text}`);
    state.session = {...state.session, loopback: true};
  });

  await check('the device page shows values with units, live, and text stays text', async () => {
    await page.goto(`${api.origin}/device.html?name=boiler`);
    await waitFor('values', () => page.$$eval('#values tbody tr', (r) => r.length === 2));
    expectEqual(await page.textContent('tr[data-value="supply"] td.value'), '61.2 degC', 'supply');
    expectEqual(
        await page.textContent('tr[data-value="setpoint"] td.description'), HOSTILE, 'description');
    expectEqual(await page.textContent('#record-hex'), '0a 0b 0c', 'hex');
    expectEqual(await page.textContent('#registers tbody td.hex'), '0a 0b ff', 'register bytes');
    await waitFor('audit row', () => page.$$eval('#audit tbody tr', (r) => r.length === 1));
    expectEqual(await page.textContent('#audit tbody td.text'), HOSTILE, 'audit text');
    expectEqual(await page.$$eval('main img', (n) => n.length), 0, 'img elements');
    await waitFor('the event stream', () => api.streams() > 0);
    await waitFor(
        'the trend from the history', () => page.$$eval('#trend canvas', (c) => c.length > 0),
        5000);
    api.send('record', {device: 'boiler', time: now(), values: {supply: 63.4, setpoint: 45}});
    await waitFor(
        'supply 63.4',
        async () => (await page.textContent('tr[data-value="supply"] td.value')) === '63.4 degC',
        5000);
    api.send('record', {device: 'pump', time: now(), values: {supply: 1}});
    await new Promise((r) => setTimeout(r, 300));
    expectEqual(
        await page.textContent('tr[data-value="supply"] td.value'), '63.4 degC',
        'another device\'s record');
  });

  await check('the trend is drawn from the history', async () => {
    await waitFor('a chart', () => page.$$eval('#trend canvas', (c) => c.length > 0), 5000);
    expectEqual(
        await page.textContent('#trend-note'), '3 records',
        'records counted (two from the history, boiler\'s one live, not pump\'s)');
  });

  await check(
      'a control needs a login, previews its byte, carries the token and shows the outcome',
      async () => {
        await page.reload();
        await page.waitForSelector('#login-form', {state: 'visible', timeout: 5000});
        expectEqual(await page.isHidden('#control-form'), true, 'no control form before login');
        await page.fill('#login-user', 'tech');
        await page.fill('#login-password', 'wrong');
        await page.click('#login-form button');
        await waitFor(
            'login refusal', async () => (await page.textContent('#login-error')) !== '', 5000);
        await page.fill('#login-password', 'correct horse');
        await page.click('#login-form button');
        await page.waitForSelector('#control-form', {state: 'visible', timeout: 5000});
        const previews = [
          ['21.5', '21.5 degC → byte 43'],
          ['127.5', '127.5 degC → byte 255'],
          ['21.3', '21.3: not a whole step of 0.5'],
          ['128', '128: above 127.5'],
          ['-1', '-1: below 0'],
          ['x', 'x: not a number'],
        ];
        for (const [value, shown] of previews) {
          await page.fill('#control-value', value);
          expectEqual(await page.textContent('#control-preview'), shown, `preview of ${value}`);
        }
        await page.fill('#control-value', '21.5');
        await page.click('#control-send');
        await page.waitForSelector('#control-confirm', {state: 'visible', timeout: 5000});
        expectEqual(api.posts.length, 0, 'nothing sent before the confirmation');
        await page.click('#control-confirm-yes');
        await waitFor(
            'the outcome',
            async () => (await page.textContent('#control-outcome')).includes('acknowledged'),
            5000);
        expectEqual(
            api.posts.map((p) => [p.token, p.body]), [['t0k3n', {name: 'setpoint', value: 21.5}]],
            'posts');
      });

  await check('a refused login and a rate-limited one say so', async () => {
    state.session = {...state.session, user: null, token: null};
    await page.reload();
    await page.waitForSelector('#login-form', {state: 'visible', timeout: 5000});
    const cases = [
      [false, 'Wrong user or password.'],
      [true, 'Too many failed logins from this address; wait and try again.'],
    ];
    for (const [limited, shown] of cases) {
      state.login.limited = limited;
      await page.fill('#login-user', 'tech');
      await page.fill('#login-password', 'wrong');
      await page.click('#login-form button');
      await waitFor(shown, async () => (await page.textContent('#login-error')) === shown, 5000);
      await page.evaluate(() => (document.getElementById('login-error').textContent = ''));
    }
    state.login.limited = false;
    expectEqual(await page.isHidden('#control-form'), true, 'still no control form');
  });

  await check('a device without a map says so; an unknown device is named', async () => {
    await page.goto(`${api.origin}/device.html?name=pump`);
    await page.waitForSelector('#no-map', {state: 'visible', timeout: 5000});
    expectEqual(await page.isHidden('#values'), true, 'no values table');
    await page.goto(`${api.origin}/device.html?name=${encodeURIComponent('no such')}`);
    await page.waitForSelector('#error', {state: 'visible', timeout: 5000});
    expectEqual(
        await page.textContent('#error'), 'Cannot read no such: no device no such', 'error');
  });

  await check('after the stream drops, the overview reconnects and catches up', async () => {
    await page.goto(`${api.origin}/`);
    await waitFor('the event stream', () => api.streams() > 0);
    await waitFor('live', async () => (await page.textContent('#live')) === 'live', 5000);
    api.dropStreams();
    // What changed while the stream was down comes with the reconnect's fresh list.
    state.devices = state.devices.map(
        (d) => (d.name === 'boiler' ? {...d, state: 'given up', why: 'checksum'} : d));
    await waitFor(
        'boiler given up',
        () => page.$eval('tr[data-device="boiler"]', (r) => r.dataset.state === 'given up'), 15000);
    expectEqual(await page.textContent('#live'), 'live', 'live again');
  });

  await check('no request leaves the page\'s origin', async () => {
    expectEqual(foreignRequests(page, api.origin), [], 'foreign requests');
    expectEqual(page.dialogs, [], 'dialogs');
    // The refused logins and the unknown device answer with errors the browser logs.
    expectEqual(page.errors.filter((e) => !/status of (401|404|429)/.test(e)), [], 'page errors');
  });

  await api.close();
}, 60000);
