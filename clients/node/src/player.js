// `play`: audio in, acknowledgements out. The player frames what it is given, numbers
// the frames, keeps the queued audio within the tool's limit and settles each write once
// the tool has acknowledged all of its audio.
'use strict';

const { EventEmitter } = require('node:events');
const { endianness } = require('node:os');

const { MeetingAudioError } = require('./errors.js');
const { deferred, quiet, ToolRun } = require('./run.js');

const SAMPLE_RATE = 24000;
const PLAYBACK_RATES = Object.freeze([1, 1.08, 1.1, 1.15, 1.2, 1.25]);
const MAX_FRAME_BYTES = 192000;   // the largest payload the tool takes (4 s)
const MAX_QUEUED_BYTES = 384000;  // the most audio it holds unacknowledged (8 s)

const HEADER_BYTES = 8;
const MAGIC = 0x31525654;  // "TVR1" read as a little-endian word
const LITTLE_ENDIAN = endianness() === 'LE';

// Defaults for how audio is cut into frames: one second per frame, and a tail shorter
// than 100 ms waits 5 ms for more audio, so that a caller writing a few samples at a time
// does not get a frame (and an acknowledgement) per write.
const DEFAULT_FRAME_BYTES = 48000;
const MIN_FRAME_BYTES = 4800;
const COALESCE_MS = 5;

/** 16-bit little-endian samples, copied: the caller may reuse its buffer at once. */
function pcmBytes(pcm) {
  if (pcm instanceof Int16Array) {
    const bytes = Buffer.from(new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength));
    return LITTLE_ENDIAN ? bytes : bytes.swap16();
  }
  if (pcm instanceof Uint8Array) {
    if (pcm.byteLength % 2 !== 0) return null;
    return Buffer.from(pcm);  // Buffer.from(Uint8Array) copies; a Buffer too
  }
  return null;
}

function thousandths(rate) {
  if (typeof rate !== 'number') return null;
  const value = Math.round(rate * 1000);
  return PLAYBACK_RATES.some((allowed) => Math.round(allowed * 1000) === value) && Math.abs(rate * 1000 - value) < 1e-6 ? value : null;
}

/**
 * A running `play`. `write(pcm)` and `setRate(rate)` queue in call order; `end()` plays
 * out and waits for the tool to exit 0; `stop()` cuts playback short. Emits 'ready',
 * 'event' (every event line) and 'acknowledged' ({ sequence, samples }: the frame's
 * number and how many samples have played in all).
 */
class Player extends EventEmitter {
  #run;
  #stdin;
  #frameBytes;
  #minFrameBytes;

  // Not yet sent, in order: audio runs ({ chunks, bytes }) and rate changes ({ rate, sent }).
  #queue = [];
  #written = 0;       // audio bytes accepted by write(), in all
  #acknowledged = 0;  // audio bytes acknowledged, in all
  #inFlight = 0;      // audio bytes sent and not acknowledged
  #frames = [];       // sent and not acknowledged: { sequence, bytes, end }
  #writes = [];       // unsettled writes: { end, resolve, reject }
  #nextSequence = 0;
  #ackTail = Buffer.alloc(0);

  #scheduled = false;
  #timer = null;
  #flushTail = false;
  #ending = false;
  #stdinEnded = false;
  #failure = null;     // why the run failed, or will fail (a protocol violation we saw)
  #closed = false;     // no more writes: ended, stopped or failed
  #end = null;
  #rate = 1;
  #readyLine = false;
  #referenced = true;  // whether the tool's process and pipes keep Node's event loop alive

  constructor(uid, options = {}) {
    super();
    if (typeof uid !== 'string' || uid === '')
      throw new MeetingAudioError('invalid_arguments', { command: 'play', origin: 'client', detail: 'the UID must be a non-empty string (an id from probe\'s outputs)' });
    const frameBytes = options.frameBytes ?? DEFAULT_FRAME_BYTES;
    if (!Number.isInteger(frameBytes) || frameBytes < 2 || frameBytes > MAX_FRAME_BYTES || frameBytes % 2 !== 0)
      throw new MeetingAudioError('invalid_arguments', { command: 'play', origin: 'client', detail: `frameBytes must be an even integer from 2 to ${MAX_FRAME_BYTES}` });
    this.#frameBytes = frameBytes;
    this.#minFrameBytes = Math.min(MIN_FRAME_BYTES, frameBytes);
    this.uid = uid;
    this.#run = new ToolRun('play', ['--parent', String(process.pid), uid],
                            { tool: options.tool, env: options.env, stopTimeoutMs: options.stopTimeoutMs, stdio: ['pipe', 'pipe', 'pipe'] });
    this.pid = this.#run.pid;
    this.#stdin = this.#run.child.stdin;

