// A device's page: its named values (live), trends from the history with new records
// appended live, the raw record and registers, the audit of its controls and a control
// form behind a login.
import {clear, currentAge, deviceApi, el, followEvents, formatAge, formatTime, formatTurnaround, formatValue, getJSON, isLate, postJSON, previewByte, showSession as showSessionLine, stateClass, stateWords, wireLogin,} from './common.js';

const name = new URLSearchParams(window.location.search).get('name') || '';
const MAX_POINTS = 20000;  // as many as the history answers at most
let device = null;
let receivedAt = 0;
let units = new Map();  // value name -> unit
let controls = [];
let pending = null;  // the control request waiting for its confirmation
let trend = null;    // {names, data, plot}

const $ = (id) => document.getElementById(id);

function showError(text) {
  $('error').textContent = text || '';
  $('error').hidden = !text;
}

function paintAge() {
  if (!device) return;
  const age = currentAge(device, Date.now() - receivedAt);
  $('last-round').textContent = age === null ? 'never' : `${formatAge(age)} ago`;
  $('last-round').classList.toggle('late', isLate(device, age));
}

function paintDevice(d) {
  device = d;
  receivedAt = Date.now();
  const state = $('device-state');
  state.textContent = stateWords(d);
  state.className = `badge ${stateClass(d.state)}`;
  document.body.dataset.state = d.state || '';
  $('rounds').textContent =
      `${d.rounds_completed ?? 0} completed, ${d.rounds_abandoned ?? 0} abandoned`;
  $('turnaround').textContent = formatTurnaround(d.turnaround_ms);
  $('line').textContent = d.line || d.port || '–';
  $('timing').textContent = `${d.interval_s ?? '–'} s / ${d.timeout_s ?? '–'} s`;
  paintAge();
}

function paintValues(values) {
  const tbody = $('values').querySelector('tbody');
  $('no-map').hidden = values !== null;
  $('values').hidden = values === null;
  if (values === null) return;
  const known = new Map();
  for (const row of tbody.querySelectorAll('tr')) known.set(row.dataset.value, row);
  for (const v of values) {
    units.set(v.name, v.unit || '');
    let row = known.get(v.name);
    if (!row) {
      row = el('tr', {attrs: {'data-value': v.name}}, [
        el('td', {className: 'name', text: v.name}),
        el('td', {className: 'value'}),
        el('td', {className: 'description', text: v.description || ''}),
      ]);
      tbody.appendChild(row);
    }
    row.querySelector('td.value').textContent = formatValue(v.value, v.unit);
  }
}

function paintRecord(record, registers) {
  $('record-time').textContent = record ? formatTime(record.time) : '–';
  $('record-id').textContent = record ? String(record.record_id) : '–';
  $('record-hex').textContent = record ? record.hex.replace(/(..)/g, '$1 ').trim() : '';
  const tbody = $('registers').querySelector('tbody');
  clear(tbody);
  for (const block of registers || []) {
    const bytes = (block.bytes || [])
                      .map((b) => (Number.isInteger(b) ? b.toString(16).padStart(2, '0') : '??'))
                      .join(' ');
    tbody.appendChild(el('tr', {}, [
      el('td', {text: block.area}),
      el('td', {text: block.start}),
      el('td', {className: 'hex', text: bytes}),
    ]));
  }
}

function fillTrendNames(values) {
  const select = $('trend-names');
  if (select.options.length > 0 || !values) return;
  values.forEach((v, i) => {
    const option =
        el('option', {text: v.unit ? `${v.name} (${v.unit})` : v.name, attrs: {value: v.name}});
    option.selected = i === 0;
    select.appendChild(option);
  });
}

async function loadDevice() {
  try {
    const d = await getJSON(deviceApi(name));
    paintDevice(d);
    paintValues(d.values === undefined ? null : d.values);
    fillTrendNames(d.values);
    paintRecord(d.record, d.registers);
    showError(null);
  } catch (e) {
    showError(`Cannot read ${name}: ${e.message}`);
  }
}

// ---- trends ----

function drawTrend(names, records, thinned) {
  const data = [[]];
  for (let i = 0; i < names.length; i += 1) data.push([]);
  for (const r of records) appendPoint(data, names, r.time, r.values);
  const holder = $('trend');
  clear(holder);
  if (trend && trend.plot) trend.plot.destroy();
  const series = [{}].concat(
      names.map((n, i) => ({
                  label: units.get(n) ? `${n} (${units.get(n)})` : n,
                  stroke: ['#1f6feb', '#d1242f', '#1a7f37', '#9a6700', '#8250df', '#bf3989'][i % 6],
                  width: 1.5,
                })));
  const width = Math.max(300, Math.min(holder.clientWidth || 900, 1100));
  const plot =
      new window.uPlot({width, height: 300, series, scales: {x: {time: true}}}, data, holder);
  trend = {names, data, plot, thinned};
  paintTrendNote();
}

function paintTrendNote() {
  $('trend-note').textContent =
      `${trend.data[0].length} records${trend.thinned ? ' (thinned evenly)' : ''}`;
}

function appendPoint(data, names, time, values) {
  const t = Date.parse(time) / 1000;
  if (!Number.isFinite(t)) return false;
  data[0].push(t);
  names.forEach((n, i) => {
    const v = values ? values[n] : null;
    data[i + 1].push(Number.isFinite(v) ? v : null);
  });
  if (data[0].length > MAX_POINTS)
    for (const column of data) column.shift();
  return true;
}

