// `watch` and `capture`: commands that run until they are stopped or fail.
'use strict';

const { EventEmitter } = require('node:events');

const { MeetingAudioError } = require('./errors.js');
const { deferred, quiet, targetArguments, ToolRun } = require('./run.js');
const { PcmStream } = require('./stream.js');

/**
 * A running `watch` or `capture`. Emits 'ready', 'rebuilt' (code) and 'event' (every
 * event line). `ready` resolves on the ready line; `done` resolves when the tool ended
 * because `stop()` asked it to and rejects with the MeetingAudioError that ended it
 * otherwise. Neither rejection is reported as unhandled when nobody awaits it.
 */
class Session extends EventEmitter {
  #run;
  #readyLine = false;

  constructor(command, target, options = {}, stdio = ['ignore', 'ignore', 'pipe']) {
    super();
    const args = ['--parent', String(process.pid), ...targetArguments(target, command)];
    this.#run = new ToolRun(command, args, { tool: options.tool, env: options.env, stopTimeoutMs: options.stopTimeoutMs, stdio });
    this.command = command;
    this.target = target;
    this.pid = this.#run.pid;

    const ready = deferred();
    const done = deferred();
    this.ready = quiet(ready.promise);
    this.done = quiet(done.promise);
    this.#run.on('event', (event) => this.emit('event', event));
    this.#run.on('ready', () => {
      this.#readyLine = true;
      ready.resolve();
      this.emit('ready');
    });
    this.#run.on('rebuilt', (code) => this.emit('rebuilt', code));
    this.#run.ended.then((result) => {
      const failure = this.#run.failure(result, { runsUntilStopped: true });
      // A stop() before the ready line: the caller's cancellation, whatever the tool wrote.
      if (!this.#readyLine)
        ready.reject(failure ?? new MeetingAudioError('cancelled', { command, status: result.status, signal: result.signal, origin: 'client', detail: 'stopped before it was ready' }));
      this._runEnded(failure);
      if (failure) done.reject(failure);
      else done.resolve();
    });
  }

  /** The child process, for the subclass's pipes. */
  get child() { return this.#run.child; }

  /** Whether the tool has exited. */
  get exited() { return this.#run.exited; }

  /** Called once the run has ended, before `done` settles. */
  _runEnded(_failure) {}

  /**
   * Sends SIGTERM, and SIGKILL if the tool has not ended `stopTimeoutMs` later (then
   * `done` rejects with `killed`); resolves once the tool has exited (whatever `done` reports).
   */
  stop() {
    this.#run.terminate();
    return this.done.then(() => {}, () => {});
  }
}

/**
 * A running `capture`: `stream` is a Readable of 16 kHz mono s16le PCM. It ends after
 * `stop()`, and is destroyed with the run's MeetingAudioError (after its last audio)
 * when the run fails.
 */
class Capture extends Session {
  constructor(target, options = {}) {
    super('capture', target, options, ['ignore', 'pipe', 'pipe']);
    this.stream = new PcmStream({ highWaterMark: options.highWaterMark }, () => this.stop());
    this.stream.attach(this.child.stdout);
    this.child.on('exit', () => this.stream.drain());
  }

  _runEnded(failure) {
    this.stream.finish(failure);
  }
}

module.exports = { Session, Capture };
