// The Linux tool on a private PipeWire server, beside the plainest peers doing the same
// job in the same run. Prints Markdown: what was measured and one table.
//
//   node bench/linux_bench.mjs [--seconds N]      (scripts/bench-linux.sh runs it)
//
// 1. Capture CPU and latency: a stand-in Zoom (pw-cat at /opt/zoom/zoom, or the next
//    free install path of the catalogue) plays a quiet
//    tone with a loud 5 ms click every 1.5 s. Three captures of it run at once for N
//    seconds (default 30), each writing 16 kHz mono s16 to a pipe this process reads:
//    meeting-audio capture, `pw-record --target <the app's node>`, and `parec
//    --monitor-stream=<the app's sink input>`. CPU is each process's time on a CPU (the
//    sum over its threads' schedstat) over the middle of the run; latency is when each
//    click reaches this process from meeting-audio's stdout, minus when it reaches it
//    from pw-record's (the app's write time itself is seen by neither).
// 2. Samples lost: a stand-in Zoom (a shell) has a child playing silence when
//    meeting-audio's capture starts; then a second child starts 6 s of noise (a new
//    stream: a rebuild), and 2 s into it a third (1 s of silence: more rebuilds while
//    the noise plays). The sink's own monitor (pw-record) is the reference: a stretch
//    from the start of the capture's noise and one from its end are each found in it
//    by correlation. Lost at the stream's start: how far into the reference's noise the
//    capture's begins; lost at the rebuilds: samples missing between the two stretches
//    (the timeline shortened) and holes of silence inside the noise.
// 3. Play acknowledgement latency: meeting-audio play sends 0.5 s frames, each ending in
//    a click, into virtual_mic, recorded from its monitor by pw-record; the figure is
//    each acknowledgement's arrival minus the arrival of the frame's last sample in the
//    recording. The peer is paplay of the same frame: its exit (it drains the stream,
//    so it ends once the server played it all) minus the same arrival.
// The server's quantum is read with pw-profiler while the capture is measured.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { SoundServer } from '../clients/node/test-support/linux.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const TOOL = process.env.MEETING_AUDIO_LINUX_BIN || resolve(here, '../build-linux/bin/meeting-audio');
const seconds = Number(process.argv[process.argv.indexOf('--seconds') + 1] || 30) || 30;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6;  // ms

// ---- Signals ------------------------------------------------------------------------

// s16 stereo 48 kHz WAV from a function of the time in seconds (values in -1..1).
function wav(file, duration, f, channels = 2, rate = 48000) {
  const frames = Math.round(duration * rate);
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++) {
    const v = Math.max(-32767, Math.min(32767, Math.round(32767 * f(i / rate))));
    for (let c = 0; c < channels; c++) data.writeInt16LE(v, (i * channels + c) * 2);
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + data.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * channels * 2, 28); header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
}
const CLICK_SECONDS = 0.005;
// Clicks this far apart pair up between two readers whose delays differ by up to half of it.
const CLICK_EVERY = 1.5;
const click = (t) => (t < CLICK_SECONDS ? 0.6 * Math.sin(2 * Math.PI * 3000 * t) : 0);

// A pipe reader that keeps the samples and when each chunk arrived.
class Reader {
  constructor(name, child, stream = child.stdout) {
    this.name = name;
    this.child = child;
    this.chunks = [];
    this.arrivals = [];  // { at, end }: the chunk's arrival and the sample count after it
    this.count = 0;
    let odd = null;
    stream.on('data', (chunk) => {
      if (odd) { chunk = Buffer.concat([odd, chunk]); odd = null; }
      if (chunk.length % 2) { odd = chunk.subarray(chunk.length - 1); chunk = chunk.subarray(0, chunk.length - 1); }
      this.chunks.push(chunk);
      this.count += chunk.length / 2;
      this.arrivals.push({ at: now(), end: this.count });
    });
  }
  samples() {
    const b = Buffer.concat(this.chunks);
    return new Int16Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
  }
  arrivalOf(index) {
    const a = this.arrivals.find((x) => x.end > index);
    return a ? a.at : null;
  }
  // Arrival times of click onsets: a sample above `threshold` after at least `quiet` samples below it.
  clicks(threshold = 8000, quiet = 4000, offset = 0) {
    const s = this.samples();
    const result = [];
    let below = quiet;
    for (let i = 0; i < s.length; i++) {
      if (Math.abs(s[i]) > threshold) {
        if (below >= quiet) result.push(this.arrivalOf(Math.min(i + offset, s.length - 1)));
        below = 0;
      } else {
        below += 1;
      }
    }
    return result.filter((x) => x !== null);
  }
}

