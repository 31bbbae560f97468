// A capture that follows the protocol's advice when a run fails: it waits and probes again
// when the meeting has no audio yet, looks for the meeting's new process when it changed,
// restarts after transient failures, and stops and reports what only the user or a
// developer can fix. Restarts are bounded; every decision is logged.
'use strict';

const { EventEmitter } = require('node:events');
const { finished } = require('node:stream/promises');

const { MeetingAudioError } = require('./errors.js');
const { probe } = require('./reports.js');
const { deferred, quiet } = require('./run.js');
const { Capture } = require('./session.js');
const { PcmStream } = require('./stream.js');

const DEFAULTS = {
  maxRestarts: 5,          // restarts allowed within windowMs; one more gives up
  windowMs: 60000,
  retryDelayMs: 500,       // before restarting after a transient failure
  noAudioDelayMs: 5000,    // no_meeting_audio: the meeting is not playing sound yet
  changedDelayMs: 2000,    // meeting_audio_changed: let the meeting settle
  reprobeAttempts: 3,      // probes that may find no meeting process before giving up
  reprobeDelayMs: 1000,
};

/** The same process if it still runs, otherwise the first process of the same application. */
function sameMeeting(report, previous) {
  return report.processes.find((p) => String(p.pid) === String(previous.pid) && String(p.created) === String(previous.created))
    ?? report.processes.find((p) => p.application === previous.application);
}

class CaptureSupervisor extends EventEmitter {
  #options;
  #select;
  #restarts = [];  // when each restart happened, for the bound
  #stopping = false;
  #finished = false;
  #timer = null;
  #wake = null;
  #probe = null;   // AbortController of a probe in progress
  #done = deferred();
  #ready = deferred();
  #stopped = deferred();  // resolves on stop(), to end any wait

