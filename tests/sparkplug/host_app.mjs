// A Sparkplug B host application, simulated: reads a recording of every message on
// spBv1.0/# in arrival order, decodes each with sparkplug-payload (an implementation we
// did not write, used only through its decodePayload), follows each edge node's state and
// reports what breaks the rules a host application relies on.
//
// Usage: node host_app.mjs [RECORDING | -]
//   RECORDING: one message a line, "TOPIC HEXPAYLOAD", as
//     mosquitto_sub -v -F '%t %x' -t 'spBv1.0/#'
//   writes them (the payload is all after the line's last space; a topic may hold spaces).
//   Without a file, or with "-", it is read from standard input.
// Prints a JSON summary; exits 0 when no rule is broken, 1 when one is, 2 when the
// recording cannot be read, 77 when sparkplug-payload is not installed (QRX_NODE_MODULES,
// or the node_modules beside this file).
import {readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

// Stored violations beyond this are only counted: a recording with a fault on every
// message must not make a summary without bound.
export const kMaxViolationsKept = 1000;

const kNodeMessages = new Set(['NBIRTH', 'NDEATH', 'NDATA', 'NCMD']);
const kDeviceMessages = new Set(['DBIRTH', 'DDEATH', 'DDATA', 'DCMD']);

export function loadSparkplug(modules) {
  const require = createRequire(path.join(modules, 'noop.js'));
  return require('sparkplug-payload').get('spBv1.0');
}

// 64-bit numbers come as Long objects: as plain numbers where they are exact, as their
// decimal text beyond 2^53.
export function plain(value) {
  if (value && typeof value === 'object' && typeof value.toNumber === 'function') {
    const n = value.toNumber();
    return Number.isSafeInteger(n) ? n : value.toString();
  }
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

// The recording's lines as {topic, payload (Buffer) or error}; a last empty line is the
// file's end, not a message.
export function parseRecording(text) {
  const lines = text.split('\n');
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines.map((raw) => {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const space = line.lastIndexOf(' ');
    if (space <= 0) return {topic: line, error: 'is not "TOPIC HEXPAYLOAD"'};
    const topic = line.slice(0, space);
    const hex = line.slice(space + 1);
    if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
      return {topic, error: 'its payload is not hexadecimal bytes'};
    }
    return {topic, payload: Buffer.from(hex, 'hex')};
  });
}

// spBv1.0/GROUP/TYPE/EDGE[/DEVICE], or spBv1.0/STATE/HOST; null for anything else.
export function parseTopic(topic) {
  const parts = topic.split('/');
  if (parts[0] !== 'spBv1.0') return null;
  if (parts[1] === 'STATE' && parts.length === 3 && parts[2] !== '') return {type: 'STATE'};
  const [, group, type, edge, device] = parts;
  if (!group || !edge) return null;
  if (kNodeMessages.has(type) && parts.length === 4) return {group, type, edge};
  if (kDeviceMessages.has(type) && parts.length === 5 && device) return {group, type, edge, device};
  return null;
}

function bump(counts, key) {
  counts[key] = (counts[key] || 0) + 1;
}

function bdSeqOf(payload) {
  const metric = (payload.metrics || []).find((m) => m.name === 'bdSeq');
  return metric === undefined ? undefined : plain(metric.value);
}

function timeOf(metric, payload) {
  const t = metric.timestamp !== undefined && metric.timestamp !== null ? metric.timestamp :
                                                                          payload.timestamp;
  return t === undefined || t === null ? undefined : plain(t);
}

class Checker {
  constructor(decode) {
    this.decode = decode;
    this.summary = {messages: 0, counts: {}, nodes: {}, violations: [], violations_total: 0};
    this.nodes = new Map();  // "GROUP/EDGE" -> state
    this.index = 0;
    this.topic = '';
  }

  fail(rule, message) {
    this.summary.violations_total++;
    if (this.summary.violations.length < kMaxViolationsKept) {
      this.summary.violations.push({index: this.index, topic: this.topic, rule, message});
    }
  }

  node(group, edge) {
    const key = `${group}/${edge}`;
    let state = this.nodes.get(key);
    if (!state) {
      state = {
        alive: false,
        seq: 0,
        bdSeq: undefined,       // the last NBIRTH's
        endedBdSeq: undefined,  // the bdSeq of the birth the last NDEATH ended
        aliases: new Map(),     // the node's own metrics: alias -> name
        devices: new Map(),
        out:
            {counts: {}, births: 0, deaths: 0, bdSeq: null, alive: false, metrics: {}, devices: {}},
      };
      this.nodes.set(key, state);
      this.summary.nodes[key] = state.out;
    }
    return state;
  }

  device(node, name) {
    let state = node.devices.get(name);
    if (!state) {
      state = {
        alive: false,
        aliases: new Map(),   // alias -> name, from its last DBIRTH
        liveTime: new Map(),  // name -> time of the newest live value
        out: {
          counts: {},
          births: 0,
          deaths: 0,
          alive: false,
          historical: 0,
          aliases: {},
          metrics: {}
        },
      };
      node.devices.set(name, state);
      node.out.devices[name] = state.out;
    }
    return state;
  }

  take(record, index) {
    this.index = index;
    this.topic = record.topic;
    this.summary.messages++;
    if (record.error) return this.fail('line', `line ${index + 1} ${record.error}`);
    const where = parseTopic(record.topic);
    if (where === null) return this.fail('topic', 'not a Sparkplug B topic');
    bump(this.summary.counts, where.type);
    if (where.type === 'STATE') return;  // a host application's own state, JSON
    let payload;
    try {
      payload = this.decode(record.payload);
    } catch (e) {
      return this.fail('decode', `the payload does not decode: ${e.message}`);
    }
    const node = this.node(where.group, where.edge);
    bump(node.out.counts, where.type);
    if (where.type === 'NCMD' || where.type === 'DCMD') {
      if (where.device !== undefined) bump(this.device(node, where.device).out.counts, where.type);
      return;  // sent to the node, not by it
    }
    if (where.type === 'NBIRTH') return this.nbirth(node, payload);
    if (where.type === 'NDEATH') return this.ndeath(node, payload);
    const device = where.device === undefined ? null : this.device(node, where.device);
    if (device) bump(device.out.counts, where.type);
    if (!node.alive) {
      return this.fail(
          'nbirth-first',
          `${where.type} of a node with no NBIRTH since its last NDEATH or the recording's start`);
    }
    this.sequence(node, payload, where.type);
    if (where.type === 'NDATA') return this.ndata(node, payload);
    if (where.type === 'DBIRTH') return this.dbirth(device, payload);
    if (where.type === 'DDEATH') return this.ddeath(device);
    return this.ddata(device, payload);
  }

  sequence(node, payload, type) {
    const expected = (node.seq + 1) % 256;
    const seq = payload.seq === undefined || payload.seq === null ? undefined : plain(payload.seq);
    if (seq === undefined) {
      this.fail('seq', `${type} carries no seq (${expected} due)`);
      node.seq = expected;
      return;
    }
    if (seq !== expected) this.fail('seq', `${type} has seq ${seq}, ${expected} due`);
    // Numbered on from what came, so that one gap is one violation.
    node.seq = typeof seq === 'number' && seq >= 0 && seq <= 255 ? seq : expected;
  }

  nbirth(node, payload) {
    const bdSeq = bdSeqOf(payload);
    const seq = payload.seq === undefined || payload.seq === null ? undefined : plain(payload.seq);
    if (seq !== 0)
      this.fail('nbirth-seq', `NBIRTH has seq ${seq === undefined ? 'none' : seq}, not 0`);
    if (bdSeq === undefined) this.fail('bdseq-missing', 'NBIRTH has no bdSeq metric');
    if (!node.alive && node.endedBdSeq !== undefined && bdSeq === node.endedBdSeq) {
      this.fail(
          'rebirth-bdseq',
          `NBIRTH after an NDEATH has bdSeq ${bdSeq}, that of the session the NDEATH ended`);
    }
    node.alive = true;
    node.seq = 0;
    node.bdSeq = bdSeq;
    node.aliases = new Map();
    for (const device of node.devices.values()) {
      device.alive = false;
      device.out.alive = false;
    }
    for (const m of payload.metrics || []) {
      if (m.alias !== undefined && m.alias !== null && m.name)
        node.aliases.set(plain(m.alias), m.name);
      if (m.name) node.out.metrics[m.name] = {value: plain(m.value), type: m.type};
    }
    node.out.births++;
    node.out.alive = true;
    node.out.bdSeq = bdSeq === undefined ? null : bdSeq;
  }

  ndeath(node, payload) {
    const bdSeq = bdSeqOf(payload);
    node.out.deaths++;
    if (bdSeq === undefined)
      this.fail('bdseq-missing', 'NDEATH has no bdSeq metric');
    else if (node.alive && bdSeq !== node.bdSeq) {
      this.fail('ndeath-bdseq', `NDEATH has bdSeq ${bdSeq}, the NBIRTH it ends ${node.bdSeq}`);
    }
    if (node.alive) node.endedBdSeq = node.bdSeq;
    node.alive = false;
    node.out.alive = false;
    for (const device of node.devices.values()) {
      device.alive = false;
      device.out.alive = false;
    }
  }

  ndata(node, payload) {
    for (const m of payload.metrics || []) {
      const name = m.name || node.aliases.get(plain(m.alias));
      if (name === undefined) {
        this.fail(
            'ndata-alias',
            `NDATA metric with alias ${plain(m.alias)} that the NBIRTH did not name`);
      } else {
        node.out.metrics[name] = {value: plain(m.value), type: m.type};
      }
    }
  }

  dbirth(device, payload) {
    device.aliases = new Map();
    device.out.aliases = {};
    (payload.metrics || []).forEach((m, i) => {
      if (!m.name) {
        this.fail('dbirth-name', `DBIRTH metric ${i} has no name`);
        return;
      }
      if (m.alias !== undefined && m.alias !== null) {
        const alias = plain(m.alias);
        if (device.aliases.has(alias)) {
          this.fail(
              'dbirth-alias',
              `DBIRTH gives alias ${alias} to both ${device.aliases.get(alias)} and ${m.name}`);
        }
        device.aliases.set(alias, m.name);
        device.out.aliases[m.name] = alias;
      }
      this.value(device, m.name, m, payload);
    });
    device.alive = true;
    device.out.alive = true;
    device.out.births++;
  }

  ddeath(device) {
    if (!device.alive)
      this.fail(
          'device-not-born', 'DDEATH of a device with no DBIRTH since its last death or NBIRTH');
    device.alive = false;
    device.out.alive = false;
    device.out.deaths++;
  }

  ddata(device, payload) {
    if (!device.alive) {
      return this.fail(
          'device-not-born', 'DDATA of a device with no DBIRTH since its last DDEATH or NBIRTH');
    }
    (payload.metrics || []).forEach((m, i) => {
      if (m.name)
        this.fail(
            'ddata-name',
            `DDATA metric ${i} has a name (${JSON.stringify(m.name)}), not only an alias`);
      const alias = m.alias === undefined || m.alias === null ? undefined : plain(m.alias);
      const name = device.aliases.get(alias);
      if (name === undefined) {
        if (alias === undefined)
          this.fail('ddata-alias', `DDATA metric ${i} has no alias`);
        else
          this.fail(
              'ddata-alias', `DDATA metric ${i} has alias ${alias}, which the DBIRTH did not name`);
        return;
      }
      this.value(device, name, m, payload);
    });
  }

  // Historical values are counted but leave the live ones be; a live value older than the
  // one before it is a backlog record sent as if it were new.
  value(device, name, metric, payload) {
    const time = timeOf(metric, payload);
    if (metric.isHistorical) {
      device.out.historical++;
      return;
    }
    const newest = device.liveTime.get(name);
    if (typeof time === 'number' && typeof newest === 'number' && time < newest) {
      this.fail(
          'historical',
          `${name}: a value of ${time} not flagged historical after a live one of ${newest}`);
    }
    if (typeof time === 'number' && (newest === undefined || time > newest))
      device.liveTime.set(name, time);
    device.out.metrics[name] = {
      value: plain(metric.value),
      type: metric.type,
      timestamp: time === undefined ? null : time
    };
  }
}

// The summary of a recording (parseRecording's records), each payload decoded by `decode`.
export function checkRecords(records, decode) {
  const checker = new Checker(decode);
  records.forEach((r, i) => checker.take(r, i));
  return checker.summary;
}

function main() {
  const file = process.argv[2];
  if (process.argv.length > 3 || file === '--help' || file === '-h') {
    console.error('usage: node host_app.mjs [RECORDING | -]   (lines "TOPIC HEXPAYLOAD")');
    process.exit(2);
  }
  const modules = process.env.QRX_NODE_MODULES ||
      path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules');
  let sparkplug;
  try {
    sparkplug = loadSparkplug(modules);
  } catch (e) {
    console.error(`sparkplug-payload is not installed in ${
        modules} (scripts/install-deps.sh test): ${e.message}`);
    process.exit(77);
  }
  let text;
  try {
    text = readFileSync(file === undefined || file === '-' ? 0 : file, 'utf8');
  } catch (e) {
    console.error(`cannot read the recording ${file}: ${e.message}`);
    process.exit(2);
  }
  const summary = checkRecords(parseRecording(text), (bytes) => sparkplug.decodePayload(bytes));
  console.log(JSON.stringify(summary, null, 1));
  process.exit(summary.violations_total === 0 ? 0 : 1);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
