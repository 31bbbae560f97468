#!/usr/bin/env node
// A stand-in for the tool that does what a test scripts, for the failures the real tool
// cannot be made to show on demand: dying by a signal, ending without an error line,
// answering out of protocol, or a given error code at a given moment.
//
// FAKE_TOOL_SCRIPT names a JSON file: { "runs": [STEPS, ...] }. Each start of the tool
// takes the next STEPS (the last one repeats) and records its arguments in
// SCRIPT.calls (one JSON array per line). STEPS is a list of:
//   {"stdout": TEXT}  {"stderr": TEXT}  {"ready": true}  {"rebuilt": CODE}
//   {"pcm": BYTES}    {"sleep": MS}     {"error": CODE}   {"exit": STATUS}
//   {"signal": NAME}  (kill itself)     {"hold": true} (wait for SIGTERM: cancelled)
//   {"deaf": true}    (from now on SIGTERM does nothing: only SIGKILL ends it)
//   {"device": OPTIONS} (play: read frames and acknowledge them like a strict device,
//       keeping statistics in SCRIPT.device; OPTIONS.speed: seconds of audio per second,
//       OPTIONS.badAck: the acknowledgement number at which to send a wrong sequence)
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';

const script = process.env.FAKE_TOOL_SCRIPT;
const { runs } = JSON.parse(readFileSync(script, 'utf8'));
let calls = [];
try {
  calls = readFileSync(`${script}.calls`, 'utf8').split('\n').filter(Boolean);
} catch {
  // the first start
}
appendFileSync(`${script}.calls`, `${JSON.stringify(process.argv.slice(2))}\n`);
const steps = runs[Math.min(calls.length, runs.length - 1)];

const line = (object) => process.stderr.write(`${JSON.stringify(object)}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let deaf = false;
process.on('SIGTERM', () => {
  if (deaf) return;
  line({ type: 'error', code: 'cancelled' });
  process.exit(1);
});

for (const step of steps) {
  if ('stdout' in step) process.stdout.write(step.stdout);
  if ('stderr' in step) process.stderr.write(step.stderr);
  if (step.ready) line({ type: 'ready' });
  if ('rebuilt' in step) line({ type: 'rebuilt', code: step.rebuilt });
  if ('pcm' in step) await new Promise((resolve) => process.stdout.write(Buffer.alloc(step.pcm), resolve));
  if ('sleep' in step) await sleep(step.sleep);
  if ('error' in step) {
    line({ type: 'error', code: step.error });
    process.exit(1);
  }
  if ('exit' in step) process.exit(step.exit);
  if ('signal' in step) process.kill(process.pid, step.signal);
  if (step.deaf) deaf = true;
  if (step.hold) await new Promise(() => setInterval(() => {}, 1000));
  if ('device' in step) await device(step.device);
}

// Reads frames as the tool does and refuses what it would refuse; acknowledges each frame
// once its audio has "played" at OPTIONS.speed times real time.
async function device({ speed = 100, badAck = -1 } = {}) {
  const stats = { frames: 0, rates: [], sizes: [], maxQueued: 0, bytes: 0 };
  let pending = Buffer.alloc(0);
  let queued = 0;
  let sequence = 0;
  let playing = Promise.resolve();
  const fail = (code) => {
    writeFileSync(`${script}.device`, JSON.stringify(stats));
    line({ type: 'error', code });
    process.exit(1);
  };
  line({ type: 'ready' });
  for await (const chunk of process.stdin) {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 8) {
      const length = pending.readUInt32LE(0);
      const word = pending.readUInt32LE(4);
      if (length === 0) {
        if (![1000, 1080, 1100, 1150, 1200, 1250].includes(word)) fail('invalid_playback_rate');
        stats.rates.push(word);
        pending = pending.subarray(8);
        continue;
      }
      if (length % 2 !== 0 || length > 192000) fail('invalid_pcm_frame');
      if (pending.length < 8 + length) break;
      if (word !== sequence || queued + length > 384000) fail('output_backlog_or_sequence');
      pending = pending.subarray(8 + length);
      queued += length;
      stats.maxQueued = Math.max(stats.maxQueued, queued);
      stats.sizes.push(length);
      stats.frames += 1;
      stats.bytes += length;
      const number = sequence++;
      playing = playing.then(async () => {
        await sleep(length / 48 / speed);
        queued -= length;
        const ack = Buffer.alloc(8);
        ack.write('TVR1', 0, 'latin1');
        ack.writeUInt32LE(number === badAck ? number + 1 : number, 4);
        process.stdout.write(ack);
      });
    }
  }
  if (pending.length > 0) fail('truncated_frame');
  await playing;
  writeFileSync(`${script}.device`, JSON.stringify(stats));
  process.exit(0);
}
