// The pages' pure logic under node: the control preview as the host works a value out,
// the state words and colours, the page's own ageing of the last round.
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';

import {check, expectEqual, run} from './harness.mjs';

run(async () => {
  const www = process.env.QRX_WWW;
  if (!www) throw new Error('QRX_WWW must be set');
  const c = await import(pathToFileURL(join(www, 'static', 'common.js')).href);

  await check(
      'the control preview: byte = (value - offset) / scale, whole and in range', async () => {
        const half = {min: 0, max: 127.5, step: 0.5, scale: 0.5, offset: 0, fixed_values: null};
        const shifted =
            {min: -20, max: 107.5, step: 0.5, scale: 0.5, offset: -20, fixed_values: null};
        const signed =
            {min: -12.8, max: 12.7, step: 0.1, scale: 0.1, offset: 0, fixed_values: null};
        const bit = {min: 0, max: 1, step: 1, scale: 1, offset: 0, fixed_values: [0, 1]};
        const noScale = {min: 0, max: 25.5, step: 0.1, fixed_values: null};
        const cases = [
          [half, 21.5, {byte: 43, raw: 43}],
          [half, 0, {byte: 0, raw: 0}],
          [half, 127.5, {byte: 255, raw: 255}],
          [half, 21.3, {error: 'not a whole step of 0.5'}],
          [half, 128, {error: 'above 127.5'}],
          [half, -0.5, {error: 'below 0'}],
          [half, NaN, {error: 'not a number'}],
          [shifted, -20, {byte: 0, raw: 0}],
          [shifted, 0, {byte: 40, raw: 40}],
          [shifted, 0.25, {error: 'not a whole step of 0.5 from -20'}],
          [signed, -0.1, {byte: 255, raw: -1}],
          [signed, -12.8, {byte: 128, raw: -128}],
          [signed, 1.7, {byte: 17, raw: 17}],
          [bit, 1, {byte: 1, raw: 1}],
          [bit, 0.5, {error: 'not one of 0, 1'}],
          [noScale, 2.3, {byte: 23, raw: 23}],
        ];
        for (const [control, value, expected] of cases) {
          expectEqual(
              c.previewByte(control, value), expected, `${JSON.stringify(control)} ${value}`);
        }
      });

  await check('state words and colours', async () => {
    const cases = [
      [{state: 'answering', since: null, why: null}, 'answering', 'state-ok'],
      [{state: 'starting'}, 'starting', 'state-wait'],
      [
        {state: 'not answering', since: null, why: 'silence'}, 'not answering (silence)',
        'state-bad'
      ],
      [{state: 'given up', since: null, why: 'checksum'}, 'given up (checksum)', 'state-dead'],
      [{state: 'not answering', since: null, why: null}, 'not answering', 'state-bad'],
    ];
    for (const [d, words, colour] of cases) {
      expectEqual([c.stateWords(d), c.stateClass(d.state)], [words, colour], d.state);
    }
  });

  await check(
      'the last round ages between events; late past interval + timeout + 1 s', async () => {
        const d = {state: 'answering', last_round_age_s: 2, interval_s: 10, timeout_s: 1.5};
        const cases = [
          [0, 2, false], [5000, 7, false], [10500, 12.5, false], [11000, 13, true],
          [-3000, 2, false],  // a clock stepped back never makes it younger than said
        ];
        for (const [elapsed, age, late] of cases) {
          const got = c.currentAge(d, elapsed);
          expectEqual([got, c.isLate(d, got)], [age, late], `after ${elapsed} ms`);
        }
        expectEqual(c.currentAge({last_round_age_s: null}, 1000), null, 'never polled');
        expectEqual(
            c.isLate({...d, state: 'not answering'}, 100), false, 'a device already not answering');
      });

  await check('ages, sizes, values and turnaround as shown', async () => {
    const cases = [
      [c.formatAge(0), '0 s'],
      [c.formatAge(59.9), '59 s'],
      [c.formatAge(61), '1 min 1 s'],
      [c.formatAge(3600 * 2 + 300), '2 h 5 min'],
      [c.formatAge(86400 * 3 + 3600 * 4), '3 d 4 h'],
      [c.formatAge(null), '–'],
      [c.formatBytes(512), '512 B'],
      [c.formatBytes(1536), '1.5 KB'],
      [c.formatBytes(3 * 1024 * 1024), '3.0 MB'],
      [c.formatValue(61.2, 'degC'), '61.2 degC'],
      [c.formatValue(0.1 + 0.2, ''), '0.3'],
      [c.formatValue(null, 'degC'), '–'],
      [c.formatTurnaround({median: 410.5, p99: 980.25}), '410.5 ms / 980.3 ms'],
      [c.formatTurnaround(null), '–'],
      [c.formatTurnaround({median: 0.012, p99: 0.021}), '12 µs / 21 µs'],
      [c.formatTurnaround({median: 0.9996, p99: 1}), '1000 µs / 1.0 ms'],
      [c.deviceHref('a b&<x>'), '/device.html?name=a%20b%26%3Cx%3E'],
      [c.deviceApi('a/b', '/controls'), '/api/devices/a%2Fb/controls'],
    ];
    cases.forEach(([got, expected], i) => expectEqual(got, expected, `case ${i}`));
  });

  await check('the plain-HTTP warning only beyond loopback without TLS', async () => {
    const cases = [
      [{tls: false, loopback: true}, false],
      [{tls: true, loopback: false}, false],
      [{tls: false, loopback: false}, true],
      [null, false],
    ];
    for (const [session, warned] of cases)
      expectEqual(c.transportWarning(session) !== null, warned, JSON.stringify(session));
  });
}, 20000);
