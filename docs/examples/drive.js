#!/usr/bin/env node
// Drives meeting-audio the way a parent app does, through the Node.js client in
// clients/node: `probe`, then `capture` of the first running meeting process for a few
// seconds, then `play` of 24 kHz speech at rate 1.0 and then 1.2, each write settling
// once its audio has been heard.
//
//   node drive.js --tool PATH [--seconds N] [--capture-out FILE] [--speech FILE] [--output UID]
//
// --speech is raw signed 16-bit little-endian mono PCM at 24 kHz (a tone is made when
// it is not given); --capture-out receives the captured 16 kHz PCM. The last line on
// stdout is a JSON summary; the exit status is non-zero when anything went wrong.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

// In the app itself: import { probe, capture, play } from '@tavrel/meeting-audio';
const client = pathToFileURL(path.join(__dirname, '../../clients/node/src/index.js')).href;

function options(argv) {
  const result = { seconds: 3 };
  for (let i = 2; i < argv.length; i += 2) result[argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase())] = argv[i + 1];
  if (!result.tool) throw new Error('--tool PATH is required');
  result.seconds = Number(result.seconds);
  return result;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const eventName = (event) => (event.type === 'ready' ? 'ready' : `${event.type}:${event.code}`);

// Captures `seconds` of the meeting after the ready line, then stops.
async function captureFor(meetingAudio, tool, meeting, seconds, outFile) {
  const session = meetingAudio.capture(meeting, { tool });
  const events = [];
  session.on('event', (event) => events.push(eventName(event)));
  const chunks = [];
  let bytes = 0;
  session.stream.on('data', (pcm) => { chunks.push(pcm); bytes += pcm.length; });

  let error = null;
  let elapsed = 0;
  try {
    await session.ready;
    const readyAt = Date.now();
    await sleep(seconds * 1000);
    await session.stop();
    elapsed = (Date.now() - readyAt) / 1000;
    await session.done;  // rejects if the run failed rather than stopped
  } catch (failure) {
    error = failure.code;
  }
  if (outFile) fs.writeFileSync(outFile, Buffer.concat(chunks));
  return { ok: error === null && bytes > 0, error, events, bytes, seconds: elapsed,
           bytesPerSecond: elapsed > 0 ? Math.round(bytes / elapsed) : 0 };
}

function tone(seconds) {
  const samples = Math.round(24000 * seconds);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / 24000)), i * 2);
  return pcm;
}

// Plays `speech` twice, at rate 1.0 and then at 1.2, in writes of half a second as a
// speech synthesiser would hand them over. The player frames them, keeps within the
// tool's queue and settles each write once its audio has played.
async function playTwice(meetingAudio, tool, uid, speech) {
  const player = meetingAudio.play(uid, { tool });
  const events = [];
  player.on('event', (event) => events.push(eventName(event)));
  let acknowledgements = 0;
  player.on('acknowledged', () => { acknowledgements += 1; });

  const problems = [];
  const settled = [];
  let writes = 0;
  let audioSeconds = 0;
  const started = Date.now();
  let error = null;
  try {
    for (const rate of [1, 1.2]) {
      // The tool applies a rate to audio it already holds too: let the first pass play out at 1.0.
      await player.setRate(rate);
      const pass = [];
      for (let offset = 0; offset < speech.length; offset += 24000) {
        const index = writes++;
        pass.push(player.write(speech.subarray(offset, offset + 24000)).then(() => settled.push(index)));
      }
      audioSeconds += speech.length / 48000 / rate;
      await Promise.all(pass);
    }
    await player.end();
  } catch (failure) {
    error = failure.code;
  }
  const wallSeconds = (Date.now() - started) / 1000;
  if (settled.some((index, i) => index !== i)) problems.push(`writes settled out of order: ${settled.join(',')}`);
  // A write settles once its audio has been heard: never before the audio could have played.
  if (error === null && wallSeconds < audioSeconds * 0.9) problems.push(`finished in ${wallSeconds}s, audio lasts ${audioSeconds}s`);
  return { ok: error === null && problems.length === 0 && settled.length === writes, error, events, writes,
           acknowledgements, audioSeconds: Number(audioSeconds.toFixed(2)),
           wallSeconds: Number(wallSeconds.toFixed(2)), problems };
}

async function main() {
  const opts = options(process.argv);
  const meetingAudio = await import(client);
  const report = await meetingAudio.probe({ tool: opts.tool });
  const summary = { osVersion: report.osVersion, outputs: report.outputs.length, processes: report.processes.length };

  const meeting = report.processes[0];
  if (meeting) summary.capture = await captureFor(meetingAudio, opts.tool, meeting, opts.seconds, opts.captureOut);

  const uid = opts.output || (report.outputs[0] && report.outputs[0].id);
  if (uid) {
    const speech = opts.speech ? fs.readFileSync(opts.speech) : tone(2);
    summary.play = await playTwice(meetingAudio, opts.tool, uid, speech.subarray(0, speech.length - (speech.length % 2)));
  }

  console.log(JSON.stringify(summary));
  const ok = (!summary.capture || summary.capture.ok) && (!summary.play || summary.play.ok) && (meeting || uid);
  process.exit(ok ? 0 : 1);
}

main().catch((error) => { console.error(error.stack || String(error)); process.exit(1); });