// Nanoseconds a process's threads have spent on a CPU.
function cpuNs(pid) {
  let total = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try { total += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]); } catch { /* ended */ }
  }
  return total;
}

// Each thread's time on a CPU, by thread name (what it costs, where).
function threadNs(pid) {
  const result = {};
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      result[`${name}/${task}`] = Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch { /* ended */ }
  }
  return result;
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { n: v.length, median: at(0.5), p95: at(0.95), max: v[v.length - 1], min: v[0] };
}
const ms = (x) => (x === undefined || x === null || Number.isNaN(x) ? 'n/a' : `${x.toFixed(1)} ms`);

// For each arrival in `ours`, ours minus the nearest arrival in `peer` within `window` ms.
function pairedDelays(ours, peer, window = 500) {
  const out = [];
  for (const a of ours) {
    let best = null;
    for (const b of peer) if (Math.abs(a - b) < window && (best === null || Math.abs(a - b) < Math.abs(a - best))) best = b;
    if (best !== null) out.push(a - best);
  }
  return out;
}

// The stand-in meeting app goes to the first of the catalogue's install paths that is
// free: a real install, or another run's stand-in, is never touched.
const APPS = [['/opt/zoom/zoom', 'zoom'], ['/opt/wemeet/bin/wemeetapp', 'tencent'],
              ['/opt/teams-for-linux/teams-for-linux', 'teams']];
async function placeApp(server, after, program) {
  for (const [path, app] of APPS) {
    if (existsSync(path)) continue;
    const placed = await server.place(after, path, program).catch(() => null);
    if (placed) return { ...placed, app };
  }
  throw new Error(`every install path of the catalogue is taken: ${APPS.map(([p]) => p).join(', ')}`);
}

// ---- Graph facts --------------------------------------------------------------------

async function dump(server) {
  const { stdout } = await run('pw-dump', [], { env: server.env, timeout: 10000, maxBuffer: 64 << 20 });
  return JSON.parse(stdout);
}

// The native node (Stream/Output/Audio) of process `pid`, by its client's PID.
async function nodeOf(server, pid) {
  for (let tries = 0; tries < 100; tries++) {
    const objects = await dump(server);
    const clients = new Set(objects.filter((o) => o.type === 'PipeWire:Interface:Client' &&
                                         Number(o.info?.props?.['application.process.id']) === pid).map((o) => o.id));
    const node = objects.find((o) => o.type === 'PipeWire:Interface:Node' && o.info?.props?.['media.class'] === 'Stream/Output/Audio' &&
                              clients.has(Number(o.info.props['client.id'])));
    // pw-record's --target takes the object's serial, not its id.
    if (node) return { id: node.id, serial: node.info.props['object.serial'] };
    await sleep(50);
  }
  throw new Error(`no stream of pid ${pid} in the graph`);
}

