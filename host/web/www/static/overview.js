// The overview: every device's state, counters and line, and the host's health, kept
// current from /api/events; the "last round" clocks age here every second.
import {clear, currentAge, deviceHref, el, followEvents, formatAge, formatBytes, formatTime, formatTurnaround, getJSON, isLate, showSession, stateClass, stateWords, wireLogin,} from './common.js';

const devices = new Map();  // name -> {device, receivedAt, row}
const tbody = document.querySelector('#devices tbody');

function showError(text) {
  const node = document.getElementById('error');
  node.textContent = text || '';
  node.hidden = !text;
}

function uplinkWords(uplink) {
  if (!uplink) return 'not configured';
  return `${uplink.connected ? 'connected' : 'not connected'}, backlog ${uplink.backlog}`;
}

function historyWords(history) {
  if (!history) return 'not kept';
  const keep = [];
  if (history.keep_days !== null && history.keep_days !== undefined)
    keep.push(`${history.keep_days} days`);
  if (history.keep_bytes !== null && history.keep_bytes !== undefined)
    keep.push(formatBytes(history.keep_bytes));
  return `${history.path}: ${formatBytes(history.bytes)}, keeps ${
      keep.length ? keep.join(' / ') : 'everything'}`;
}

function showHost(host) {
  if (!host) return;
  document.getElementById('host-version').textContent =
      host.version ? `version ${host.version}` : '';
  document.getElementById('host-time').textContent = formatTime(host.time);
  const uplink = document.getElementById('uplink');
  uplink.textContent = uplinkWords(host.uplink);
  uplink.className = host.uplink && !host.uplink.connected ? 'state-bad' : '';
  document.getElementById('history').textContent = historyWords(host.history);
}

function makeRow(name) {
  const row = el('tr', {attrs: {'data-device': name}});
  const link = el('a', {text: name, attrs: {href: deviceHref(name)}});
  row.appendChild(el('td', {className: 'name'}, [link]));
  for (const field of ['state', 'age', 'rounds', 'turnaround', 'line']) {
    row.appendChild(el('td', {className: field}));
  }
  return row;
}

function paintAge(entry, now) {
  const age = currentAge(entry.device, now - entry.receivedAt);
  const cell = entry.row.querySelector('td.age');
  cell.textContent = age === null ? 'never' : `${formatAge(age)} ago`;
  const late = isLate(entry.device, age);
  cell.classList.toggle('late', late);
  entry.row.classList.toggle('late', late);
}

function paintRow(entry) {
  const d = entry.device;
  const state = entry.row.querySelector('td.state');
  clear(state);
  state.appendChild(el('span', {className: `badge ${stateClass(d.state)}`, text: stateWords(d)}));
  entry.row.dataset.state = d.state || '';
  entry.row.querySelector('td.rounds').textContent =
      `${d.rounds_completed ?? 0} / ${d.rounds_abandoned ?? 0}`;
  entry.row.querySelector('td.turnaround').textContent = formatTurnaround(d.turnaround_ms);
  entry.row.querySelector('td.line').textContent = d.line || d.port || '';
  paintAge(entry, Date.now());
}

function upsert(device) {
  if (!device || typeof device.name !== 'string') return;
  let entry = devices.get(device.name);
  if (!entry) {
    entry = {row: makeRow(device.name)};
    devices.set(device.name, entry);
    tbody.appendChild(entry.row);
  }
  entry.device = device;
  entry.receivedAt = Date.now();
  paintRow(entry);
}

// With a users file every read needs a login: the page shows the login form in place of
// the devices, and starts again once logged in.
function showLoginNeeded() {
  for (const [name, entry] of devices) {
    entry.row.remove();
    devices.delete(name);
  }
  document.getElementById('health').hidden = true;
  document.getElementById('devices').hidden = true;
  showError(null);
  showSession(true);
}

/// Reads the devices and the host's health; false when the read needs a login.
async function refresh() {
  try {
    const answer = await getJSON('/api/devices');
    showHost(answer.host);
    const seen = new Set();
    for (const d of answer.devices || []) {
      upsert(d);
      seen.add(d.name);
    }
    for (const [name, entry] of devices) {
      if (!seen.has(name)) {
        entry.row.remove();
        devices.delete(name);
      }
    }
    showError(null);
  } catch (e) {
    if (e.status === 401) {
      showLoginNeeded();
      return false;
    }
    showError(`Cannot read the devices: ${e.message}`);
  }
  return true;
}

function setLive(on) {
  const live = document.getElementById('live');
  live.textContent = on ? 'live' : 'offline';
  live.className = on ? 'live on' : 'live off';
}

async function start() {
  wireLogin();
  await showSession(false);
  if (!(await refresh())) return;  // the login form is shown; a login starts the page again
  // A stream begins with every device as it stands, so its first opening needs no read
  // of its own; after a reconnect the host's health is read again too.
  let opened = false;
  const source = followEvents({
    device: upsert,
    open: () => {
      setLive(true);
      if (opened) refresh();
      opened = true;
    },
  });
  source.addEventListener('error', () => setLive(false));
  // The host health (uplink, history size) has no event of its own.
  setInterval(refresh, 30000);
  setInterval(() => {
    const now = Date.now();
    for (const entry of devices.values()) paintAge(entry, now);
  }, 1000);
}

start();
