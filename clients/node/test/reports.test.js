// probe and permission against the built tool on worlds made with macsim, and how a run
// that goes wrong reaches the caller.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { MeetingAudioError, permission, probe } from '../index.mjs';
import { fakeTool } from '../test-support/fake.mjs';
import { BLACKHOLE, World } from '../test-support/world.mjs';

const TIMEOUT = 60000;

describe('probe', { timeout: TIMEOUT }, () => {
  it('reports an empty Mac on macOS 13.6', async (t) => {
    const world = await World.create(t, { os: '13.6', blackhole: false });
    const report = await probe(world.options);
    assert.equal(report.protocol, 1);
    assert.equal(report.osVersion, '13.6.0');
    assert.deepEqual(report.outputs, []);
    assert.deepEqual(report.defaults, { input0: null, output0: null });
    assert.deepEqual(report.applications, [
      { id: 'tencent', installed: false }, { id: 'zoom', installed: false }, { id: 'teams', installed: false }]);
    assert.deepEqual(report.processes, []);
  });

  it('reports devices, defaults and the running meeting apps', async (t) => {
    const world = await World.create(t);
    await world.macsim('device', 'add', 'BlackHole 2ch', 'Mono_UID', '--inputs', '1', '--outputs', '1');
    await world.macsim('device', 'add', 'MacBook Pro Speakers', 'Speakers_UID', '--inputs', '0', '--outputs', '2');
    await world.macsim('default', 'output', 'Speakers_UID');
    const zoom = await world.launch('zoom');
    const teams = await world.launch('teams-classic');
    await world.macsim('app', 'install', 'tencent');

    const report = await probe(world.options);
    // Only a BlackHole 2ch with two channels each way can be played into.
    assert.deepEqual(report.outputs, [{ id: BLACKHOLE, name: 'BlackHole 2ch' }]);
    assert.deepEqual(report.defaults, { input0: null, output0: 'Speakers_UID' });
    assert.deepEqual(report.applications.map((a) => a.installed), [true, true, true]);
    const processes = report.processes.map(({ pid, created, application }) => ({ pid, created, application }));
    assert.deepEqual(processes.sort((a, b) => a.pid - b.pid), [zoom, teams].sort((a, b) => a.pid - b.pid));
  });

  it('rejects with the tool\'s code when the report cannot be made', async (t) => {
    const world = await World.create(t);
    await world.macsim('device', 'set', BLACKHOLE, '--uid-fault', 'null');
    const error = await probe(world.options).then(() => null, (e) => e);
    assert.ok(error instanceof MeetingAudioError);
    assert.deepEqual({ code: error.code, command: error.command, status: error.status, retryable: error.retryable, origin: error.origin },
                     { code: 'missing_device_string', command: 'probe', status: 1, retryable: true, origin: 'tool' });
  });
});

describe('permission', { timeout: TIMEOUT }, () => {
  const cases = [
    { status: 'granted', request: false, expected: 'granted' },
    { status: 'denied', request: false, expected: 'denied' },
    { status: 'undecided', request: false, expected: 'unknown' },
    { status: 'undecided', request: true, answer: 'allow', expected: 'granted' },
    { status: 'undecided', request: true, answer: 'deny', expected: 'denied' },
    // A decided permission is never asked again, whatever the prompt would say.
    { status: 'denied', request: true, answer: 'allow', expected: 'denied' },
  ];
  for (const { status, request, answer, expected } of cases) {
    it(`${status}${request ? `, requested (the user would ${answer})` : ''}: ${expected}`, async (t) => {
      const world = await World.create(t, { permission: status, blackhole: false });
      if (answer) await world.macsim('tcc', 'answer', answer);
      assert.equal(await permission({ ...world.options, request }), expected);
    });
  }

  it('stops a request the user does not answer when its AbortSignal fires', async (t) => {
    const world = await World.create(t, { permission: 'undecided', blackhole: false });
    await world.macsim('tcc', 'answer', 'none');
    const controller = new AbortController();
    const asked = permission({ ...world.options, request: true, signal: controller.signal });
    setTimeout(() => controller.abort(), 500);
    const error = await asked.then(() => null, (e) => e);
    assert.ok(error instanceof MeetingAudioError);
    assert.equal(error.code, 'cancelled');
    assert.equal(error.origin, 'client');
  });
});

describe('a tool that cannot be found', { timeout: TIMEOUT }, () => {
  it('is the caller\'s to fix: the default is not on PATH inside an app, and the message says to pass options.tool', async () => {
    for (const options of [{ env: { PATH: '/nonexistent' } }, { tool: '/nonexistent/meeting-audio' }]) {
      const error = await probe(options).then(() => null, (e) => e);
      assert.ok(error instanceof MeetingAudioError, String(error));
      assert.deepEqual({ code: error.code, advice: error.advice, retryable: error.retryable, origin: error.origin },
                       { code: 'spawn_failed', advice: 'fix_caller', retryable: false, origin: 'client' });
      assert.match(error.message, options.tool ? /\/nonexistent\/meeting-audio: ENOENT/ : /pass options\.tool/);
    }
  });
});

describe('a tool that breaks the protocol', { timeout: TIMEOUT }, () => {
  const cases = [
    { name: 'dies by a signal', runs: [[{ stdout: '{"protocol":1' }, { signal: 'SIGKILL' }]], code: 'killed', signal: 'SIGKILL', retryable: true },
    { name: 'fails without an error line', runs: [[{ exit: 3 }]], code: 'exited_without_error_line', status: 3 },
    { name: 'reports something that is not JSON', runs: [[{ stdout: 'hello\n' }, { exit: 0 }]], code: 'invalid_output', status: 0 },
    { name: 'reports JSON without the arrays', runs: [[{ stdout: '{"protocol":1}\n' }, { exit: 0 }]], code: 'invalid_output', status: 0 },
    { name: 'fails with a Core Audio status after a line that is not JSON', runs: [[{ stderr: 'not json\n' }, { error: 'CoreAudio error -50' }]], code: 'CoreAudio error -50', status: 1, retryable: true },
    { name: 'fails with a code this client does not know', runs: [[{ error: 'std::bad_alloc' }]], code: 'std::bad_alloc', status: 1 },
  ];
  for (const { name, tool, runs, code, status = null, signal = null, retryable = false } of cases) {
    it(`${name}: ${code}`, async (t) => {
      const options = tool ? { tool } : (await fakeTool(t, runs)).options;
      const error = await probe(options).then(() => null, (e) => e);
      assert.ok(error instanceof MeetingAudioError, String(error));
      assert.deepEqual({ code: error.code, status: error.status, signal: error.signal, retryable: error.retryable, command: error.command },
                       { code, status, signal, retryable, command: 'probe' });
    });
  }
});
