// A private sound server of its own for one test (scripts/sound-server.sh), and meeting
// apps that are real programs placed where the Linux catalogue looks for them. Both are
// removed when the test ends. Tests run as root; a real install at an app's path is never
// touched (the test is skipped instead).
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { copyFile, mkdir, mkdtemp, rm, rmdir, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const SOUND_SERVER = join(root, 'scripts/sound-server.sh');

export const TOOL = process.env.MEETING_AUDIO_LINUX_BIN || join(root, 'build-linux/bin/meeting-audio');
// The lock the Linux backend's tests and the demo take before they place an app.
const APP_LOCK = '/tmp/meeting-audio-installed-apps.lock';

async function exists(path) {
  return stat(path).then(() => true, () => false);
}

export class SoundServer {
  #children = [];

  constructor(dir, env) {
    this.dir = dir;
    this.env = env;
    // What every client call of the test takes.
    this.options = { tool: TOOL, env };
  }

  /** A new server (pipewire or pulseaudio) whose stop is registered with the test `t`. */
  static async create(t, kind = 'pipewire') {
    const base = await mkdtemp(join(tmpdir(), 'meeting-audio-node-linux-'));
    const dir = join(base, 'server');
    t.after(async () => {
      await run(SOUND_SERVER, ['stop', dir], { timeout: 30000 }).catch(() => {});
      await rm(base, { recursive: true, force: true });
    });
    const { stdout } = await run(SOUND_SERVER, ['start', dir, kind], { timeout: 60000 });
    const env = { ...process.env };
    for (const line of stdout.trim().split('\n')) {
      const at = line.indexOf('=');
      env[line.slice(0, at)] = line.slice(at + 1);
    }
    const server = new SoundServer(dir, env);
    t.after(() => server.#stopChildren());
    server.base = base;
    return server;
  }

  /** Starts `command` as a client of this server; it is killed when the test ends. */
  spawn(command, args, options = {}) {
    const child = spawn(command, args, { env: this.env, stdio: ['ignore', 'ignore', 'ignore'], ...options });
    this.#children.push(child);
    return child;
  }

  /**
   * Places a copy of `program` at `path` (by default /bin/sh as Zoom) for the test's
   * duration; resolves to an object whose launch(args, spawnOptions) starts it. Skips the test when
   * something else is at the path already.
   */
  async place(t, path = '/opt/zoom/zoom', program = '/bin/sh') {
    const lock = spawn('flock', [APP_LOCK, 'sh', '-c', 'echo locked; exec cat'], { stdio: ['pipe', 'pipe', 'ignore'] });
    t.after(() => lock.stdin.end());
    await once(lock.stdout, 'data');
    if (await exists(path)) {
      t.skip(`${path} exists (a real install?): nothing is placed over it`);
      return null;
    }
    const made = [];
    for (let dir = dirname(path); !(await exists(dir)); dir = dirname(dir)) made.push(dir);
    await mkdir(dirname(path), { recursive: true });
    await copyFile(program, path);
    t.after(async () => {
      await rm(path, { force: true });
      for (const dir of made) await rmdir(dir).catch(() => {});
    });
    return { path, launch: (args, options) => this.spawn(path, args, options) };
  }

  /** Records what `sink` plays (its monitor) as mono s16 at `rate`; stop() resolves to the samples. */
  record(sink, rate = 24000) {
    const recorder = spawn('pw-record', ['-P', '{ stream.capture.sink=true }', '--target', sink, '--rate', String(rate),
                                         '--channels', '1', '--format', 's16', '-'],
                           { env: this.env, stdio: ['ignore', 'pipe', 'ignore'] });
    this.#children.push(recorder);
    const chunks = [];
    recorder.stdout.on('data', (chunk) => chunks.push(chunk));
    return {
      async stop() {
        const closed = once(recorder, 'close');
        recorder.kill('SIGINT');
        await closed;
        const bytes = Buffer.concat(chunks);
        return new Int16Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length - (bytes.length % 2)));
      },
    };
  }

  async #stopChildren() {
    for (const child of this.#children) {
      if (child.exitCode === null && child.signalCode === null) {
        const closed = once(child, 'close');
        child.kill('SIGKILL');
        await closed;
      }
    }
  }
}

/** A WAV file of a sine tone in `dir`, stereo at 48 kHz as a desktop app plays it. */
export async function toneFile(dir, hz, seconds, name = `tone-${hz}.wav`) {
  const file = join(dir, name);
  await run('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', file, 'synth', String(seconds), 'sine', String(hz), 'vol', '0.5'],
            { timeout: 30000 });
  return file;
}

/** Where in `samples` sound begins (the first sample of magnitude above `threshold`), or -1. */
export function onset(samples, threshold = 1000) {
  return samples.findIndex((s) => Math.abs(s) > threshold);
}
