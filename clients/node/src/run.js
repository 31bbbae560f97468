// One run of the tool: spawned directly (never through a shell, so that this process is
// its real parent), its event lines read from stderr, and the way it ended turned into
// either success or one MeetingAudioError.
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const { MeetingAudioError } = require('./errors.js');

const DEFAULT_TOOL = 'meeting-audio';
// How long a stopped tool may take to end after SIGTERM before it is killed. The tool
// answers SIGTERM within one period of its loop (100 ms at most) and a short teardown.
const DEFAULT_STOP_TIMEOUT_MS = 1000;
const APPLICATIONS = Object.freeze(['tencent', 'zoom', 'teams']);

/** A promise whose rejection counts as handled: the same failure is also reported elsewhere. */
function quiet(promise) {
  promise.catch(() => {});
  return promise;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  return { promise, resolve, reject };
}

function decimal(value, what, command) {
  const text = typeof value === 'bigint' ? value.toString() : typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? String(value) : value;
  if (typeof text !== 'string' || !/^\d+$/.test(text))
    throw new MeetingAudioError('invalid_arguments', { command, origin: 'client', detail: `${what} must be a non-negative integer or a string of digits, not ${JSON.stringify(String(value))}` });
  return text;
}

function stopTimeout(value, command) {
  if (value === undefined) return DEFAULT_STOP_TIMEOUT_MS;
  if (!Number.isFinite(value) || value < 0)
    throw new MeetingAudioError('invalid_arguments', { command, origin: 'client', detail: `stopTimeoutMs must be a number of milliseconds, not ${String(value)}` });
  return value;
}

/** The `PID START [--app APP]` part of a command line, from an element of a probe report's `processes`. */
function targetArguments(target, command) {
  if (target === null || typeof target !== 'object')
    throw new MeetingAudioError('invalid_arguments', { command, origin: 'client', detail: 'the target must be an element of the probe report\'s processes array' });
  const args = [decimal(target.pid, 'target.pid', command), decimal(target.created, 'target.created', command)];
  if (target.application !== undefined) {
    if (!APPLICATIONS.includes(target.application))
      throw new MeetingAudioError('unsupported_application', { command, origin: 'client', detail: JSON.stringify(target.application) });
    args.push('--app', target.application);
  }
  return args;
}

/**
 * Starts `tool COMMAND ARGS...`. Emits 'event' for every line on stderr (parsed JSON, or
 * `{ type: 'unparsed', line }`), 'ready' and 'rebuilt' (with its code). `ended` resolves
 * once the process has exited and its pipes have closed, with what is needed to judge it.
 */
class ToolRun extends EventEmitter {
  constructor(command, args, { tool, env = process.env, stdio = ['ignore', 'pipe', 'pipe'], stopTimeoutMs } = {}) {
    super();
    this.command = command;
    // Whether the caller named the tool: a missing default is a packaging question.
    this.toolGiven = tool !== undefined;
    tool ??= DEFAULT_TOOL;
    this.tool = tool;
    this.stopTimeoutMs = stopTimeout(stopTimeoutMs, command);
    this.stopRequested = false;
    this.killedAfterStop = false;  // SIGKILL was needed: the tool did not end after SIGTERM
    this.errorCode = null;
    this.exited = false;
    try {
      this.child = spawn(tool, [command, ...args], { env, stdio, shell: false, windowsHide: true });
    } catch (error) {  // options Node refuses outright, such as a tool path that is not a string
      throw new MeetingAudioError('spawn_failed', { command, detail: error.message, cause: error });
    }
    this.pid = this.child.pid ?? null;

    let spawnError = null;
    this.child.on('error', (error) => {
      // Also raised when a signal cannot be sent; only a failure to start matters.
      if (this.pid === null || error.syscall?.startsWith('spawn')) spawnError ??= error;
    });
    this.child.on('exit', () => { this.exited = true; });
    if (this.child.stdin) this.child.stdin.on('error', () => {});  // the exit says why the tool stopped reading

    const ended = deferred();
    this.ended = ended.promise;
    this.#readEvents(this.child.stderr);
    this.child.on('close', (status, signal) => {
      this.exited = true;
      this.#flushEvents();
      ended.resolve({ status: spawnError ? null : status, signal, errorCode: this.errorCode, spawnError });
    });
  }

