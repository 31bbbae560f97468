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

// In the app itself: const meetingAudio = require('@tavrel/meeting-audio');
const meetingAudio = require(path.join(__dirname, '../../clients/node'));

const CAPTURE_BYTES_PER_SECOND = meetingAudio.CAPTURE_SAMPLE_RATE * 2;
const WRITE_SAMPLES = 12000;  // half a second per write, as a speech synthesiser hands it over

function options(argv) {
  const result = { seconds: 3 };
  for (let i = 2; i < argv.length; i += 2) result[argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase())] = argv[i + 1];
  if (!result.tool) throw new Error('--tool PATH is required');
  result.seconds = Number(result.seconds);
  return result;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const eventName = (event) => (event.type === 'ready' ? 'ready' : `${event.type}:${event.code}`);

// Captures `seconds` of the meeting after the ready line, then stops. Notes where in the
// stream each rebuild happened and how long the audio paused around it.
async function captureFor(tool, meeting, seconds, outFile) {
  const session = meetingAudio.capture(meeting, { tool });
  const events = [];
  const rebuiltAt = [];  // { code, at }: when each rebuilt line came
  const arrivals = [];   // { at, bytes }: when audio came, and the stream's length before it
  let readyAt = null;
  const chunks = [];
  let bytes = 0;
  session.on('event', (event) => events.push(eventName(event)));
  session.on('ready', () => { readyAt = Date.now(); });
  session.on('rebuilt', (code) => rebuiltAt.push({ code, at: Date.now() }));
  session.stream.on('data', (pcm) => {
    arrivals.push({ at: Date.now(), bytes });
    chunks.push(pcm);
    bytes += pcm.length;
  });

  let error = null;
  let elapsed = 0;
  try {
    await session.ready;
    await sleep(seconds * 1000);
    await session.stop();
    elapsed = (Date.now() - readyAt) / 1000;
    await session.done;  // rejects if the run failed rather than stopped
  } catch (failure) {
    error = failure.code;
  }
  if (outFile) fs.writeFileSync(outFile, Buffer.concat(chunks));
  // A rebuild is where the audio paused longest within a second of its line (the line
  // and the audio come on two pipes, so either can be read first).
  const rebuilds = rebuiltAt.map(({ code, at }) => {
    let gap = null;
    for (let i = 1; i < arrivals.length; i++) {
      const [before, after] = [arrivals[i - 1], arrivals[i]];
      if (after.at < at - 1000 || before.at > at + 1000) continue;
      if (gap === null || after.at - before.at > gap.ms) gap = { ms: after.at - before.at, bytes: after.bytes };
    }
    return { code, atSeconds: gap && Number((gap.bytes / CAPTURE_BYTES_PER_SECOND).toFixed(3)), gapMs: gap && gap.ms };
  });
  // The stream carries 32000 bytes per second of audio, but not for every second between
  // the ready line and the stop: audio starts once the tap has delivered its first cycle,
  // and a rebuild loses the audio of its gap.
  return { ok: error === null && bytes > 0, error, events, bytes, seconds: elapsed,
           audioSeconds: Number((bytes / CAPTURE_BYTES_PER_SECOND).toFixed(3)),
           firstAudioMs: arrivals.length > 0 && readyAt !== null ? arrivals[0].at - readyAt : null, rebuilds };
}

function tone(seconds) {
  const samples = Math.round(24000 * seconds);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / 24000)), i * 2);
  return pcm;
}

// Plays `speech` twice, at rate 1.0 and then at 1.2, in writes of half a second as a
// speech synthesiser would hand them over. The player frames them (frames of up to a
// second, its default), keeps within the tool's queue and settles each write once its
// audio has played. Notes where in the device's recording each rate took over.
async function playTwice(tool, uid, speech) {
  const player = meetingAudio.play(uid, { tool });
  const events = [];
  player.on('event', (event) => events.push(eventName(event)));
  let acknowledgements = 0;
  player.on('acknowledged', () => { acknowledgements += 1; });

  const problems = [];
  const settled = [];
  const rates = [];
  let writes = 0;
  let audioSeconds = 0;
  const started = Date.now();
  let error = null;
  try {
    for (const rate of [1, 1.2]) {
      // The tool applies a rate to audio it already holds too: let the first pass play out at 1.0.
      await player.setRate(rate);
      // The device records what it plays back to back, so this pass starts where the
      // audio before it ends.
      rates.push({ rate, atSeconds: Number(audioSeconds.toFixed(3)) });
      const pass = [];
      for (let offset = 0; offset < speech.length; offset += WRITE_SAMPLES * 2) {
        const index = writes++;
        pass.push(player.write(speech.subarray(offset, offset + WRITE_SAMPLES * 2)).then(() => settled.push(index)));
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
           writeSeconds: WRITE_SAMPLES / meetingAudio.PLAY_SAMPLE_RATE, acknowledgements, rates,
           audioSeconds: Number(audioSeconds.toFixed(2)),
           wallSeconds: Number(wallSeconds.toFixed(2)), problems };
}

async function main() {
  const opts = options(process.argv);
  const report = await meetingAudio.probe({ tool: opts.tool });
  const summary = { osVersion: report.osVersion, outputs: report.outputs.length, processes: report.processes.length };

  const meeting = report.processes[0];
  if (meeting) summary.capture = await captureFor(opts.tool, meeting, opts.seconds, opts.captureOut);

  const uid = opts.output || (report.outputs[0] && report.outputs[0].id);
  if (uid) {
    const speech = opts.speech ? fs.readFileSync(opts.speech) : tone(2);
    summary.play = await playTwice(opts.tool, uid, speech.subarray(0, speech.length - (speech.length % 2)));
  }

  console.log(JSON.stringify(summary));
  const ok = (!summary.capture || summary.capture.ok) && (!summary.play || summary.play.ok) && (meeting || uid);
  process.exit(ok ? 0 : 1);
}

main().catch((error) => { console.error(error.stack || String(error)); process.exit(1); });