async function loadTrend(event) {
  if (event) event.preventDefault();
  const names = Array.from($('trend-names').selectedOptions).map((o) => o.value);
  if (names.length === 0) return;
  const since = $('trend-range').value;
  const query = new URLSearchParams({since, names: names.join(','), limit: '5000'});
  try {
    const answer = await getJSON(deviceApi(name, `/records?${query}`));
    drawTrend(names, answer.records || [], answer.thinned === true);
  } catch (e) {
    $('trend-note').textContent = `Cannot read the history: ${e.message}`;
  }
}

function onRecord(r) {
  if (!r || r.device !== name) return;
  if (r.values && device) {
    paintValues(
        Object.entries(r.values).map(([n, v]) => ({name: n, value: v, unit: units.get(n) || ''})));
  }
  if (trend && appendPoint(trend.data, trend.names, r.time, r.values)) {
    trend.plot.setData(trend.data);
    paintTrendNote();
  }
  $('record-time').textContent = formatTime(r.time);
}

// ---- controls ----

function selectedControl() {
  return controls.find((c) => c.name === $('control-name').value) || null;
}

function controlRange(c) {
  if (Array.isArray(c.fixed_values) && c.fixed_values.length)
    return `one of ${c.fixed_values.join(', ')} ${c.unit || ''}`.trim();
  return `${c.min} to ${c.max} ${c.unit || ''} in steps of ${c.step}`.replace(/\s+/g, ' ').trim();
}

function paintPreview() {
  const c = selectedControl();
  if (!c) return null;
  $('control-unit').textContent = c.unit || '';
  $('control-range').textContent =
      `Range: ${controlRange(c)} (register ${c.register.area}:${c.register.address})`;
  const text = $('control-value').value.trim();
  if (text === '') {
    $('control-preview').textContent = '';
    return null;
  }
  const p = previewByte(c, Number(text));
  $('control-preview').textContent = p.error ?
      `${text}: ${p.error}` :
      `${text} ${c.unit || ''} → byte ${p.byte}`.replace(/\s+/g, ' ');
  $('control-preview').className = p.error ? 'error' : '';
  return p.error ? null : {name: c.name, value: Number(text), byte: p.byte};
}

function askConfirm(event) {
  event.preventDefault();
  const request = paintPreview();
  if (!request) return;
  pending = request;
  $('control-confirm-text').textContent =
      `Set ${request.name} to ${request.value} (byte ${request.byte}) on ${name}?`;
  $('control-confirm').hidden = false;
}

async function sendControl() {
  $('control-confirm').hidden = true;
  if (!pending) return;
  const request = pending;
  pending = null;
  $('control-outcome').textContent = 'Sent; waiting for the device…';
  $('control-outcome').className = 'muted';
  const {status, body} =
      await postJSON(deviceApi(name, '/control'), {name: request.name, value: request.value});
  const outcome = $('control-outcome');
  if (status === 200 && body) {
    outcome.textContent =
        `${request.name} ${request.value}: ${body.outcome}${body.text ? ` – ${body.text}` : ''}`;
    outcome.className = body.outcome === 'acknowledged' ? 'state-ok' : 'state-bad';
  } else {
    outcome.textContent =
        `${request.name} ${request.value}: refused (${(body && body.error) || `HTTP ${status}`})`;
    outcome.className = 'state-bad';
    if (status === 403) await showSession();
  }
  loadAudit();
}

async function loadControls() {
  try {
    const answer = await getJSON(deviceApi(name, '/controls'));
    controls = answer.controls || [];
  } catch (e) {
    controls = [];
  }
  const select = $('control-name');
  clear(select);
  for (const c of controls)
    select.appendChild(el('option', {text: c.name, attrs: {value: c.name}}));
  $('no-controls').hidden = controls.length > 0;
  paintPreview();
}

async function loadAudit() {
  try {
    const answer = await getJSON(deviceApi(name, '/audit?limit=50'));
    const tbody = $('audit').querySelector('tbody');
    clear(tbody);
    for (const a of answer.audit || []) {
      tbody.appendChild(el(
          'tr', {},
          ['received', 'origin', 'text', 'outcome', 'result', 'reason'].map(
              (k) =>
                  el('td',
                     {className: k, text: k === 'received' ? formatTime(a[k]) : (a[k] ?? '')}))));
    }
  } catch (e) {
    // An audit that cannot be read leaves the table as it was.
  }
}

// ---- session ----

async function showSession() {
  // The form is offered with or without a users file: controls always need a login.
  const session = await showSessionLine(true);
  $('control-form').hidden = !(session && session.user) || controls.length === 0;
}

async function start() {
  $('device-name').textContent = name;
  document.title = `qrxhost – ${name}`;
  $('trend-form').addEventListener('submit', loadTrend);
  $('trend-range').addEventListener('change', () => loadTrend());
  $('control-form').addEventListener('submit', askConfirm);
  $('control-value').addEventListener('input', paintPreview);
  $('control-name').addEventListener('change', paintPreview);
  $('control-confirm-yes').addEventListener('click', sendControl);
  $('control-confirm-no').addEventListener('click', () => {
    pending = null;
    $('control-confirm').hidden = true;
  });
  wireLogin();
  await loadDevice();
  await loadControls();
  await showSession();
  loadAudit();
  loadTrend();
  const source = followEvents({
    device: (d) => {
      if (d && d.name === name) paintDevice(d);
    },
    record: onRecord,
    open: () => {
      $('live').textContent = 'live';
      $('live').className = 'live on';
    },
  });
  source.addEventListener('error', () => {
    $('live').textContent = 'offline';
    $('live').className = 'live off';
  });
  setInterval(paintAge, 1000);
  // The raw record and registers have no event of their own.
  setInterval(loadDevice, 10000);
}

start();
