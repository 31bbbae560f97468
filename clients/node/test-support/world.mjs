// A simulated Mac of its own for one test, made and changed with macsim, and removed
// with every app it launched when the test ends.
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const build = resolve(dirname(fileURLToPath(import.meta.url)), '../../../build/bin');

export const TOOL = process.env.MEETING_AUDIO_BIN || join(build, 'meeting-audio');
export const MACSIM = process.env.MACSIM_BIN || join(build, 'macsim');
export const BLACKHOLE = 'BlackHole2ch_UID';
const APPLICATION_OF = { tencent: 'tencent', wemeet: 'tencent', zoom: 'zoom', teams: 'teams', 'teams-classic': 'teams' };

export class World {
  #launched = [];

  constructor(root) {
    this.root = root;
    this.env = { ...process.env, MACSIM_ROOT: root };
    // What every client call of the test takes.
    this.options = { tool: TOOL, env: this.env };
  }

  /**
   * A new world whose cleanup is registered with the test `t`. By default it has a
   * BlackHole device and the audio-capture permission granted, as a capture needs.
   */
  static async create(t, { os, blackhole = true, permission = 'granted' } = {}) {
    const root = await mkdtemp(join(tmpdir(), 'meeting-audio-node-'));
    const world = new World(root);
    t.after(() => world.remove());
    await world.macsim('init', root, ...(os ? ['--os', os] : []));
    if (permission) await world.macsim('tcc', 'status', permission);
    if (blackhole) await world.macsim('device', 'add', 'BlackHole 2ch', BLACKHOLE);
    return world;
  }

  async macsim(...args) {
    const { stdout } = await run(MACSIM, args, { env: this.env, timeout: 30000 });
    return stdout.trim();
  }

  /** Installs APP if needed and launches it; resolves to the process as probe reports it. */
  async launch(app, ...options) {
    await this.macsim('app', 'install', app);
    const [pid, created] = (await this.macsim('app', 'launch', app, ...options)).split(' ');
    this.#launched.push(pid);
    return { pid: Number(pid), created, application: APPLICATION_OF[app] };
  }

  /** A helper process of the app with PID, inside its bundle. */
  async helper(pid, ...options) {
    const [helper, created] = (await this.macsim('app', 'helper', String(pid), ...options)).split(' ');
    this.#launched.push(helper);
    return { pid: Number(helper), created };
  }

  async quit(pid) {
    await this.macsim('app', 'quit', String(pid));
  }

  /** What the device UID has played so far, as 24 kHz mono samples. */
  async played(uid = BLACKHOLE) {
    const file = join(this.root, `played-${Date.now()}.wav`);
    await this.macsim('played', uid, file);
    return wavSamples(await readFile(file));
  }

  async remove() {
    for (const pid of this.#launched.reverse()) {
      if (alive(Number(pid))) await this.macsim('app', 'quit', pid).catch(() => {});
    }
    await rm(this.root, { recursive: true, force: true });
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The samples of a 16-bit PCM WAV file, from its data chunk.
function wavSamples(bytes) {
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'data') {
      const data = bytes.subarray(at + 8, at + 8 + size);
      return new Int16Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk in the WAV file');
}

/** Deterministic noise: every sample differs from its neighbours, so a lost, repeated or reordered sample shows. */
export function noise(count, seed = 1) {
  const samples = new Int16Array(count);
  let state = seed >>> 0;
  for (let i = 0; i < count; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    samples[i] = state >>> 16;
  }
  return samples;
}

/** A sine tone at 24 kHz. */
export function tone(seconds, hz = 440, amplitude = 8000, rate = 24000) {
  const samples = new Int16Array(Math.round(seconds * rate));
  for (let i = 0; i < samples.length; i++) samples[i] = Math.round(amplitude * Math.sin(2 * Math.PI * hz * i / rate));
  return samples;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The dominant frequency of s16 samples, by counting rising zero crossings. */
export function frequency(samples, rate) {
  let crossings = 0;
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] < 0 && samples[i] >= 0) crossings += 1;
  return crossings * rate / samples.length;
}
