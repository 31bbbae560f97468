// The PCM stream a capture hands out: a Readable fed from a source (the tool's stdout, or
// for a supervised capture each run's stream in turn) with backpressure passed through,
// so that a consumer who stops reading makes the tool's pipe fill. Every chunk holds whole
// 16-bit samples, however the pipe split the tool's writes.
'use strict';

const { Readable } = require('node:stream');

class PcmStream extends Readable {
  #source = null;
  #onData = null;
  #wanted = false;    // the consumer asked for data that has not come yet
  #draining = false;  // the source's producer is gone: take the rest regardless of backpressure
  #failure = null;
  #odd = null;        // the first byte of a sample whose second byte has not come yet
  #onDestroy;

  constructor(options, onDestroy) {
    super({ highWaterMark: options?.highWaterMark });
    this.#onDestroy = onDestroy;
    // Keeps a failure nobody listens for from crashing the app: the handle's `done` reports it too.
    this.on('error', () => {});
  }

  attach(source) {
    this.detach();
    this.#source = source;
    this.#draining = false;
    this.#onData = (data) => {
      if (this.destroyed) return;
      const chunk = this.#whole(data);
      if (chunk.length > 0 && !this.push(chunk)) {
        this.#wanted = false;
        if (!this.#draining) source.pause();
      }
    };
    source.on('data', this.#onData);
    if (this.#wanted) source.resume();
    else source.pause();
  }

  #whole(data) {
    let chunk = this.#odd ? Buffer.concat([this.#odd, data]) : data;
    this.#odd = null;
    if (chunk.length % 2 !== 0) {
      this.#odd = Buffer.from(chunk.subarray(chunk.length - 1));
      chunk = chunk.subarray(0, chunk.length - 1);
    }
    return chunk;
  }

  detach() {
    if (this.#source) this.#source.off('data', this.#onData);
    this.#source = null;
  }

  /** The source's producer has ended: read what is left now, so that its pipe closes. */
  drain() {
    this.#draining = true;
    this.#source?.resume();
  }

  _read() {
    this.#wanted = true;
    this.#source?.resume();
  }

  // A consumer that gives up the stream (destroy(), or leaving a for-await loop) stops the
  // capture rather than closing the pipe under the tool.
  _destroy(error, callback) {
    this.drain();
    this.#onDestroy();
    callback(error);
  }

  /** Ends the stream, or, with a failure, destroys it with that error once everything before it has been read. */
  finish(failure) {
    this.detach();
    // A correct tool never ends in the middle of a sample; pass on whatever it wrote.
    if (this.#odd) this.push(this.#odd);
    this.#odd = null;
    if (!failure) {
      this.push(null);
      return;
    }
    this.#failure = failure;
    this.#failWhenRead();
  }

  read(size) {
    const chunk = super.read(size);
    if (this.#failure) this.#failWhenRead();
    return chunk;
  }

  #failWhenRead() {
    if (this.readableLength > 0 || this.destroyed) return;
    // After the consumer has had the chunk just read.
    process.nextTick(() => { if (!this.destroyed) this.destroy(this.#failure); });
  }
}

module.exports = { PcmStream };
