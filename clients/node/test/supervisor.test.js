// The capture supervisor: what it decides for each failure, that the audio of every run
// reaches its one stream, and that its retries are bounded.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { describe, it } from 'node:test';

import { MeetingAudioError, probe, superviseCapture } from '../index.mjs';
import { fakeTool } from '../test-support/fake.mjs';
import { sleep, World } from '../test-support/world.mjs';

const TIMEOUT = 60000;
const FAST = { retryDelayMs: 20, noAudioDelayMs: 50, changedDelayMs: 50, reprobeDelayMs: 50 };

function counted(stream) {
  const counter = { bytes: 0 };
  stream.on('data', (chunk) => { counter.bytes += chunk.length; });
  return counter;
}

describe('superviseCapture against the built tool', { timeout: TIMEOUT, concurrency: true }, () => {
  it('follows the meeting to its new process when the app restarts', async (t) => {
    const world = await World.create(t);
    const first = await world.launch('zoom', '--tone', '440');
    const [target] = (await probe(world.options)).processes;
    const session = superviseCapture(target, { ...world.options, ...FAST, reprobeDelayMs: 500 });
    const audio = counted(session.stream);
    await session.ready;
    await sleep(500);
    const readyAgain = once(session, 'ready');
    await world.quit(first.pid);
    const second = await world.launch('zoom', '--tone', '660');
    const [restartedOn] = await readyAgain;
    assert.equal(restartedOn.pid, second.pid);
    const before = audio.bytes;
    await sleep(1000);
    assert.ok(audio.bytes - before > 16000, `${audio.bytes - before} bytes in the second after the restart`);
    await session.stop();
    await session.done;
    const decisions = session.log.map(({ code, decision }) => `${code ?? '-'} ${decision}`);
    assert.equal(decisions[0], 'process_changed probe_again');
    assert.equal(decisions.at(-2), 'process_changed restart');
    assert.equal(decisions.at(-1), '- stop');
  });

  it('reports process_changed when the meeting has ended for good', async (t) => {
    const world = await World.create(t);
    const zoom = await world.launch('zoom', '--tone', '440');
    const [target] = (await probe(world.options)).processes;
    const session = superviseCapture(target, { ...world.options, ...FAST });
    counted(session.stream);
    await session.ready;
    await world.quit(zoom.pid);
    const error = await session.done.then(() => null, (e) => e);
    assert.ok(error instanceof MeetingAudioError);
    assert.equal(error.code, 'process_changed');
    assert.deepEqual(session.log.at(-1).decision, 'stop');
  });
});

describe('superviseCapture decisions', { timeout: TIMEOUT }, () => {
  const target = { pid: 4242, created: '1797430512345678', application: 'zoom' };
  const report = (processes) => ({
    stdout: `${JSON.stringify({ protocol: 1, outputs: [], applications: [], processes })}\n`,
  });
  const moved = { pid: 5151, created: '1797430599999999', application: 'zoom' };
  const keepsRunning = [{ ready: true }, { pcm: 3200 }, { hold: true }];

  const cases = [
    {
      name: 'permission_required: stops and reports it',
      runs: [[{ error: 'permission_required' }]],
      commands: ['capture'], decisions: ['permission_required stop'], code: 'permission_required',
    },
    {
      name: 'no_meeting_audio: waits, probes again and starts on the process it finds',
      runs: [[{ error: 'no_meeting_audio' }], [report([moved]), { exit: 0 }], keepsRunning],
      commands: ['capture', 'probe', 'capture'], decisions: ['no_meeting_audio wait', 'no_meeting_audio restart'],
      bytes: 3200, pid: moved.pid,
    },
    {
      name: 'process_changed: gives up when probing finds no meeting',
      runs: [[{ error: 'process_changed' }], [report([]), { exit: 0 }]],
      options: { reprobeAttempts: 2 },
      commands: ['capture', 'probe', 'probe'],
      decisions: ['process_changed probe_again', 'process_changed wait', 'process_changed wait', 'process_changed stop'],
      code: 'process_changed',
    },
    {
      name: 'a transient failure: restarts, and keeps the audio of the failed run',
      runs: [[{ ready: true }, { pcm: 6400 }, { error: 'capture_backlog' }], [{ signal: 'SIGKILL' }], keepsRunning],
      commands: ['capture', 'capture', 'capture'], decisions: ['capture_backlog restart', 'killed restart'], bytes: 9600,
    },
    {
      name: 'repeated failures: gives up after the bound',
      runs: [[{ error: 'conversion_failed' }]],
      options: { maxRestarts: 2 },
      commands: ['capture', 'capture', 'capture'],
      decisions: ['conversion_failed restart', 'conversion_failed restart', 'conversion_failed give_up'], code: 'conversion_failed',
    },
    {
      name: 'a caller\'s bug: not retried',
      runs: [[{ error: 'invalid_parent' }]],
      commands: ['capture'], decisions: ['invalid_parent stop'], code: 'invalid_parent',
    },
  ];
  for (const { name, runs, options, commands, decisions, code, bytes, pid = target.pid } of cases) {
    it(name, async (t) => {
      const fake = await fakeTool(t, runs);
      const session = superviseCapture(target, { ...fake.options, ...FAST, ...options });
      const audio = counted(session.stream);
      let streamError = null;
      session.stream.on('error', (e) => { streamError = e; });
      if (code) {
        const error = await session.done.then(() => null, (e) => e);
        assert.ok(error instanceof MeetingAudioError, String(error));
        assert.equal(error.code, code);
        await new Promise(setImmediate);
        assert.equal(streamError, error);
      } else {
        await session.ready;
        while (audio.bytes < bytes) await sleep(10);
        assert.equal(session.target.pid, pid);
        await session.stop();
        await session.done;
        decisions.push('- stop');
      }
      assert.deepEqual((await fake.calls()).map((args) => args[0]), commands);
      assert.deepEqual(session.log.map((entry) => `${entry.code ?? '-'} ${entry.decision}`), decisions);
      if (bytes !== undefined) assert.equal(audio.bytes, bytes);
    });
  }

  it('restarts only once the consumer has read what the failed run delivered; stop() ends that wait', async (t) => {
    const fake = await fakeTool(t, [[{ ready: true }, { pcm: 3200 }, { error: 'pipe_backlog' }], keepsRunning]);
    const session = superviseCapture(target, { ...fake.options, ...FAST });
    await session.ready;
    await session.current.done.catch(() => {});
    await sleep(200);
    assert.equal((await fake.calls()).length, 1);
    await session.stop();
    await session.done;
    assert.equal((await fake.calls()).length, 1);
  });
});