  constructor(target, options = {}) {
    super();
    // An option given as undefined keeps its default.
    this.#options = { ...DEFAULTS, ...Object.fromEntries(Object.entries(options).filter(([, value]) => value !== undefined)) };
    this.#select = options.select ?? sameMeeting;
    this.target = target;
    this.current = null;
    this.log = [];
    this.stream = new PcmStream({ highWaterMark: options.highWaterMark }, () => this.stop());
    this.ready = quiet(this.#ready.promise);
    this.done = quiet(this.#done.promise);
    this.#loop().finally(() => { this.#finished = true; }).then(
      () => {
        this.#ready.reject(new MeetingAudioError('cancelled', { command: 'capture', origin: 'client', detail: 'stopped before it was ready' }));
        this.stream.finish(null);
        this.#done.resolve();
      },
      (error) => {
        this.#ready.reject(error);
        this.stream.finish(error);
        this.#done.reject(error);
      });
  }

  /** Stops the capture; resolves once the tool has exited and nothing will be restarted. */
  stop() {
    if (!this.#stopping && !this.#finished) {
      this.#stopping = true;
      this.#decide(null, 'stop', 'stop() was called');
      this.#stopped.resolve();
      if (this.#timer) clearTimeout(this.#timer);
      this.#wake?.();
      this.#probe?.abort();
      this.current?.stop();
    }
    return this.done.then(() => {}, () => {});
  }

  #decide(error, decision, detail) {
    const entry = { at: new Date(), code: error?.code ?? null, decision, detail, target: this.target };
    this.log.push(entry);
    this.emit('decision', entry);
  }

  #sleep(ms) {
    return new Promise((resolve) => {
      this.#wake = resolve;
      this.#timer = setTimeout(resolve, ms);
    }).finally(() => { this.#timer = null; this.#wake = null; });
  }

  // One restart more; false when that would pass the bound.
  #budget() {
    const now = Date.now();
    this.#restarts = this.#restarts.filter((at) => now - at < this.#options.windowMs);
    if (this.#restarts.length >= this.#options.maxRestarts) return false;
    this.#restarts.push(now);
    return true;
  }

  async #loop() {
    while (!this.#stopping) {
      const error = await this.#runOnce();
      if (!error || this.#stopping) return;
      const next = await this.#afterFailure(error);
      if (this.#stopping) return;
      if (next instanceof Error) throw next;
    }
  }

  // One capture run, from start to the end of its stream: null after stop(), else its failure.
  async #runOnce() {
    const { tool, env, highWaterMark, stopTimeoutMs } = this.#options;
    const run = new Capture(this.target, { tool, env, highWaterMark, stopTimeoutMs });
    this.current = run;
    if (this.#stopping) run.stop();
    run.on('ready', () => {
      this.#ready.resolve();
      this.emit('ready', this.target);
    });
    run.on('rebuilt', (code) => this.emit('rebuilt', code));
    run.on('event', (event) => this.emit('event', event));
    this.stream.attach(run.stream);
    const outcome = await run.done.then(() => null, (error) => error);
    // Everything that run delivered goes out before anything of the next one (which waits
    // for a consumer that has stopped reading), unless stop() ends the wait.
    await Promise.race([finished(run.stream).catch(() => {}), this.#stopped.promise]);
    this.stream.detach();
    this.current = null;
    return outcome;
  }

  // What to do after a failed run: undefined to start again (this.target may have
  // changed), or the error that ends the supervision.
  async #afterFailure(error) {
    const { code } = error;
    if (code === 'no_meeting_audio' || code === 'meeting_audio_changed') {
      const delay = code === 'no_meeting_audio' ? this.#options.noAudioDelayMs : this.#options.changedDelayMs;
      if (!this.#budget()) return this.#giveUp(error);
      this.#decide(error, 'wait', `waiting ${delay} ms, then probing again`);
      await this.#sleep(delay);
      return this.#reprobe(error);
    }
    if (code === 'process_changed') {
      if (!this.#budget()) return this.#giveUp(error);
      this.#decide(error, 'probe_again', 'looking for the meeting\'s process');
      return this.#reprobe(error);
    }
    if (error.retryable) {
      if (!this.#budget()) return this.#giveUp(error);
      this.#decide(error, 'restart', `restarting in ${this.#options.retryDelayMs} ms`);
      await this.#sleep(this.#options.retryDelayMs);
      return undefined;
    }
    this.#decide(error, 'stop', `${error.advice}: not retried`);
    return error;
  }

  #giveUp(error) {
    this.#decide(error, 'give_up', `more than ${this.#options.maxRestarts} restarts within ${this.#options.windowMs} ms`);
    return error;
  }

  // Probes until the meeting's process is found; the error that brought us here if it never is.
  async #reprobe(error) {
    for (let attempt = 1; attempt <= this.#options.reprobeAttempts && !this.#stopping; attempt += 1) {
      this.#probe = new AbortController();
      let report;
      try {
        report = await probe({ tool: this.#options.tool, env: this.#options.env, stopTimeoutMs: this.#options.stopTimeoutMs, signal: this.#probe.signal });
      } catch (probeError) {
        if (this.#stopping) return undefined;
        if (!probeError.retryable) {
          this.#decide(probeError, 'stop', 'probe failed');
          return probeError;
        }
        this.#decide(probeError, 'wait', `probe failed (attempt ${attempt}); trying again`);
        await this.#sleep(this.#options.reprobeDelayMs);
        continue;
      } finally {
        this.#probe = null;
      }
      const target = this.#select(report, this.target);
      if (target) {
        const same = String(target.pid) === String(this.target.pid) && String(target.created) === String(this.target.created);
        this.#decide(error, 'restart', same ? 'the same process' : `process ${target.pid} of ${target.application}`);
        this.target = target;
        return undefined;
      }
      this.#decide(error, 'wait', `no meeting process (probe ${attempt} of ${this.#options.reprobeAttempts})`);
      if (attempt < this.#options.reprobeAttempts) await this.#sleep(this.#options.reprobeDelayMs);
    }
    if (this.#stopping) return undefined;
    this.#decide(error, 'stop', 'the meeting has ended: no process of its application');
    return error;
  }
}

module.exports = { sameMeeting, CaptureSupervisor };