// The PulseAudio sink-input index of the stream whose node id is `node`.
async function sinkInputOf(server, node) {
  const { stdout } = await run('pactl', ['list', 'sink-inputs'], { env: server.env, timeout: 10000 });
  for (const block of stdout.split(/\n(?=Sink Input #)/)) {
    const index = block.match(/^Sink Input #(\d+)/);
    if (index && new RegExp(`object\\.id = "${node}"`).test(block)) return Number(index[1]);
  }
  throw new Error(`no sink input for node ${node}`);
}

// The graph's quantum while it runs: pw-profiler's fourth column is the cycle's expected
// duration in microseconds.
async function quantum(server, dir) {
  const profiler = spawn('pw-profiler', ['-o', join(dir, 'profiler.log')], { env: server.env, cwd: dir, stdio: 'ignore' });
  await sleep(1500);
  profiler.kill('SIGINT');
  await once(profiler, 'close');
  const periods = readFileSync(join(dir, 'profiler.log'), 'utf8').trim().split('\n').map((l) => Number(l.split('\t')[3]));
  const us = stats(periods.filter((p) => p > 0)).median;
  return { us, frames: Math.round(us * 48000 / 1e6) };
}

// The tool checks that its parent is who starts it: this process.
function parentOf() {
  return ['--parent', String(process.pid)];
}

// ---- 1. Capture CPU and latency ------------------------------------------------------

async function captureCpuAndLatency(server, after, dir) {
  const file = join(dir, 'clicks.wav');
  wav(file, seconds + 10, (t) => 0.01 * Math.sin(2 * Math.PI * 300 * t) + click(t % CLICK_EVERY));
  const zoom = await placeApp(server, after, '/usr/bin/pw-cat');
  const app = zoom.launch(['--playback', '--target', 'meeting_output', file]);
  const node = await nodeOf(server, app.pid);
  const sinkInput = await sinkInputOf(server, node.id);
  const record = JSON.parse((await run(TOOL, ['probe'], { env: server.env, timeout: 10000 })).stdout).processes
    .find((p) => p.pid === app.pid);
  if (!record) throw new Error('probe does not list the stand-in Zoom');

  const format = ['--rate', '16000', '--channels', '1'];
  const ours = spawn(TOOL, ['capture', ...parentOf(), String(record.pid), record.created, '--app', zoom.app],
                     { env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const pwRecord = spawn('stdbuf', ['-o0', 'pw-record', '--target', String(node.serial), ...format, '--format', 's16', '-'],
                         { env: server.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const parec = spawn('parec', [`--monitor-stream=${sinkInput}`, ...format, '--format=s16le', '--raw'],
                      { env: server.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const readers = [new Reader('meeting-audio capture', ours), new Reader(`pw-record --target ${node.serial}`, pwRecord),
                   new Reader(`parec --monitor-stream=${sinkInput}`, parec)];
  const events = [];
  ours.stderr.on('data', (b) => events.push(...b.toString().trim().split('\n')));

  await sleep(2000);
  const q = await quantum(server, dir);
  const t0 = now();
  const cpu0 = readers.map((r) => cpuNs(r.child.pid));
  const threads0 = threadNs(ours.pid);
  await sleep((seconds - 4) * 1000);
  const cpu1 = readers.map((r) => cpuNs(r.child.pid));
  const threads1 = threadNs(ours.pid);
  const wall = now() - t0;
  const threads = Object.keys(threads1).map((k) => `${k.split('/')[0]} ${((threads1[k] - (threads0[k] ?? 0)) / 1e6 / wall * 100).toFixed(2)} %`);
  await sleep(2000);
  for (const r of readers) r.child.kill('SIGTERM');
  await Promise.all(readers.map((r) => (r.child.exitCode === null ? once(r.child, 'close') : null)));
  app.kill('SIGKILL');

  const cpu = readers.map((r, i) => (cpu1[i] - cpu0[i]) / 1e6 / wall * 100);  // percent of one core
  const clicks = readers.map((r) => r.clicks());
  const window = CLICK_EVERY * 1000 / 2;
  return { q, cpu, threads, names: readers.map((r) => r.name), clicks, events,
           latencyVsPwRecord: stats(pairedDelays(clicks[0], clicks[1], window)),
           parecVsPwRecord: stats(pairedDelays(clicks[2], clicks[1], window)) };
}

// ---- 2. Samples lost at a stream's start and at a rebuild ----------------------------

// Deterministic noise: no stretch of it looks like another, so a stretch of the capture
// has one place in the reference recording.
function noiseAt(i) {
  let x = (Math.imul(i + 1, 2654435761) ^ 0x5bd1e995) >>> 0;
  x = Math.imul(x ^ (x >>> 15), 2246822519) >>> 0;
  x = Math.imul(x ^ (x >>> 13), 3266489917) >>> 0;
  return ((x ^ (x >>> 16)) >>> 0) / 4294967296 - 0.5;
}

function edges(samples, threshold = 1500) {
  let first = -1;
  let last = -1;
  for (let i = 0; i < samples.length; i++) if (Math.abs(samples[i]) > threshold) { if (first < 0) first = i; last = i; }
  return { first, last };
}

// Where `segment` sits best in `reference` between `from` and `to` (normalised correlation).
function locate(segment, reference, from, to) {
  let best = -Infinity;
  let at = -1;
  let segmentEnergy = 0;
  for (const v of segment) segmentEnergy += v * v;
  for (let lag = Math.max(0, from); lag <= Math.min(to, reference.length - segment.length); lag++) {
    let dot = 0;
    let energy = 0;
    for (let i = 0; i < segment.length; i++) { dot += segment[i] * reference[lag + i]; energy += reference[lag + i] ** 2; }
    const score = dot / Math.sqrt(energy * segmentEnergy || 1);
    if (score > best) { best = score; at = lag; }
  }
  return { at, score: best };
}

// The noise burst in `ours` against the same burst in `reference` (the sink's monitor):
// how much of its start is missing, how many samples went missing between its start
// and its end (the timeline shortened), and the holes of silence inside it.
function losses(ours, reference) {
  const o = edges(ours);
  const r = edges(reference);
  if (o.first < 0 || r.first < 0) return null;
  const n = 3200;  // 0.2 s
  const head = ours.subarray(o.first + 160, o.first + 160 + n);
  const tail = ours.subarray(o.last - 160 - n, o.last - 160);
  const start = locate(head, reference, r.first - 1000, r.first + 16000);
  const end = locate(tail, reference, start.at + (o.last - o.first) - 16000, start.at + (o.last - o.first) + 16000);
  const holes = [];
  let run = 0;
  for (let i = o.first; i <= o.last; i++) {
    if (Math.abs(ours[i]) <= 50) run += 1;
    else { if (run >= 32) holes.push(run); run = 0; }
  }
  return {
    atStart: start.at - 160 - r.first,
    // Positive: samples dropped between the two stretches; negative: silence inserted.
    between: (end.at - (o.last - 160 - n)) - (start.at - (o.first + 160)),
    holes, scores: [start.score, end.score], referenceSamples: r.last - r.first + 1,
  };
}

async function startAndRebuild(server, after, dir) {
  const toneFile = join(dir, 'noise6.wav');
  wav(toneFile, 6.5, (t) => (t < 6 ? 0.6 * noiseAt(Math.round(t * 48000)) : 0));
  const quietFile = join(dir, 'quiet.wav');
  wav(quietFile, 1, () => 0);
  const longQuietFile = join(dir, 'quiet20.wav');
  wav(longQuietFile, 20, () => 0);
  // The meeting already plays (silence) when capture starts, as a meeting in progress
  // does: the tool wants a stream to begin with.
  const zoom = await placeApp(server, after, '/bin/sh');
  const play = (file) => `pw-play --target meeting_output ${file}`;
  const app = zoom.launch(['-c', `${play(longQuietFile)} & read go; ${play(toneFile)} & sleep 2; ${play(quietFile)} & wait`],
                          { stdio: ['pipe', 'ignore', 'ignore'] });
  let record = null;
  for (let tries = 0; tries < 50 && !record; tries++) {
    record = JSON.parse((await run(TOOL, ['probe'], { env: server.env, timeout: 10000 })).stdout).processes.find((p) => p.pid === app.pid);
    if (!record) await sleep(100);
  }
  if (!record) throw new Error('probe does not list the stand-in Zoom');
  await sleep(1000);
  const monitor = spawn('stdbuf', ['-o0', 'pw-record', '-P', '{ stream.capture.sink=true }', '--target', 'meeting_output', '--rate', '16000',
                                      '--channels', '1', '--format', 's16', '-'], { env: server.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const ours = spawn(TOOL, ['capture', ...parentOf(), String(record.pid), record.created, '--app', zoom.app],
                     { env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const readers = [new Reader('meeting-audio', ours), new Reader('sink monitor', monitor)];
  let events = '';
  ours.stderr.on('data', (b) => { events += b; });
  while (!events.includes('"ready"')) {
    if (ours.exitCode !== null) throw new Error(`capture ended: ${events}`);
    await sleep(20);
  }
  await sleep(1000);
  app.stdin.end('go\n');
  await sleep(8000);
  for (const r of readers) r.child.kill('SIGTERM');
  await Promise.all(readers.map((r) => (r.child.exitCode === null ? once(r.child, 'close') : null)));
  return { ...losses(readers[0].samples(), readers[1].samples()), events: events.trim().split('\n') };
}

// ---- 3. Play acknowledgement latency -------------------------------------------------

async function playAcknowledgements(server, dir) {
  const frameSamples = 12000;  // 0.5 s at 24 kHz, its last 5 ms a click
  const pcm = Buffer.alloc(frameSamples * 2);
  const clickSamples = Math.round(CLICK_SECONDS * 24000);
  for (let i = 0; i < clickSamples; i++)
    pcm.writeInt16LE(Math.round(32767 * click(i / 24000)), (frameSamples - clickSamples + i) * 2);
  const frames = 12;
  const recorder = spawn('stdbuf', ['-o0', 'pw-record', '-P', '{ stream.capture.sink=true }', '--target', 'virtual_mic', '--rate', '24000',
                                       '--channels', '1', '--format', 's16', '-'], { env: server.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const recording = new Reader('virtual_mic monitor', recorder);
  await sleep(500);

  const player = spawn(TOOL, ['play', ...parentOf(), 'virtual_mic'], { env: server.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const acks = [];
  let pending = Buffer.alloc(0);
  player.stdout.on('data', (b) => {
    pending = Buffer.concat([pending, b]);
    while (pending.length >= 8) { acks.push({ seq: pending.readUInt32LE(4), at: now() }); pending = pending.subarray(8); }
  });
  for (let seq = 0; seq < frames; seq++) {
    while (seq - acks.length >= 3) await sleep(5);  // three frames ahead, as a steady speaker would be
    const header = Buffer.alloc(8);
    header.writeUInt32LE(pcm.length, 0);
    header.writeUInt32LE(seq, 4);
    player.stdin.write(Buffer.concat([header, pcm]));
  }
  player.stdin.end();
  await once(player, 'close');

  // The peer: paplay of one frame, its exit after the server played the last sample.
  const frameFile = join(dir, 'frame.wav');
  const samples = new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
  wav(frameFile, 0.5, (t) => samples[Math.min(frameSamples - 1, Math.round(t * 24000))] / 32767, 1, 24000);
  const exits = [];
  for (let i = 0; i < 6; i++) {
    const paplay = spawn('paplay', ['-d', 'virtual_mic', frameFile], { env: server.env, stdio: 'ignore' });
    await once(paplay, 'close');
    exits.push(now());
    await sleep(300);
  }
  await sleep(500);
  recorder.kill('SIGINT');
  await once(recorder, 'close');

  // Each click's end, as it reached this process in the recording.
  // Clicks are 500 ms apart in the tool's run and further apart in paplay's, so each
  // acknowledgement or exit is paired with the nearest click heard within 250 ms.
  const heard = recording.clicks(8000, 2400, clickSamples - 1);
  return { ours: stats(pairedDelays(acks.map((a) => a.at), heard, 250)), acks: acks.length, frames,
           inOrder: acks.every((a, i) => a.seq === i), peer: stats(pairedDelays(exits, heard, 250)) };
}

// ---- Main -----------------------------------------------------------------------------

async function main() {
  if (!existsSync(TOOL)) throw new Error(`${TOOL} is not built (make linux)`);
  const cleanups = [];
  const after = { after: (f) => cleanups.unshift(f), skip: (why) => { throw new Error(why); } };
  const dir = mkdtempSync(join(tmpdir(), 'meeting-audio-bench-linux-'));
  const results = {};
  try {
    const server = await SoundServer.create(after);
    const { stdout: version } = await run('pipewire', ['--version'], { timeout: 5000 });
    results.version = version.match(/libpipewire (\S+)/)?.[1];
    const phase = async (name, f) => {
      const local = [];
      const scoped = { after: (g) => local.unshift(g), skip: after.skip };
      try { results[name] = await f(scoped); } finally { for (const g of local) await g(); }
    };
    await phase('capture', (scoped) => captureCpuAndLatency(server, scoped, dir));
    await phase('loss', (scoped) => startAndRebuild(server, scoped, dir));
    await phase('play', () => playAcknowledgements(server, dir));
  } finally {
    for (const f of cleanups) {
      try { await f(); } catch { /* the rest still runs */ }
    }
    rmSync(dir, { recursive: true, force: true });
  }
  report(results);
}

function report({ version, capture, loss, play }) {
  const q = capture.q;
  const quantumMs = q.us / 1000;
  const toMs = (n) => n / 16;  // 16 kHz samples
  // pw-record converts to 16 kHz mono in its own process, as the tool does; parec's
  // conversion and monitor stream run in pipewire-pulse, which its figure leaves out.
  const cpuRatio = capture.cpu[0] / capture.cpu[1];
  const lat = capture.latencyVsPwRecord;
  const parecLat = capture.parecVsPwRecord;
  // Both are timed against pw-record's arrivals; the goal is set against the faster peer.
  const fasterPeer = Math.min(0, parecLat.median ?? 0);
  const beyond = lat.median - fasterPeer;
  // While the noise played, the third child joined and left: two rebuilds.
  const holes = loss.holes.map(toMs);
  const midRebuilds = 2;
  const perRebuild = (toMs(Math.max(0, loss.between)) + holes.reduce((a, b) => a + b, 0)) / midRebuilds;
  const rebuilds = loss.events.filter((e) => e.includes('rebuilt')).length;
  const verdict = (ok) => (ok ? 'met' : 'not met');
  const rows = [
    ['capture CPU, % of one core', `${capture.cpu[0].toFixed(2)} %`, 'pw-record --target <app node>', `${capture.cpu[1].toFixed(2)} %`,
     cpuRatio.toFixed(2), `within 1.5x of the peer that converts in its own process: ${verdict(cpuRatio <= 1.5)}`],
    ['', '', 'parec --monitor-stream=<sink input>', `${capture.cpu[2].toFixed(2)} %`, (capture.cpu[0] / capture.cpu[2]).toFixed(2),
     'not comparable: its conversion runs in pipewire-pulse'],
    [`capture latency: a click's arrival minus pw-record's (median / p95 of ${lat.n} clicks)`, `${ms(lat.median)} / ${ms(lat.p95)}`,
     'pw-record', '0 (reference)', '', ''],
    ['', '', 'parec', `${ms(parecLat.median)} / ${ms(parecLat.p95)}`, '',
     `median at most one quantum (${ms(quantumMs)}) beyond the faster peer: ${ms(beyond)}, ${verdict(beyond <= quantumMs)}`],
    ['samples lost at a stream\'s start (its first samples missing from the capture)', `${loss.atStart} samples (${toMs(loss.atStart).toFixed(2)} ms)`,
     'sink monitor (pw-record): the reference', '0', '',
     `none, within the ±2 samples the noise's edge is found to: ${verdict(Math.abs(loss.atStart) <= 2)}`],
    [`lost at the rebuilds while the stream played (${rebuilds} rebuilt lines in the run): samples dropped / holes of silence`,
     `${loss.between} samples / ${holes.length ? holes.map((h) => `${h.toFixed(1)} ms`).join(', ') : 'none'}`, '', '', '',
     `under 20 ms per rebuild (${perRebuild.toFixed(2)} ms each over ${midRebuilds}): ${verdict(perRebuild < 20)}`],
    [`play: acknowledgement after the frame's end was heard (median / max of ${play.ours.n}; ${play.acks}/${play.frames} acks, ${play.inOrder ? 'in order' : 'OUT OF ORDER'})`,
     `${ms(play.ours.median)} / ${ms(play.ours.max)}`, 'paplay: exit after its last sample was heard',
     `${ms(play.peer.median)} / ${ms(play.peer.max)}`, '', play.ours.min < 0 ? `earliest ${ms(play.ours.min)}: before the recorder heard it` : 'never before the recorder heard it'],
  ];
  console.log(`PipeWire ${version}, graph at 48 kHz; the quantum while capturing: ${q.frames} frames (${ms(quantumMs)}, pw-profiler).`);
  console.log(`Capture events: ${capture.events.join(' ')}; start/rebuild run: ${loss.events.join(' ')}`);
  console.log(`meeting-audio capture's threads (% of one core): ${capture.threads.join(', ')}`);
  console.log(`Alignment of the start and end stretches (correlation, 1 = exact): ${loss.scores.map((x) => x.toFixed(3)).join(', ')}`);
  console.log('');
  console.log('| figure | meeting-audio | peer | peer\'s figure | ratio | goal |');
  console.log('|---|---|---|---|---|---|');
  for (const r of rows) console.log(`| ${r.join(' | ')} |`);
}

main().catch((e) => { console.error(`bench: ${e.stack || e}`); process.exit(1); });
