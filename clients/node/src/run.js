// One run of the tool: spawned directly (never through a shell, so that this process is
// its real parent), its event lines read from stderr, and the way it ended turned into
// either success or one MeetingAudioError.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';

import { MeetingAudioError } from './errors.js';

export const DEFAULT_TOOL = 'meeting-audio';
export const APPLICATIONS = Object.freeze(['tencent', 'zoom', 'teams']);

/** A promise whose rejection counts as handled: the same failure is also reported elsewhere. */
export function quiet(promise) {
  promise.catch(() => {});
  return promise;
}

export function deferred() {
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

/** The `PID START [--app APP]` part of a command line, from an element of a probe report's `processes`. */
export function targetArguments(target, command) {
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
export class ToolRun extends EventEmitter {
  constructor(command, args, { tool = DEFAULT_TOOL, env = process.env, stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
    super();
    this.command = command;
    this.tool = tool;
    this.stopRequested = false;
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
   * loop. With `killAfterMs`, a tool still running after that long is killed (SIGKILL).
   */
  terminate(killAfterMs = null) {
    this.stopRequested = true;
    if (this.exited || this.pid === null) return;
    this.child.kill('SIGTERM');
    if (killAfterMs !== null && !this.#killTimer) {
      this.#killTimer = setTimeout(() => { if (!this.exited) this.child.kill('SIGKILL'); }, killAfterMs);
      this.child.once('exit', () => clearTimeout(this.#killTimer));
    }
  }

  #killTimer = null;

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
  static failure(command, { status, signal, errorCode, spawnError }, { stopRequested, runsUntilStopped = false, tool }) {
    if (spawnError)
      return new MeetingAudioError('spawn_failed', { command, detail: `${tool}: ${spawnError.code ?? spawnError.message}`, cause: spawnError });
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
