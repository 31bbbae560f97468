// play against the built tool: what the BlackHole device receives, when each write
// settles, and how failures reach the caller.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { describe, it } from 'node:test';
import { promisify } from 'node:util';

import { MeetingAudioError, play } from '../index.mjs';
import { fakeTool } from '../test-support/fake.mjs';
import { alive, BLACKHOLE, frequency, noise, sleep, tone, World } from '../test-support/world.mjs';

const TIMEOUT = 120000;

async function failure(promise) {
  const error = await promise.then(() => null, (e) => e);
  assert.ok(error instanceof MeetingAudioError, `expected a MeetingAudioError, got ${error}`);
  return error;
}

// Writes `pcm` in pieces of the given sample counts (cycling), recording the order in
// which the writes settle.
function writeInPieces(player, pcm, sizes, settled) {
  const writes = [];
  for (let at = 0, i = 0; at < pcm.length; i += 1) {
    const size = sizes[i % sizes.length];
    const index = writes.length;
    writes.push(player.write(pcm.subarray(at, at + size)).then(() => { settled.push(index); }));
    at += size;
  }
  return writes;
}

describe('play', { timeout: TIMEOUT, concurrency: true }, () => {
  it('plays what was written at 1.0 untouched and then at 1.2, each write settling in order after it played', async (t) => {
    const world = await World.create(t);
    const player = play(BLACKHOLE, world.options);
    // Refused before anything is sent: a rate frame the tool refused would end the run.
    for (const rate of [1.3, 0, 1.0001, '1.2', NaN, 1200])
      assert.equal((await failure(player.setRate(rate))).code, 'invalid_playback_rate');

    const speech = noise(24000 * 2, 7);  // two seconds, in writes of uneven length
    const settled = [];
    const started = Date.now();
    const writes = writeInPieces(player, speech, [4801, 1, 12000, 7, 9600], settled);
    await Promise.all(writes);
    const elapsed = (Date.now() - started) / 1000;
    assert.deepEqual(settled, writes.map((_, i) => i));
    // An acknowledgement means the audio has been heard: not before two seconds.
    assert.ok(elapsed > 1.8, `all writes settled after ${elapsed} s`);

    await player.setRate(1.2);
    assert.equal(player.rate, 1.2);
    const faster = tone(1.2, 440);
    const fasterSettled = [];
    const fasterWrites = writeInPieces(player, faster, [6000], fasterSettled);
    await player.end();
    await Promise.all(fasterWrites);
    assert.deepEqual(fasterSettled, [0, 1, 2, 3, 4]);

    const played = await world.played();
    assert.deepEqual(played.subarray(0, speech.length), speech);
    const rest = played.subarray(speech.length);
    assert.ok(Math.abs(rest.length - faster.length / 1.2) < 0.03 * faster.length, `${rest.length} samples at 1.2`);
    assert.ok(Math.abs(frequency(rest, 24000) - 440) < 10, 'the pitch is kept');
  });

  it('plays audio written one sample at a time, in frames of many samples', async (t) => {
    const world = await World.create(t);
    const player = play(BLACKHOLE, world.options);
    let acknowledgements = 0;
    player.on('acknowledged', () => { acknowledgements += 1; });
    const pcm = noise(12000, 3);
    const settled = [];
    const writes = [];
    // Half in one go, half one sample per turn of the event loop.
    for (let i = 0; i < 6000; i++) writes.push(player.write(pcm.subarray(i, i + 1)).then(() => settled.push(i)));
    for (let i = 6000; i < pcm.length; i++) {
      writes.push(player.write(pcm.subarray(i, i + 1)).then(() => settled.push(i)));
      await new Promise(setImmediate);
    }
    await player.end();
    await Promise.all(writes);
    assert.equal(settled.length, pcm.length);
    assert.ok(settled.every((index, i) => index === i), 'writes settle in order');
    assert.deepEqual(await world.played(), pcm);
    assert.ok(acknowledgements < 500, `${acknowledgements} frames for ${pcm.length} writes`);
  });

  it('plays a minute written at once, holding frames back within the tool\'s limit', async (t) => {
    const world = await World.create(t);
    const player = play(BLACKHOLE, world.options);
    await player.setRate(1.25);
    const minute = tone(60, 440);
    await player.write(minute);
    assert.equal(player.unplayedSamples, 0);
    await player.end();
    const played = await world.played();
    assert.ok(Math.abs(played.length - minute.length / 1.25) < 0.02 * minute.length, `${played.length} samples played`);
  });

  it('rejects pending and later calls with the failure that ended the run', async (t) => {
    const world = await World.create(t);
    const player = play(BLACKHOLE, world.options);
    const pending = player.write(noise(24000 * 3));
    await player.ready;
    await sleep(500);
    await world.macsim('device', 'set', BLACKHOLE, '--alive', '0');  // the device goes away
    // The write's promise is looked at only later: its rejection must not count as unhandled.
    const error = await failure(player.done);
    assert.deepEqual({ code: error.code, command: error.command, status: error.status, advice: error.advice },
                     { code: 'output_removed', command: 'play', status: 1, advice: 'probe_again' });
    assert.equal(await failure(pending), error);
    assert.equal(await failure(player.write(noise(100))), error);
    assert.equal(await failure(player.setRate(1.1)), error);
    assert.equal(await failure(player.end()), error);
  });

  it('fails on a UID that is not a BlackHole output, before it is ready', async (t) => {
    const world = await World.create(t);
    const player = play('Speakers_UID', world.options);
    const written = player.write(noise(2400));
    const error = await failure(player.ready);
    assert.equal(error.code, 'blackhole_required');
    assert.equal(await failure(written), error);
  });

  it('stops at once on stop(): unplayed writes reject with cancelled', async (t) => {
    const world = await World.create(t);
    const player = play(BLACKHOLE, world.options);
    const pcm = noise(24000 * 4);
    const written = player.write(pcm);
    await player.ready;
    await sleep(500);
    await player.stop();
    await player.done;
    assert.equal((await failure(written)).code, 'cancelled');
    assert.equal((await failure(player.write(pcm))).code, 'write_after_end');
    assert.ok((await world.played()).length < pcm.length);
  });
});

