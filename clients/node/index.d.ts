// Type declarations of the meeting-audio client (src/index.js, required; index.d.mts gives
// them to index.mjs, imported). Kept by hand beside the JavaScript: change both together.
/// <reference types="node" />

import { EventEmitter } from 'node:events';
import { Readable } from 'node:stream';

export type Application = 'tencent' | 'zoom' | 'teams';
export type PermissionState = 'granted' | 'denied' | 'unknown';
export type PlaybackRate = 1 | 1.08 | 1.1 | 1.15 | 1.2 | 1.25;
/** Why a capture rebuilt its tap; later tools may name more (handle any string as a gap). */
export type RebuiltCode = 'format_changed' | 'processes_changed' | 'capture_stalled';

/** What the parent app should do about an error code. */
export type Advice = 'fix_caller' | 'retry' | 'wait_then_retry' | 'probe_again' | 'ask_user' | 'report' | 'none';

/** The codes the tool writes in its error line (a "CoreAudio error N" carries any status). */
export type ToolErrorCode =
  | 'invalid_arguments' | 'unsupported_application' | 'invalid_argument' | 'invalid_parent' | 'invalid_process'
  | 'process_changed' | 'parent_changed' | 'cancelled' | 'macos_unsupported'
  | 'pipe_closed' | 'pipe_backlog' | 'pipe_failed'
  | `CoreAudio error ${number}`
  | 'missing_device_string' | 'invalid_device_string' | 'invalid_device_inventory' | 'invalid_process_inventory'
  | 'invalid_uid'
  | 'unbound_queue' | 'queue_bound_to_wrong_device' | 'blackhole_required'
  | 'input_failed' | 'truncated_frame' | 'invalid_pcm_frame' | 'output_backlog_or_sequence' | 'invalid_playback_rate'
  | 'output_removed' | 'output_changed' | 'output_clock_unavailable' | 'output_clock_changed' | 'output_stalled'
  | 'no_meeting_audio' | 'meeting_audio_changed' | 'unsupported_tap_format' | 'converter_unavailable'
  | 'conversion_failed' | 'capture_backlog' | 'permission_required' | 'no_sound_server' | 'sound_server_lost';

/** The codes of failures the client sees itself. */
export type ClientErrorCode =
  | 'spawn_failed' | 'killed' | 'exited_without_error_line' | 'unexpected_exit' | 'invalid_output'
  | 'invalid_pcm' | 'write_after_end';

/** Any other string is the message of an unexpected failure in the tool. */
export type ErrorCode = ToolErrorCode | ClientErrorCode | (string & {});

export type Command = 'probe' | 'permission' | 'capture' | 'play' | 'watch';

export interface CodeDescription {
  code: ErrorCode;
  /** A short English description. */
  meaning: string;
  advice: Advice;
  /** Whether the same command line, run again after the advised step, can succeed. */
  retryable: boolean;
}

export class MeetingAudioError extends Error {
  name: 'MeetingAudioError';
  code: ErrorCode;
  /** The command that failed, or null. */
  command: Command | null;
  /** The tool's exit status, or null when it did not exit by itself (a signal, or it never started). */
  status: number | null;
  /** The signal that ended the tool, if one did. */
  signal: NodeJS.Signals | null;
  retryable: boolean;
  advice: Advice;
  /** 'tool' when the code came from the tool's error line, 'client' when the client saw the failure. */
  origin: 'tool' | 'client';
  cause?: unknown;
}

export function describeCode(code: ErrorCode): CodeDescription;
export const ERROR_CODES: Readonly<Record<ToolErrorCode | ClientErrorCode, Readonly<CodeDescription>>>;

export interface ToolOptions {
  /**
   * The tool's path: inside an app, the tool the app ships (see the README). The default,
   * "meeting-audio" looked up on PATH, suits development only; a tool that cannot be
   * started fails with `spawn_failed` (advice `fix_caller`).
   */
  tool?: string;
  /** The child's whole environment, as child_process takes it; default process.env. */
  env?: NodeJS.ProcessEnv;
  /**
   * How long a stop (stop(), an aborted report) waits after SIGTERM before it kills the
   * tool with SIGKILL, which is then reported as `killed`; default 1000 ms.
   */
  stopTimeoutMs?: number;
}

export interface ReportOptions extends ToolOptions {
  /** Stops the tool; the promise then rejects with `cancelled` (unless the report was already complete). */
  signal?: AbortSignal;
}

