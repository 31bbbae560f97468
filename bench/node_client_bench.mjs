#!/usr/bin/env node
// The Node.js client's own cost, beside the raw protocol example of docs/protocol.md
// (framing and acknowledgements by hand), both playing the same 30 s of audio through the
// built tool on a simulated Mac made for the run.
//
//   node bench/node_client_bench.mjs [--seconds 30]
//   MEETING_AUDIO_BIN=... MACSIM_BIN=... node bench/node_client_bench.mjs
//
// Each variant runs in a Node process of its own, one after the other, and plays a 440 Hz
// tone at rate 1.0 in frames of 50 ms (1200 samples), kept up to the tool's limit of
// 384000 bytes ahead of the acknowledgements, so the queue never runs dry:
// - raw: the example's code: frames built with Buffer.concat, acknowledgements parsed
//   from a growing Buffer, frames sent as acknowledgements free room.
// - client: play() with frameBytes 2400, the whole 30 s handed to write() at once in
//   50 ms pieces, each piece's promise awaited.
// - client, default frames: the same through play() with its default one-second frames.
// CPU: user + system time of the variant's Node process (process.cpuUsage) from the first
// write to the last acknowledgement, as a share of one core. Latency: the stand-in queue
// publishes the steady-clock time at which its clock started, so frame k ends at
// start + 1200 (k + 1) samples at 24 kHz; a frame's latency runs from there to the raw
// variant's 'data' event holding its acknowledgement, or to the client's write promise
// settling. The client's own part, from its parsing the acknowledgement ('acknowledged'
// event) to the promise settling, is measured inside the same process.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const TOOL = process.env.MEETING_AUDIO_BIN || resolve(here, '../build/bin/meeting-audio');
const MACSIM = process.env.MACSIM_BIN || resolve(here, '../build/bin/macsim');
const UID = 'BlackHole2ch_UID';
const FRAME_BYTES = 2400;
const MAX_QUEUED = 384000;

const argv = process.argv.slice(2);
const arg = (name, fallback) => (argv.includes(`--${name}`) ? argv[argv.indexOf(`--${name}`) + 1] : fallback);
const seconds = Number(arg('seconds', 30));

function tone(samples) {
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / 24000)), i * 2);
  return pcm;
}

const now = () => Number(process.hrtime.bigint());  // CLOCK_MONOTONIC, the stand-in's steady clock

// process.cpuUsage() is in microseconds, the wall time in nanoseconds.
const percentOfCore = (used, wallNs) => ((used.user + used.system) * 1000 / wallNs) * 100;

// Where the queue's clock started, from the world's live objects (while the queue lives).
function queueClock(root, owner) {
  const objects = JSON.parse(readFileSync(join(root, '.macsim/live.json'), 'utf8'));
  const queue = objects.find((o) => o.kind === 'queue' && o.owner === owner);
  if (!queue || queue.detail.starts !== 1) return null;
  return queue.detail;
}

function frameEnds(clock, count, frameSamples) {
  const ends = [];
  for (let k = 0; k < count; k++) ends.push(clock.started_ns + ((k + 1) * frameSamples - clock.started_sample) * 1e9 / 24000);
  return ends;
}

async function rawVariant(root, pcm) {
  const child = spawn(TOOL, ['play', '--parent', String(process.pid), UID], { stdio: ['pipe', 'pipe', 'pipe'] });
  let events = '';
  child.stderr.on('data', (text) => { events += text; });
  const frame = (sequence, payload) => {
    const header = Buffer.alloc(8);
    header.writeUInt32LE(payload.length, 0);
    header.writeUInt32LE(sequence, 4);
    return Buffer.concat([header, payload]);
  };
  const count = pcm.length / FRAME_BYTES;
  const arrived = [];
  let sent = 0;
  let queued = 0;
  let acks = Buffer.alloc(0);
  let clock = null;
  const send = () => {
    while (sent < count && queued + FRAME_BYTES <= MAX_QUEUED) {
      child.stdin.write(frame(sent, pcm.subarray(sent * FRAME_BYTES, (sent + 1) * FRAME_BYTES)));
      sent += 1;
      queued += FRAME_BYTES;
    }
  };
  const finished = new Promise((resolveAll) => {
    child.stdout.on('data', (chunk) => {
      const at = now();
      acks = Buffer.concat([acks, chunk]);
      while (acks.length >= 8) {
        if (acks.toString('latin1', 0, 4) !== 'TVR1' || acks.readUInt32LE(4) !== arrived.length) throw new Error('bad acknowledgement');
        acks = acks.subarray(8);
        arrived.push(at);
        queued -= FRAME_BYTES;
      }
      if (arrived.length === count) {
        clock = queueClock(root, child.pid);
        resolveAll();
      } else {
        send();
      }
    });
  });
  const cpu = process.cpuUsage();
  const started = now();
  send();
  await finished;
  const used = process.cpuUsage(cpu);
  const wall = now() - started;
  child.stdin.end();
  const status = await new Promise((done) => child.on('close', done));
  if (status !== 0) throw new Error(`play ended with ${status}: ${events}`);
  return { cpu: percentOfCore(used, wall), latencies: clock ? arrived.map((at, k) => at - frameEnds(clock, count, FRAME_BYTES / 2)[k]) : [],
           frames: count, restarts: clock ? 0 : 1 };
}