    const ready = deferred();
    const done = deferred();
    this.ready = quiet(ready.promise);
    this.done = quiet(done.promise);
    this.#run.on('event', (event) => this.emit('event', event));
    this.#run.on('ready', () => {
      this.#readyLine = true;
      ready.resolve();
      this.emit('ready');
      this.#updateReference();
    });
    this.#run.child.stdout.on('data', (chunk) => this.#acknowledgements(chunk));
    this.#run.ended.then((result) => {
      const { failure, reason } = this.#settle(result);
      if (!this.#readyLine) ready.reject(reason);
      if (failure) done.reject(failure);
      else done.resolve();
    });
  }

  /** The rate set last (what audio written from now on plays at). */
  get rate() { return this.#rate; }

  /** Samples written and not yet acknowledged as played. */
  get unplayedSamples() { return (this.#written - this.#acknowledged) / 2; }

  /**
   * Queues 24 kHz mono s16le audio of any length (a Buffer or Uint8Array of whole
   * samples, or an Int16Array). Resolves once all of it has been played.
   */
  write(pcm) {
    if (this.#closed) return quiet(Promise.reject(this.#failure ?? this.#afterEnd('write')));
    const bytes = pcmBytes(pcm);
    if (bytes === null)
      return quiet(Promise.reject(new MeetingAudioError('invalid_pcm', { command: 'play', detail: describe(pcm) })));
    const { promise, resolve, reject } = deferred();
    if (bytes.length > 0) {
      const last = this.#queue[this.#queue.length - 1];
      if (last && last.chunks) {
        last.chunks.push(bytes);
        last.bytes += bytes.length;
      } else {
        this.#queue.push({ chunks: [bytes], bytes: bytes.length });
      }
      this.#written += bytes.length;
    }
    if (this.#written === this.#acknowledged) resolve();
    else this.#writes.push({ end: this.#written, resolve, reject });
    this.#schedule();
    this.#updateReference();
    return quiet(promise);
  }

  /**
   * Changes the playback rate: 1, 1.08, 1.1, 1.15, 1.2 or 1.25. Takes its place after
   * the audio written so far; the tool applies it at once, to audio it already holds
   * too. Resolves when the rate has been sent; any other rate is refused and nothing is sent.
   */
  setRate(rate) {
    if (this.#closed) return quiet(Promise.reject(this.#failure ?? this.#afterEnd('setRate')));
    const value = thousandths(rate);
    if (value === null)
      return quiet(Promise.reject(new MeetingAudioError('invalid_playback_rate', { command: 'play', origin: 'client', detail: String(rate) })));
    const { promise, resolve, reject } = deferred();
    this.#queue.push({ rate: value, resolve, reject });
    this.#rate = value / 1000;
    this.#schedule();
    this.#updateReference();
    return quiet(promise);
  }

  /** No more audio: resolves when everything has played and the tool has exited 0. */
  end() {
    if (this.#end) return this.#end.promise;
    this.#end = deferred();
    quiet(this.#end.promise);
    if (this.#closed) {
      this.#end.reject(this.#failure ?? this.#afterEnd('end'));
    } else {
      this.#closed = true;
      this.#ending = true;
      this.#schedule();
      this.#updateReference();
    }
    return this.#end.promise;
  }

  /**
   * Stops playback at once (SIGTERM, and SIGKILL if the tool has not ended `stopTimeoutMs`
   * later). Writes not yet played reject with `cancelled`; resolves once the tool has exited.
   */
  stop() {
    this.#closed = true;
    this.#clearTimer();
    this.#run.terminate();
    this.#updateReference();
    return this.done.then(() => {}, () => {});
  }

  // A player with nothing to do (ready, nothing written and unheard, not ending or
  // stopping) lets Node exit: an app that never ends it must not be kept alive by a tool
  // waiting on its stdin, which then sees end of input and exits too. Any work takes the
  // reference back.
  #updateReference() {
    if (this.#run.exited) return;
    const busy = !this.#readyLine || this.#queue.length > 0 || this.#frames.length > 0 || this.#writes.length > 0 ||
                 this.#ending || this.#run.stopRequested || this.#failure !== null;
    if (busy === this.#referenced) return;
    this.#referenced = busy;
    const { child } = this.#run;
    for (const handle of [child, child.stdin, child.stdout, child.stderr]) {
      if (busy) handle?.ref?.();
      else handle?.unref?.();
    }
  }

  #afterEnd(what) {
    return new MeetingAudioError('write_after_end', { command: 'play', detail: `${what}() after end() or stop()` });
  }

  #schedule() {
    if (this.#scheduled) return;
    this.#scheduled = true;
    setImmediate(() => {
      this.#scheduled = false;
      this.#pump();
    });
  }

  #clearTimer() {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
  }

  // Sends what may be sent now: rate changes, and audio as long as the tool has room for it.
  #pump() {
    if (this.#run.exited || this.#failure) return;
    while (this.#queue.length > 0) {
      const head = this.#queue[0];
      if (head.rate) {
        this.#send(rateFrame(head.rate));
        this.#queue.shift();
        head.resolve();
        continue;
      }
      const room = MAX_QUEUED_BYTES - this.#inFlight;
      const size = Math.min(head.bytes, this.#frameBytes, room) & ~1;
      // Wait for acknowledgements rather than send a sliver of what is waiting.
      if (size < Math.min(head.bytes, this.#minFrameBytes)) break;
      const isTail = size === head.bytes && this.#queue.length === 1;
      if (isTail && size < this.#minFrameBytes && !this.#ending && !this.#flushTail) {
        this.#timer ??= setTimeout(() => {
          this.#timer = null;
          this.#flushTail = true;
          this.#pump();
          this.#flushTail = false;
        }, COALESCE_MS);
        break;
      }
      this.#sendAudio(head, size);
      if (head.bytes === 0) this.#queue.shift();
    }
    if (this.#queue.length === 0) this.#clearTimer();
    if (this.#ending && this.#queue.length === 0 && !this.#stdinEnded) {
      this.#stdinEnded = true;
      this.#stdin.end();
    }
  }

  #sendAudio(run, size) {
    const frame = Buffer.allocUnsafe(HEADER_BYTES + size);
    frame.writeUInt32LE(size, 0);
    frame.writeUInt32LE(this.#nextSequence, 4);
    let at = HEADER_BYTES;
    while (at < frame.length) {
      const chunk = run.chunks[0];
      const take = Math.min(chunk.length, frame.length - at);
      chunk.copy(frame, at, 0, take);
      at += take;
      if (take === chunk.length) run.chunks.shift();
      else run.chunks[0] = chunk.subarray(take);
    }
    run.bytes -= size;
    this.#inFlight += size;
    this.#frames.push({ sequence: this.#nextSequence, bytes: size, end: this.#acknowledged + this.#inFlight });
    this.#nextSequence += 1;
    this.#send(frame);
  }

  #send(frame) {
    this.#stdin.write(frame);
  }

  #acknowledgements(chunk) {
    if (this.#failure) return;
    const data = this.#ackTail.length ? Buffer.concat([this.#ackTail, chunk]) : chunk;
    let at = 0;
    for (; at + 8 <= data.length; at += 8) {
      const magic = data.readUInt32LE(at);
      const sequence = data.readUInt32LE(at + 4);
      const frame = this.#frames[0];
      if (magic !== MAGIC || !frame || sequence !== frame.sequence) {
        const expected = frame ? `acknowledgement of frame ${frame.sequence}` : 'no acknowledgement';
        this.#violation(`expected ${expected}, got ${JSON.stringify(data.subarray(at, at + 8).toString('latin1'))}`);
        return;
      }
      this.#frames.shift();
      this.#inFlight -= frame.bytes;
      this.#acknowledged = frame.end;
      while (this.#writes.length > 0 && this.#writes[0].end <= this.#acknowledged) this.#writes.shift().resolve();
      this.emit('acknowledged', { sequence, samples: this.#acknowledged / 2 });
    }
    this.#ackTail = at < data.length ? Buffer.from(data.subarray(at)) : Buffer.alloc(0);
    if (this.#queue.length > 0) this.#schedule();
    this.#updateReference();
  }

  // The tool answered something the protocol does not allow: end it (killed if it does
  // not stop), and report that.
  #violation(detail) {
    if (this.#failure) return;
    this.#failure = new MeetingAudioError('invalid_output', { command: 'play', detail });
    this.#closed = true;
    this.#clearTimer();
    this.#run.terminate({ requested: false });
    this.#updateReference();
  }

  // The run has ended: decide its outcome and settle everything still waiting.
  #settle(result) {
    this.#closed = true;
    this.#clearTimer();
    let failure = this.#failure ?? this.#run.failure(result);
    const unplayed = this.#written - this.#acknowledged;
    if (!failure && !this.#run.stopRequested && unplayed > 0)
      failure = new MeetingAudioError('invalid_output', { command: 'play', status: result.status, detail: `exited 0 with ${unplayed / 2} samples not acknowledged` });
    // What did not play after a stop is cancelled; after a failure, it failed.
    const reason = failure ?? new MeetingAudioError('cancelled', { command: 'play', status: result.status, signal: result.signal, origin: 'client', detail: 'stopped before this audio played' });
    this.#failure = failure;
    for (const write of this.#writes.splice(0)) write.reject(reason);
    for (const item of this.#queue.splice(0)) if (item.rate) item.reject(reason);
    if (this.#end) {
      if (failure || this.#run.stopRequested) this.#end.reject(reason);
      else this.#end.resolve();
    }
    return { failure, reason };
  }
}

function rateFrame(value) {
  const frame = Buffer.alloc(HEADER_BYTES);
  frame.writeUInt32LE(value, 4);
  return frame;
}

function describe(value) {
  if (value instanceof Uint8Array) return `${value.byteLength} bytes is not a whole number of 16-bit samples`;
  return `expected a Buffer, Uint8Array or Int16Array, got ${value === null ? 'null' : typeof value}`;
}

module.exports = { SAMPLE_RATE, PLAYBACK_RATES, MAX_FRAME_BYTES, MAX_QUEUED_BYTES, Player };
