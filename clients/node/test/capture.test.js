// capture and watch against the built tool, driven as the parent app drives them.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { describe, it } from 'node:test';

import { capture, MeetingAudioError, probe, watch } from '../index.mjs';
import { fakeTool } from '../test-support/fake.mjs';
import { alive, frequency, sleep, World } from '../test-support/world.mjs';

const TIMEOUT = 60000;

function samples(chunks) {
  const bytes = Buffer.concat(chunks);
  return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
}

async function failure(promise) {
  const error = await promise.then(() => null, (e) => e);
  assert.ok(error instanceof MeetingAudioError, `expected a MeetingAudioError, got ${error}`);
  return error;
}

// A world with a stand-in Zoom playing a 440 Hz tone, and probe's record of it.
async function meeting(t) {
  const world = await World.create(t);
  const zoom = await world.launch('zoom', '--tone', '440');
  const report = await probe(world.options);
  return { world, zoom, target: report.processes[0] };
}

describe('capture', { timeout: TIMEOUT, concurrency: true }, () => {
  it('streams the meeting, goes on after a helper joins, and ends cleanly on stop()', async (t) => {
    const { world, zoom, target } = await meeting(t);
    const cap = capture(target, world.options);
    const chunks = [];
    let bytes = 0;
    cap.stream.on('data', (chunk) => { chunks.push(chunk); bytes += chunk.length; });
    const ended = once(cap.stream, 'end');
    await cap.ready;
    await sleep(1000);
    // One second of 16 kHz s16le holds the tone.
    const before = samples(chunks);
    assert.ok(before.length > 8000, `${before.length} samples after a second`);
    assert.ok(Math.abs(frequency(before.subarray(-8000), 16000) - 440) < 10);

    const rebuilt = once(cap, 'rebuilt');
    await world.helper(zoom.pid, '--tone', '660');
    assert.deepEqual(await rebuilt, ['processes_changed']);
    const atRebuild = bytes;
    await sleep(1000);
    assert.ok(bytes - atRebuild > 16000, `${bytes - atRebuild} bytes in the second after the rebuild`);

    await cap.stop();
    await cap.done;
    await ended;
    assert.equal(alive(cap.pid), false);
  });

  it('ends the stream with process_changed, after its audio, when the meeting quits', async (t) => {
    const { world, zoom, target } = await meeting(t);
    const cap = capture(target, world.options);
    await cap.ready;
    setTimeout(() => world.quit(zoom.pid), 500);
    let bytes = 0;
    const error = await failure((async () => { for await (const chunk of cap.stream) bytes += chunk.length; })());
    assert.ok(bytes > 8000, `${bytes} bytes before the meeting quit`);
    assert.deepEqual({ code: error.code, command: error.command, status: error.status, retryable: error.retryable, advice: error.advice },
                     { code: 'process_changed', command: 'capture', status: 1, retryable: false, advice: 'probe_again' });
    assert.equal(await failure(cap.done), error);
  });

  it('lets a consumer that stops reading fill the pipe: pipe_backlog, and the audio before it still readable', async (t) => {
    const { world, target } = await meeting(t);
    const cap = capture(target, world.options);
    await cap.ready;
    const error = await failure(cap.done);
    assert.equal(error.code, 'pipe_backlog');
    assert.equal(error.retryable, true);
    let bytes = 0;
    const read = await failure((async () => { for await (const chunk of cap.stream) bytes += chunk.length; })());
    assert.equal(read, error);
    assert.ok(bytes >= 32000, `${bytes} bytes were waiting`);
  });

  it('stops the tool when the consumer leaves its for-await loop', async (t) => {
    const { world, target } = await meeting(t);
    const cap = capture(target, world.options);
    for await (const chunk of cap.stream) if (chunk.length > 0) break;
    await cap.done;
    assert.equal(alive(cap.pid), false);
  });

  it('refuses a target that is not the meeting\'s process before it is ready', async (t) => {
    const { world, target } = await meeting(t);
    for (const wrong of [{ ...target, created: String(BigInt(target.created) + 1n) }, { ...target, application: 'teams' }]) {
      const cap = capture(wrong, world.options);
      assert.equal((await failure(cap.ready)).code, 'process_changed');
      assert.equal((await failure(cap.done)).code, 'process_changed');
    }
  });

  it('fails with permission_required, not retryable, before it is ready when the user has not granted capture', async (t) => {
    for (const permission of ['denied', 'undecided']) {
      const world = await World.create(t, { permission });
      await world.launch('zoom', '--tone', '440');
      const [target] = (await probe(world.options)).processes;
      const cap = capture(target, world.options);
      const error = await failure(cap.ready);
      assert.equal(error.code, 'permission_required');
      assert.equal(error.retryable, false);
      assert.equal((await failure(cap.done)).code, 'permission_required');
    }
  });
});