async function clientVariant(root, pcm, frameBytes) {
  const { play } = await import('../clients/node/index.mjs');
  const player = play(UID, { tool: TOOL, frameBytes });
  const count = pcm.length / FRAME_BYTES;
  const parsed = [];  // per frame: when the client parsed its acknowledgement
  player.on('acknowledged', () => parsed.push(now()));
  const cpu = process.cpuUsage();
  const started = now();
  const settled = [];
  const writes = [];
  for (let k = 0; k < count; k++)
    writes.push(player.write(pcm.subarray(k * FRAME_BYTES, (k + 1) * FRAME_BYTES)).then(() => { settled[k] = now(); }));
  await Promise.all(writes);
  const used = process.cpuUsage(cpu);
  const wall = now() - started;
  const clock = queueClock(root, player.pid);
  await player.end();
  const result = { cpu: percentOfCore(used, wall), frames: parsed.length, restarts: clock ? 0 : 1, latencies: [], own: [] };
  if (frameBytes === FRAME_BYTES && clock) {
    const ends = frameEnds(clock, count, FRAME_BYTES / 2);
    result.latencies = settled.map((at, k) => at - ends[k]);
    result.own = settled.map((at, k) => at - parsed[k]);
  }
  return result;
}

async function child() {
  const root = process.env.MACSIM_ROOT;
  const pcm = tone(24000 * seconds);
  const variant = arg('variant');
  const result = variant === 'raw' ? await rawVariant(root, pcm)
    : await clientVariant(root, pcm, variant === 'client' ? FRAME_BYTES : undefined);
  result.maxRssMiB = process.resourceUsage().maxRSS / 1024;
  process.stdout.write(JSON.stringify(result));
}

function runVariant(variant) {
  const root = mkdtempSync(join(tmpdir(), 'node-client-bench-'));
  const env = { ...process.env, MACSIM_ROOT: root };
  try {
    execFileSync(MACSIM, ['init', root], { env, stdio: 'ignore' });
    execFileSync(MACSIM, ['device', 'add', 'BlackHole 2ch', UID], { env, stdio: 'ignore' });
    const out = execFileSync(process.execPath, [fileURLToPath(import.meta.url), '--child', '--variant', variant, '--seconds', String(seconds)],
                             { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    return JSON.parse(out);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

const ms = (ns) => (ns / 1e6).toFixed(2);
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : 'n/a');

async function main() {
  const loadAtStart = loadavg().map((l) => l.toFixed(2)).join(' ');
  const raw = runVariant('raw');
  const client = runVariant('client');
  const defaults = runVariant('client-default');
  for (const [name, r] of [['raw', raw], ['client', client], ['client, default frames', defaults]])
    if (r.restarts) console.error(`node_client_bench: ${name}: the queue restarted, no latency taken`);

  console.log(`node client benchmarks: ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC, ${cpus().length} cores (${cpus()[0].model}), load average at start ${loadAtStart}, Node ${process.version}, ${seconds} s of play`);
  console.log();
  console.log('| figure | client | peer | peer\'s figure | ratio (client / peer) |');
  console.log('|---|---|---|---|---|');
  const peer = 'raw protocol example, same frames';
  console.log(`| play: CPU of the parent's Node process, 50 ms frames (% of one core) | ${client.cpu.toFixed(2)} | ${peer} | ${raw.cpu.toFixed(2)} | ${ratio(client.cpu, raw.cpu)} |`);
  console.log(`| play: CPU of the parent's Node process, the client's default 1 s frames (% of one core) | ${defaults.cpu.toFixed(2)} | ${peer} (50 ms) | ${raw.cpu.toFixed(2)} | ${ratio(defaults.cpu, raw.cpu)} |`);
  for (const [label, p] of [['median', 0.5], ['99th percentile', 0.99]]) {
    const ours = percentile(client.latencies, p);
    const theirs = percentile(raw.latencies, p);
    console.log(`| play: frame end on the queue clock to the write's promise settling (client) or the acknowledgement's 'data' event (peer), ${label} (ms) (${client.latencies.length} frames) | ${ms(ours)} | ${peer} | ${ms(theirs)} | ${ratio(ours, theirs)} |`);
  }
  for (const [label, p] of [['median', 0.5], ['99th percentile', 0.99]])
    console.log(`| play: the client's own part, acknowledgement parsed to the write's promise settling, ${label} (ms) | ${ms(percentile(client.own, p))} | | | |`);
  console.log(`| play: peak RSS of the parent's Node process (MiB) | ${client.maxRssMiB.toFixed(1)} | ${peer} | ${raw.maxRssMiB.toFixed(1)} | ${ratio(client.maxRssMiB, raw.maxRssMiB)} |`);
  console.log();
  console.log(`load average at end ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
}

if (argv.includes('--child')) await child();
else await main();