export interface PermissionOptions extends ReportOptions {
  /** Ask for the permission while it is undecided (the system's prompt; waits up to 120 s for the user). */
  request?: boolean;
}

export interface Output {
  /** The device's UID: what play() takes. */
  id: string;
  name: string;
}

export interface MeetingProcess {
  pid: number;
  parentPid: number;
  /** Start time in microseconds since the Unix epoch, as a string of digits. */
  created: string;
  path: string;
  application: Application;
}

export interface ProbeReport {
  protocol: number;
  platform: string;
  build: number;
  /** major.minor.patch */
  osVersion: string;
  outputs: Output[];
  defaults: { input0: string | null; output0: string | null };
  applications: { id: Application; installed: boolean }[];
  processes: MeetingProcess[];
}

/** A meeting process: an element of a probe report's `processes`, or the same three fields. */
export interface Target {
  pid: number | string;
  created: string | number | bigint;
  /** Passed as --app; the tool's default (tencent) when absent. */
  application?: Application;
}

export type ToolEvent =
  | { type: 'ready' }
  | { type: 'rebuilt'; code: RebuiltCode }
  | { type: 'error'; code: ErrorCode }
  | { type: 'unparsed'; line: string }
  | { type: string; [key: string]: unknown };

export interface SessionEvents {
  ready: [];
  rebuilt: [code: RebuiltCode];
  event: [event: ToolEvent];
}

/** A running `watch` (and the base of a running `capture`). */
export class Session extends EventEmitter<SessionEvents> {
  /** What watch() does; capture() makes a Capture. */
  constructor(command: 'watch', target: Target, options?: ToolOptions);
  readonly command: 'watch' | 'capture';
  readonly target: Target;
  /** The tool's process ID (null if it could not be started). */
  readonly pid: number | null;
  /** Resolves on the ready line; rejects with the failure that came first (or `cancelled` after an early stop). */
  readonly ready: Promise<void>;
  /** Resolves when the tool ended because stop() asked it to; rejects with the MeetingAudioError that ended it otherwise. */
  readonly done: Promise<void>;
  readonly exited: boolean;
  /** Sends SIGTERM (SIGKILL after `stopTimeoutMs`); resolves once the tool has exited, whatever `done` reports. */
  stop(): Promise<void>;
}

export interface CaptureOptions extends ToolOptions {
  /** The stream's buffer in bytes (Node's default when absent). */
  highWaterMark?: number;
}