describe('watch', { timeout: TIMEOUT, concurrency: true }, () => {
  it('runs until stop()', async (t) => {
    const { world, target } = await meeting(t);
    const session = watch(target, world.options);
    await session.ready;
    await sleep(300);
    await session.stop();
    await session.done;
    assert.equal(alive(session.pid), false);
  });

  it('fails with process_changed when the meeting quits', async (t) => {
    const { world, zoom, target } = await meeting(t);
    const session = watch(target, world.options);
    await session.ready;
    await world.quit(zoom.pid);
    assert.equal((await failure(session.done)).code, 'process_changed');
  });
});

describe('starting capture and watch', { timeout: TIMEOUT }, () => {
  const target = { pid: 4242, parentPid: 1, created: '1797430512345678', path: '/x', application: 'zoom' };

  it('passes this process as the parent and the target as probe reported it', async (t) => {
    const fake = await fakeTool(t, [[{ ready: true }, { hold: true }]]);
    for (const start of [() => capture(target, fake.options), () => watch({ ...target, application: undefined }, fake.options)]) {
      const session = start();
      await session.ready;
      await session.stop();
    }
    assert.deepEqual(await fake.calls(), [
      ['capture', '--parent', String(process.pid), '4242', '1797430512345678', '--app', 'zoom'],
      ['watch', '--parent', String(process.pid), '4242', '1797430512345678'],
    ]);
  });

  it('refuses a target that is not a process record at once', () => {
    for (const bad of [null, {}, { pid: 4242 }, { pid: -1, created: '1' }, { pid: 1.5, created: '1' }, { pid: 4242, created: '12a' }])
      assert.throws(() => capture(bad), (e) => e instanceof MeetingAudioError && e.code === 'invalid_arguments' && e.origin === 'client');
    assert.throws(() => watch({ ...target, application: 'skype' }), (e) => e.code === 'unsupported_application');
  });

  const endings = [
    { name: 'dies by a signal', runs: [[{ ready: true }, { pcm: 3200 }, { signal: 'SIGKILL' }]], code: 'killed' },
    { name: 'exits 0, which it never should', runs: [[{ ready: true }, { exit: 0 }]], code: 'unexpected_exit' },
    { name: 'exits 1 without an error line', runs: [[{ ready: true }, { exit: 1 }]], code: 'exited_without_error_line' },
  ];
  for (const { name, runs, code } of endings) {
    it(`reports a tool that ${name} as ${code}`, async (t) => {
      const fake = await fakeTool(t, runs);
      const cap = capture(target, fake.options);
      const error = await failure((async () => { for await (const chunk of cap.stream) assert.ok(chunk); })());
      assert.equal(error.code, code);
      assert.equal(await failure(cap.done), error);
    });
  }

  it('rejects `ready` with the client\'s own cancelled but resolves `done` when stopped before the tool was ready', async (t) => {
    const fake = await fakeTool(t, [[{ sleep: 200 }, { hold: true }]]);
    const cap = capture(target, fake.options);
    await cap.stop();
    await cap.done;
    const error = await failure(cap.ready);
    assert.deepEqual({ code: error.code, origin: error.origin }, { code: 'cancelled', origin: 'client' });
  });

  it('kills a tool that does not end after SIGTERM within stopTimeoutMs, and reports it as killed', async (t) => {
    const fake = await fakeTool(t, [[{ ready: true }, { deaf: true }, { hold: true }]]);
    for (const start of [() => capture(target, { ...fake.options, stopTimeoutMs: 300 }), () => watch(target, { ...fake.options, stopTimeoutMs: 300 })]) {
      const session = start();
      await session.ready;
      const stopped = Date.now();
      await session.stop();
      const took = Date.now() - stopped;
      assert.ok(took >= 300 && took < 5000, `stop() took ${took} ms`);
      assert.equal(alive(session.pid), false);
      const error = await failure(session.done);
      assert.deepEqual({ code: error.code, signal: error.signal, origin: error.origin }, { code: 'killed', signal: 'SIGKILL', origin: 'client' });
      assert.match(error.message, /300 ms after SIGTERM/);
    }
  });

  it('hands out whole samples however the pipe splits the audio', async (t) => {
    const fake = await fakeTool(t, [[{ ready: true }, { pcm: 3 }, { sleep: 50 }, { pcm: 5 }, { sleep: 50 }, { pcm: 2 }, { sleep: 50 }, { hold: true }]]);
    const cap = capture(target, fake.options);
    const sizes = [];
    cap.stream.on('data', (chunk) => sizes.push(chunk.length));
    await cap.ready;
    while (sizes.reduce((a, b) => a + b, 0) < 10) await sleep(10);
    await cap.stop();
    assert.deepEqual(sizes, [2, 6, 2]);
  });
});