  /**
   * Asks the tool to stop (SIGTERM); it answers with `cancelled` within a period of its
   * loop. A tool still running `stopTimeoutMs` later is killed (SIGKILL), and the run's
   * outcome says so. The stop counts as requested only when `requested` (a caller's
   * stop, not one the client makes after a failure of its own).
   */
  terminate({ requested = true } = {}) {
    if (requested) this.stopRequested = true;
    if (this.exited || this.pid === null) return;
    this.child.kill('SIGTERM');
    if (!this.#killTimer) {
      this.#killTimer = setTimeout(() => {
        if (this.exited) return;
        this.killedAfterStop = true;
        this.child.kill('SIGKILL');
      }, this.stopTimeoutMs);
      this.child.once('exit', () => clearTimeout(this.#killTimer));
    }
  }

  #killTimer = null;

  /** How this run ended, judged by `ToolRun.failure` with what the run itself knows. */
  failure(result, { runsUntilStopped = false } = {}) {
    return ToolRun.failure(this.command, result, {
      stopRequested: this.stopRequested, runsUntilStopped, tool: this.tool, toolGiven: this.toolGiven,
      killedAfterStop: this.killedAfterStop, stopTimeoutMs: this.stopTimeoutMs,
    });
  }

  #pending = '';

  #readEvents(stream) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      this.#pending += text;
      let newline;
      while ((newline = this.#pending.indexOf('\n')) >= 0) {
        const line = this.#pending.slice(0, newline);
        this.#pending = this.#pending.slice(newline + 1);
        this.#line(line);
      }
    });
  }

  #flushEvents() {
    if (this.#pending) this.#line(this.#pending);
    this.#pending = '';
  }

  #line(line) {
    if (!line) return;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      event = null;
    }
    if (event === null || typeof event !== 'object' || typeof event.type !== 'string') event = { type: 'unparsed', line };
    if (event.type === 'error' && typeof event.code === 'string') this.errorCode = event.code;
    this.emit('event', event);
    if (event.type === 'ready') this.emit('ready');
    else if (event.type === 'rebuilt') this.emit('rebuilt', event.code);
  }

  /**
   * How the run ended, as null (it did what was asked: exit 0, or the stop we asked for)
   * or the MeetingAudioError to report. `runsUntilStopped`: the command only ends by an
   * error, so even an exit 0 without one is a failure.
   */
  static failure(command, { status, signal, errorCode, spawnError }, { stopRequested, runsUntilStopped = false, tool, toolGiven = true, killedAfterStop = false, stopTimeoutMs }) {
    if (spawnError) {
      // A missing default is the usual case inside an app: the tool is never on its PATH.
      const hint = !toolGiven && spawnError.code === 'ENOENT' ? ` (no ${tool} on PATH: pass options.tool, the path of the tool your app ships)` : '';
      return new MeetingAudioError('spawn_failed', { command, detail: `${tool}: ${spawnError.code ?? spawnError.message}${hint}`, cause: spawnError });
    }
    if (killedAfterStop)
      return new MeetingAudioError('killed', { command, signal, detail: `still running ${stopTimeoutMs} ms after SIGTERM, so ended with SIGKILL` });
    if (errorCode !== null) {
      if (errorCode === 'cancelled' && stopRequested) return null;
      return new MeetingAudioError(errorCode, { command, status, signal, origin: 'tool' });
    }
    if (signal !== null) {
      // A SIGTERM we sent can arrive before the tool has set up its handler.
      if (stopRequested && signal === 'SIGTERM') return null;
      return new MeetingAudioError('killed', { command, signal, detail: signal });
    }
    if (status !== 0) return new MeetingAudioError('exited_without_error_line', { command, status });
    if (runsUntilStopped && !stopRequested) return new MeetingAudioError('unexpected_exit', { command, status });
    return null;
  }
}

module.exports = { DEFAULT_TOOL, APPLICATIONS, quiet, deferred, targetArguments, ToolRun };