/** The stream of a capture: every chunk is a Buffer of whole 16-bit samples. */
export interface PcmReadable extends Readable {
  read(size?: number): Buffer | null;
  [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
}

/** A running `capture`. */
export class Capture extends Session {
  constructor(target: Target, options?: CaptureOptions);
  readonly command: 'capture';
  /**
   * 16 kHz mono s16le PCM. Ends after stop(); when the run fails, it is destroyed with
   * the MeetingAudioError once the audio before the failure has been read. Destroying it
   * (or leaving a for-await loop over it) stops the capture.
   */
  readonly stream: PcmReadable;
}

export interface PlayOptions extends ToolOptions {
  /** The largest frame's payload in bytes: even, 2 to 192000; default 48000 (one second). */
  frameBytes?: number;
}

export interface PlayerEvents {
  ready: [];
  event: [event: ToolEvent];
  /** A frame has played: its sequence number and the samples played in all. */
  acknowledged: [acknowledgement: { sequence: number; samples: number }];
}

/** A running `play`. */
export class Player extends EventEmitter<PlayerEvents> {
  constructor(uid: string, options?: PlayOptions);
  readonly uid: string;
  readonly pid: number | null;
  readonly ready: Promise<void>;
  /** Resolves when the tool exited after end() (everything played) or stop(); rejects with the failure otherwise. */
  readonly done: Promise<void>;
  /** The rate set last. */
  readonly rate: PlaybackRate;
  /** Samples written and not yet acknowledged as played. */
  readonly unplayedSamples: number;
  /**
   * Queues 24 kHz mono s16le audio of any length; resolves once all of it has played.
   * Rejects with the run's failure, `invalid_pcm`, or `write_after_end`.
   */
  write(pcm: Buffer | Uint8Array | Int16Array): Promise<void>;
  /**
   * Changes the playback rate after the audio written so far (the tool applies it at once,
   * to audio it already holds too). Any other rate rejects with `invalid_playback_rate`
   * and nothing is sent.
   */
  setRate(rate: PlaybackRate): Promise<void>;
  /** No more audio: resolves when everything has played and the tool has exited 0. */
  end(): Promise<void>;
  /** Stops playback at once (SIGKILL after `stopTimeoutMs`); unplayed writes reject with `cancelled`. Resolves once the tool has exited. */
  stop(): Promise<void>;
}

export interface SupervisorOptions extends CaptureOptions {
  /** Restarts allowed within `windowMs` (default 5 in 60000 ms); one more gives up. */
  maxRestarts?: number;
  windowMs?: number;
  /** Wait before a restart after a transient failure (default 500 ms). */
  retryDelayMs?: number;
  /** Wait after `no_meeting_audio` before probing again (default 5000 ms). */
  noAudioDelayMs?: number;
  /** Wait after `meeting_audio_changed` before probing again (default 2000 ms). */
  changedDelayMs?: number;
  /** Probes that may find no meeting process before the supervisor gives up (default 3, 1000 ms apart). */
  reprobeAttempts?: number;
  reprobeDelayMs?: number;
  /** Picks the process to capture from a new probe report; default: the same process, else the first of the same application. */
  select?: (report: ProbeReport, previous: Target) => Target | undefined;
}

export type Decision = 'restart' | 'wait' | 'probe_again' | 'give_up' | 'stop';

export interface DecisionEntry {
  at: Date;
  /** The code that led to the decision; null for stop(). */
  code: ErrorCode | null;
  decision: Decision;
  detail: string;
  /** The target at the time of the decision. */
  target: Target;
}

export interface SupervisorEvents {
  /** A run is ready, on this target. */
  ready: [target: Target];
  rebuilt: [code: RebuiltCode];
  event: [event: ToolEvent];
  decision: [entry: DecisionEntry];
}

export class CaptureSupervisor extends EventEmitter<SupervisorEvents> {
  constructor(target: Target, options?: SupervisorOptions);
  /** The meeting process captured now (it changes when the meeting moves to another process). */
  readonly target: Target;
  /** The run in progress, if any. */
  readonly current: Capture | null;
  /** One continuous stream across restarts (with a gap at each); ends after stop(), errors with the final failure. */
  readonly stream: PcmReadable;
  /** Every decision taken, in order. */
  readonly log: DecisionEntry[];
  /** Resolves when the first run is ready. */
  readonly ready: Promise<void>;
  /** Resolves after stop(); rejects with the failure the supervisor did not retry, or the last one when it gave up. */
  readonly done: Promise<void>;
  stop(): Promise<void>;
}

export function probe(options?: ReportOptions): Promise<ProbeReport>;
export function permission(options?: PermissionOptions): Promise<PermissionState>;
export function capture(target: Target, options?: CaptureOptions): Capture;
export function watch(target: Target, options?: ToolOptions): Session;
export function play(uid: string, options?: PlayOptions): Player;
export function superviseCapture(target: Target, options?: SupervisorOptions): CaptureSupervisor;

export const PLAYBACK_RATES: readonly PlaybackRate[];
/** The largest frame payload the tool takes, in bytes (4 s at 24 kHz). */
export const MAX_FRAME_BYTES: 192000;
/** The most audio the tool holds unacknowledged, in bytes (8 s at 24 kHz). */
export const MAX_QUEUED_BYTES: 384000;
export const CAPTURE_SAMPLE_RATE: 16000;
export const PLAY_SAMPLE_RATE: 24000;
export const APPLICATIONS: readonly Application[];
export const DEFAULT_TOOL: 'meeting-audio';

declare const meetingAudio: {
  probe: typeof probe;
  permission: typeof permission;
  capture: typeof capture;
  watch: typeof watch;
  play: typeof play;
  superviseCapture: typeof superviseCapture;
  MeetingAudioError: typeof MeetingAudioError;
  describeCode: typeof describeCode;
  ERROR_CODES: typeof ERROR_CODES;
  PLAYBACK_RATES: typeof PLAYBACK_RATES;
  MAX_FRAME_BYTES: typeof MAX_FRAME_BYTES;
  MAX_QUEUED_BYTES: typeof MAX_QUEUED_BYTES;
  CAPTURE_SAMPLE_RATE: typeof CAPTURE_SAMPLE_RATE;
  PLAY_SAMPLE_RATE: typeof PLAY_SAMPLE_RATE;
  APPLICATIONS: typeof APPLICATIONS;
  DEFAULT_TOOL: typeof DEFAULT_TOOL;
};
export default meetingAudio;
