#!/usr/bin/env node
// Drives meeting-audio the way a parent app does: `probe`, then `capture` of the first
// running meeting process for a few seconds, then `play` of 24 kHz speech at rate 1.0
// and then 1.2, checking every acknowledgement. Node's standard library only.
//
//   node drive.js --tool PATH [--seconds N] [--capture-out FILE] [--speech FILE] [--output UID]
//
// --speech is raw signed 16-bit little-endian mono PCM at 24 kHz (a tone is made when
// it is not given); --capture-out receives the captured 16 kHz PCM. The last line on
// stdout is a JSON summary; the exit status is non-zero when anything went wrong.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');

function options(argv) {
  const result = { seconds: 3 };
  for (let i = 2; i < argv.length; i += 2) result[argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase())] = argv[i + 1];
  if (!result.tool) throw new Error('--tool PATH is required');
  result.seconds = Number(result.seconds);
  return result;
}

// Calls `onEvent` with each JSON event line the tool writes on stderr.
function events(stream, onEvent) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    pending += text;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      onEvent(JSON.parse(line));
    }
  });
}

function finished(child) {
  return new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
}

async function probe(tool) {
  const child = spawn(tool, ['probe']);
  let text = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { text += chunk; });
  const { code } = await finished(child);
  if (code !== 0) throw new Error(`probe exited with ${code}`);
  return JSON.parse(text);
}

async function capture(tool, meeting, seconds, outFile) {
  const child = spawn(tool, ['capture', '--parent', String(process.pid), String(meeting.pid), meeting.created,
                             '--app', meeting.application]);
  const seen = [];
  const chunks = [];
  let bytes = 0;
  let readyAt = null;
  child.stdout.on('data', (pcm) => { bytes += pcm.length; chunks.push(pcm); });
  events(child.stderr, (event) => {
    seen.push(event.type === 'ready' ? 'ready' : `${event.type}:${event.code}`);
    if (event.type === 'ready') {
      readyAt = Date.now();
      setTimeout(() => child.kill('SIGTERM'), seconds * 1000);
    }
  });
  const { code } = await finished(child);
  const elapsed = readyAt === null ? 0 : (Date.now() - readyAt) / 1000;
  if (outFile) fs.writeFileSync(outFile, Buffer.concat(chunks));
  const stoppedByUs = code === 1 && seen[seen.length - 1] === 'error:cancelled';
  return { ok: readyAt !== null && stoppedByUs && bytes > 0, code, events: seen, bytes, seconds: elapsed,
           bytesPerSecond: elapsed > 0 ? Math.round(bytes / elapsed) : 0 };
}

function frame(sequence, pcm) {
  const header = Buffer.alloc(8);
  header.writeUInt32LE(pcm.length, 0);
  header.writeUInt32LE(sequence, 4);
  return Buffer.concat([header, pcm]);
}

function rate(thousandths) {
  const header = Buffer.alloc(8);
  header.writeUInt32LE(0, 0);
  header.writeUInt32LE(thousandths, 4);
  return header;
}

function tone(seconds) {
  const samples = Math.round(24000 * seconds);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / 24000)), i * 2);
  return pcm;
}

// Plays `speech` twice, at rate 1.0 and then at 1.2, in frames of half a second, never
// queueing more than four seconds ahead of the acknowledgements.
async function play(tool, uid, speech) {
  const child = spawn(tool, ['play', '--parent', String(process.pid), uid]);
  const seen = [];
  events(child.stderr, (event) => seen.push(event.type === 'ready' ? 'ready' : `${event.type}:${event.code}`));

  const frameBytes = 24000;  // half a second
  const frames = [];
  for (const thousandths of [1000, 1200]) {
    frames.push({ rate: thousandths });
    for (let offset = 0; offset < speech.length; offset += frameBytes)
      frames.push({ pcm: speech.subarray(offset, Math.min(offset + frameBytes, speech.length)) });
  }

  const sent = [];       // per sequence: when it was sent and how long it plays at its rate
  const acks = [];       // per acknowledgement: { sequence, at }
  let problems = [];
  let queued = 0;
  let waiting = null;
  let pending = Buffer.alloc(0);
  child.stdout.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 8) {
      const magic = pending.toString('latin1', 0, 4);
      const sequence = pending.readUInt32LE(4);
      pending = pending.subarray(8);
      if (magic !== 'TVR1') problems.push(`bad magic ${JSON.stringify(magic)}`);
      if (sequence !== acks.length) problems.push(`acknowledgement ${sequence} out of order (expected ${acks.length})`);
      acks.push({ sequence, at: Date.now() });
      if (sent[sequence]) queued -= sent[sequence].bytes;
      if (waiting) { const wake = waiting; waiting = null; wake(); }
    }
  });
  child.stdin.on('error', () => {});  // a tool that failed closes its end; the summary says why

  const started = Date.now();
  let currentRate = 1000;
  let audioSeconds = 0;
  for (const item of frames) {
    if (item.rate) {
      currentRate = item.rate;
      child.stdin.write(rate(item.rate));
      continue;
    }
    while (queued + item.pcm.length > 4 * 48000) await new Promise((resolve) => { waiting = resolve; });
    const sequence = sent.length;
    sent.push({ bytes: item.pcm.length, at: Date.now() });
    audioSeconds += item.pcm.length / 48000 / (currentRate / 1000);
    queued += item.pcm.length;
    child.stdin.write(frame(sequence, item.pcm));
  }
  child.stdin.end();
  const { code } = await finished(child);
  const wallSeconds = (Date.now() - started) / 1000;
  if (acks.length !== sent.length) problems.push(`${acks.length} acknowledgements for ${sent.length} frames`);
  // Every frame is acknowledged after it has played: never before the audio sent so far
  // could have been heard.
  if (wallSeconds < audioSeconds * 0.9) problems.push(`finished in ${wallSeconds}s, audio lasts ${audioSeconds}s`);
  return { ok: code === 0 && problems.length === 0 && seen[0] === 'ready', code, events: seen, frames: sent.length,
           acknowledgements: acks.length, audioSeconds: Number(audioSeconds.toFixed(2)),
           wallSeconds: Number(wallSeconds.toFixed(2)), problems };
}

async function main() {
  const opts = options(process.argv);
  const report = await probe(opts.tool);
  const summary = { osVersion: report.osVersion, outputs: report.outputs.length, processes: report.processes.length };

  const meeting = report.processes[0];
  if (meeting) summary.capture = await capture(opts.tool, meeting, opts.seconds, opts.captureOut);

  const uid = opts.output || (report.outputs[0] && report.outputs[0].id);
  if (uid) {
    const speech = opts.speech ? fs.readFileSync(opts.speech) : tone(2);
    summary.play = await play(opts.tool, uid, speech.subarray(0, speech.length - (speech.length % 2)));
  }

  console.log(JSON.stringify(summary));
  const ok = (!summary.capture || summary.capture.ok) && (!summary.play || summary.play.ok) && (meeting || uid);
  process.exit(ok ? 0 : 1);
}

main().catch((error) => { console.error(error.stack || String(error)); process.exit(1); });
