// The client against the Linux tool on a private sound server, with real players placed
// as the meeting app: the same calls the parent app makes on a Mac, unchanged.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { describe, it } from 'node:test';

import { capture, MeetingAudioError, permission, play, probe, watch } from '../index.mjs';
import { frequency, sleep, tone } from '../test-support/world.mjs';
import { onset, SoundServer, TOOL, toneFile } from '../test-support/linux.mjs';

const TIMEOUT = 90000;
const skip = existsSync(TOOL) ? false : `${TOOL} is not built (make linux)`;

async function failure(promise) {
  const error = await promise.then(() => null, (e) => e);
  assert.ok(error instanceof MeetingAudioError, `expected a MeetingAudioError, got ${error}`);
  return error;
}

function samples(chunks) {
  const bytes = Buffer.concat(chunks);
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
}

// probe's record of `pid`, once the process has exec'd the app and probe lists it.
async function meetingProcess(server, pid) {
  for (let tries = 0; tries < 50; tries++) {
    const found = (await probe(server.options)).processes.find((p) => p.pid === pid);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`probe never listed pid ${pid}`);
}

// A server with a stand-in Zoom (a shell at /opt/zoom/zoom) that runs `script`, its
// children playing; null when the test was skipped.
async function meeting(t, script) {
  const server = await SoundServer.create(t);
  const zoom = await server.place(t);
  if (!zoom) return null;
  const tone440 = await toneFile(server.base, 440, 30);
  const tone660 = await toneFile(server.base, 660, 30);
  const app = zoom.launch(['-c', script.replaceAll('$TONE440', tone440).replaceAll('$TONE660', tone660)]);
  return { server, app, target: await meetingProcess(server, app.pid) };
}

describe('probe and permission', { timeout: TIMEOUT, skip }, () => {
  it('report the sinks, and the meeting app by its install path but not another player', async (t) => {
    const server = await SoundServer.create(t);
    const zoom = await server.place(t);
    if (!zoom) return;
    const other = server.spawn('sleep', ['30']);
    const app = zoom.launch(['-c', 'sleep 30']);
    const record = await meetingProcess(server, app.pid);
    assert.deepEqual({ application: record.application, path: record.path }, { application: 'zoom', path: '/opt/zoom/zoom' });
    const report = await probe(server.options);
    assert.equal(report.platform, 'linux');
    const sinks = report.outputs.map((o) => o.id);
    assert.ok(sinks.includes('virtual_mic') && sinks.includes('meeting_output'), `outputs ${sinks}`);
    assert.ok(report.applications.some((a) => a.id === 'zoom' && a.installed));
    assert.ok(!report.processes.some((p) => p.pid === other.pid));
    assert.equal(await permission(server.options), 'granted');
  });

  it('fail with no_sound_server, to retry later, where no server runs', async (t) => {
    const server = await SoundServer.create(t);
    const nowhere = { ...server.options, env: { ...server.env, XDG_RUNTIME_DIR: server.base,
                                                PULSE_SERVER: `unix:${server.base}/none`, PIPEWIRE_REMOTE: 'none' } };
    for (const start of [() => probe(nowhere), () => play('virtual_mic', nowhere).done]) {
      const error = await failure(start());
      assert.deepEqual({ code: error.code, retryable: error.retryable, advice: error.advice },
                       { code: 'no_sound_server', retryable: true, advice: 'wait_then_retry' });
    }
  });
});

describe('capture', { timeout: TIMEOUT, skip }, () => {
  it('streams the meeting\'s sound, rebuilds when a child stream joins, and ends cleanly on stop()', async (t) => {
    const m = await meeting(t, 'pw-play $TONE440 & sleep 2; pw-play $TONE660 & wait');
    if (!m) return;
    const cap = capture(m.target, m.server.options);
    const chunks = [];
    cap.stream.on('data', (chunk) => chunks.push(chunk));
    const rebuilt = once(cap, 'rebuilt');
    await cap.ready;
    assert.deepEqual(await rebuilt, ['processes_changed']);
    await sleep(1000);
    await cap.stop();
    await cap.done;
    const pcm = samples(chunks);
    assert.ok(pcm.length > 16000, `${pcm.length} samples`);
    // Before the second child joined, the first tone alone.
    const from = onset(pcm);
    assert.ok(Math.abs(frequency(pcm.subarray(from, from + 8000), 16000) - 440) < 15, 'the first tone');
  });

  it('ends the stream with process_changed, after its audio, when the meeting is killed', async (t) => {
    const m = await meeting(t, 'pw-play $TONE440 & wait');
    if (!m) return;
    const cap = capture(m.target, m.server.options);
    await cap.ready;
    setTimeout(() => m.app.kill('SIGKILL'), 1000);
    const chunks = [];
    const error = await failure((async () => { for await (const chunk of cap.stream) chunks.push(chunk); })());
    assert.equal(error.code, 'process_changed');
    const pcm = samples(chunks);
    assert.ok(pcm.length - onset(pcm) > 8000, `${pcm.length} samples before the meeting ended`);
    const from = onset(pcm);
    assert.ok(Math.abs(frequency(pcm.subarray(from, from + 8000), 16000) - 440) < 15);
  });
});

describe('watch', { timeout: TIMEOUT, skip }, () => {
  it('runs until stop(), and fails with process_changed when the meeting goes', async (t) => {
    const m = await meeting(t, 'sleep 30');
    if (!m) return;
    const stopped = watch(m.target, m.server.options);
    await stopped.ready;
    await stopped.stop();
    await stopped.done;
    const session = watch(m.target, m.server.options);
    await session.ready;
    m.app.kill('SIGKILL');
    assert.equal((await failure(session.done)).code, 'process_changed');
  });
});

describe('play', { timeout: TIMEOUT, skip }, () => {
  it('plays into the virtual microphone at 1.0 and 1.2 with the pitch kept, each write settling in order after it played', async (t) => {
    const server = await SoundServer.create(t);
    const recording = server.record('virtual_mic');
    await sleep(300);
    const player = play('virtual_mic', server.options);
    const started = Date.now();
    const writes = [];
    const order = [];  // each write's index, as the writes settle
    const pass = tone(1.5, 440);
    for (const rate of [1, 1.2]) {
      await player.setRate(rate);
      for (let at = 0; at < pass.length; at += 6000) {
        const index = writes.length;
        writes.push(player.write(pass.subarray(at, at + 6000)).then(() => order.push(index)));
      }
    }
    await Promise.all(writes);
    const wall = (Date.now() - started) / 1000;
    await player.end();
    await player.done;
    const heard = await recording.stop();
    assert.deepEqual(order, [...order].sort((a, b) => a - b));
    const audio = 1.5 + 1.5 / 1.2;
    assert.ok(wall > audio * 0.95, `all writes settled in ${wall} s, the audio lasts ${audio} s`);
    const from = onset(heard);
    assert.ok(from >= 0, 'the virtual microphone heard nothing');
    const sound = heard.subarray(from);
    assert.ok(Math.abs(frequency(sound.subarray(0, 24000), 24000) - 440) < 10, 'rate 1.0');
    assert.ok(Math.abs(frequency(sound.subarray(24000 * 1.6, 24000 * 2.6), 24000) - 440) < 10, 'rate 1.2, pitch kept');
  });
});