describe('play framing, against a strict fake device', { timeout: TIMEOUT }, () => {
  const patterns = [
    { name: 'a minute at once', pieces: [24000 * 60] },
    { name: 'pieces of odd lengths with rate changes between them', pieces: [1, 95999, 3, 'rate', 100001, 2, 'rate', 7] },
    { name: 'single samples', pieces: Array(20000).fill(1) },
    { name: 'frames of 50 ms asked for', pieces: [24000 * 10, 3], frameBytes: 2400 },
  ];
  for (const { name, pieces, frameBytes } of patterns) {
    it(`keeps frames and queued audio within the tool's limits: ${name}`, async (t) => {
      const fake = await fakeTool(t, [[{ device: { speed: 200 } }]]);
      const player = play(BLACKHOLE, { ...fake.options, frameBytes });
      const rates = [];
      let total = 0;
      const calls = pieces.map((piece, i) => {
        if (piece === 'rate') {
          rates.push(rates.length % 2 ? 1.08 : 1.25);
          return player.setRate(rates[rates.length - 1]);
        }
        total += piece;
        return player.write(noise(piece, i));
      });
      await player.end();
      await Promise.all(calls);
      const device = await fake.device();
      assert.equal(device.bytes, total * 2);
      assert.ok(device.maxQueued <= 384000, `${device.maxQueued} bytes queued`);
      if (frameBytes) assert.ok(Math.max(...device.sizes) <= frameBytes, `a frame of ${Math.max(...device.sizes)} bytes`);
      assert.deepEqual(device.rates, rates.map((rate) => Math.round(rate * 1000)));
    });
  }

  it('fails with invalid_output when an acknowledgement is out of order', async (t) => {
    const fake = await fakeTool(t, [[{ device: { speed: 200, badAck: 2 } }]]);
    const player = play(BLACKHOLE, fake.options);
    const writes = [player.write(noise(24000 * 2)), player.write(noise(24000 * 2))];
    const error = await failure(player.done);
    assert.equal(error.code, 'invalid_output');
    assert.equal(error.origin, 'client');
    await writes[0];
    assert.equal(await failure(writes[1]), error);
  });

  it('refuses audio that is not whole 16-bit samples', async (t) => {
    const fake = await fakeTool(t, [[{ device: {} }]]);
    const player = play(BLACKHOLE, fake.options);
    for (const bad of [Buffer.alloc(3), 'pcm', 42, null, new Float32Array(4)])
      assert.equal((await failure(player.write(bad))).code, 'invalid_pcm');
    await player.write(Buffer.alloc(0));
    await player.end();
  });
});

describe('a player the app leaves alone', { timeout: TIMEOUT }, () => {
  // Each script is an app that makes a player and never ends it; Node must exit by itself.
  const apps = [
    { name: 'ready, nothing written', body: 'await player.ready;' },
    { name: 'its audio heard, then a write refused', body: 'await player.write(Buffer.alloc(4800)); await player.write(Buffer.alloc(3)).catch(() => {});' },
  ];
  for (const { name, body } of apps) {
    it(`does not keep Node alive once idle: ${name}`, async (t) => {
      const fake = await fakeTool(t, [[{ device: { speed: 50 } }]]);
      const script = `import { play } from ${JSON.stringify(new URL('../index.mjs', import.meta.url).href)};
        const player = play('BlackHole2ch_UID', ${JSON.stringify({ tool: fake.options.tool })});
        ${body}
        console.log('idle');`;
      const { stdout } = await promisify(execFile)(process.execPath, ['--input-type=module', '-e', script],
                                                   { env: fake.options.env, timeout: 20000 });
      assert.equal(stdout, 'idle\n');
      // The tool saw its input end with the app and finished too.
      let device = null;
      for (let i = 0; i < 200 && device === null; i += 1) device = await fake.device().catch(() => sleep(50).then(() => null));
      assert.ok(device, 'the tool did not finish after the app exited');
    });
  }

  it('ends a tool that broke the protocol, killing it when SIGTERM does not', async (t) => {
    const fake = await fakeTool(t, [[{ deaf: true }, { device: { speed: 200, badAck: 0 } }]]);
    const player = play(BLACKHOLE, { ...fake.options, stopTimeoutMs: 300 });
    const written = player.write(noise(24000));
    const error = await failure(player.done);
    assert.equal(error.code, 'invalid_output');
    assert.equal(await failure(written), error);
    assert.equal(alive(player.pid), false);
  });
});
