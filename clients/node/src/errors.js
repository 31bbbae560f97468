// Every failure this package reports is a MeetingAudioError. Its `code` is the tool's own
// code from its error line, or one of the client's codes below when the client saw the
// failure itself (the tool could not start, died without an error line, or broke the
// protocol). `retryable` says whether the same command line, run again after the advised
// step, can succeed; `advice` says what that step is.
'use strict';

/**
 * What the parent app should do about a code:
 * - fix_caller: a bug in the caller; retrying the same thing fails the same way.
 * - retry: run the command again (once or a few times).
 * - wait_then_retry: wait a little (the meeting is not playing sound yet, or is changing), then run it again.
 * - probe_again: run `probe` and start over with what it reports (another process or device).
 * - ask_user: something only the user can change (permission, macOS version).
 * - report: log it and give up; nothing the parent app does will help.
 * - none: nothing to do (a stop you asked for, or a parent that is gone).
 */
const TABLE = {
  invalid_arguments: ['fix_caller', 'the command line matches no form'],
  unsupported_application: ['fix_caller', '--app is not tencent, zoom or teams'],
  invalid_argument: ['fix_caller', 'a decimal value is empty or holds something other than digits'],
  invalid_parent: ['fix_caller', 'PARENT is not the tool\'s parent'],
  invalid_process: ['fix_caller', 'PID is out of range'],
  process_changed: ['probe_again', 'the meeting process has gone or was replaced, or does not match START or --app'],
  parent_changed: ['none', 'the parent\'s PID now belongs to another process'],
  cancelled: ['none', 'stopped by SIGINT or SIGTERM'],
  macos_unsupported: ['ask_user', 'meeting capture needs macOS 14.2 or later'],
  pipe_closed: ['none', 'the reader of standard output went away'],
  pipe_backlog: ['retry', 'standard output was not read for a second (read the stream continuously)'],
  pipe_failed: ['retry', 'writing to standard output failed'],
  missing_device_string: ['retry', 'a device\'s name or UID read back empty'],
  invalid_device_string: ['retry', 'a device\'s name or UID has no UTF-8 form'],
  invalid_device_inventory: ['retry', 'the system\'s device list is malformed'],
  invalid_process_inventory: ['retry', 'the system\'s list of audio processes is malformed'],
  invalid_uid: ['fix_caller', 'the UID is not valid UTF-8'],
  unbound_queue: ['retry', 'the audio queue could not be pointed at the device'],
  queue_bound_to_wrong_device: ['retry', 'the audio queue reports another device than the UID'],
  blackhole_required: ['probe_again', 'no "BlackHole 2ch" device with 2 inputs and 2 outputs carries the UID'],
  input_failed: ['retry', 'reading standard input failed'],
  truncated_frame: ['fix_caller', 'standard input ended in the middle of a frame'],
  invalid_pcm_frame: ['fix_caller', 'a frame header announced an odd length or more than 192000 bytes'],
  output_backlog_or_sequence: ['fix_caller', 'more than 384000 bytes queued, or a sequence number out of order'],
  invalid_playback_rate: ['fix_caller', 'the rate is not one of 1.0, 1.08, 1.1, 1.15, 1.2 and 1.25'],
  output_removed: ['probe_again', 'the playback device went away or changed its UID'],
  output_changed: ['retry', 'the audio queue was moved to another device'],
  // Raised by earlier tools only: the queue now places such buffers by its clock.
  output_clock_unavailable: ['retry', 'the audio queue gave no valid start time for a buffer'],
  output_clock_changed: ['retry', 'the audio queue\'s clock jumped'],
  output_stalled: ['retry', 'nothing played for more than 10 seconds while frames were pending'],
  no_meeting_audio: ['wait_then_retry', 'the meeting app has no audio process (not in a meeting yet, or left it)'],
  meeting_audio_changed: ['wait_then_retry', 'the meeting\'s audio changed too often (eleven rebuilds within 60 s)'],
  unsupported_tap_format: ['report', 'the system\'s tap format is not supported'],
  converter_unavailable: ['report', 'the sample-rate converter could not be made'],
  conversion_failed: ['retry', 'the converter failed on captured audio'],
  capture_backlog: ['retry', 'captured audio could not be buffered (read the stream faster)'],
  permission_required: ['ask_user', 'the audio-capture permission is not granted'],
  no_sound_server: ['wait_then_retry', 'Linux: no sound server answers (is PipeWire or PulseAudio running?)'],
  sound_server_lost: ['wait_then_retry', 'Linux: the sound server went away and did not come back within 5 s'],

  // Seen by the client itself.
  spawn_failed: ['fix_caller', 'the tool could not be started (options.tool must be the path of the tool your app ships)'],
  killed: ['retry', 'the tool was ended by a signal without an error line'],
  exited_without_error_line: ['report', 'the tool ended with a failure status but wrote no error line'],
  unexpected_exit: ['report', 'the tool ended when it should have kept running, without an error line'],
  invalid_output: ['report', 'the tool\'s output does not follow the protocol'],
  invalid_pcm: ['fix_caller', 'the audio is not whole 16-bit samples in a Buffer, Uint8Array or Int16Array'],
  write_after_end: ['fix_caller', 'the player was already ended or stopped'],
};

const CLIENT_CODES = new Set(['spawn_failed', 'killed', 'exited_without_error_line', 'unexpected_exit',
                              'invalid_output', 'invalid_pcm', 'write_after_end']);
const RETRYABLE_ADVICE = new Set(['retry', 'wait_then_retry']);

/**
 * What the protocol says about `code`: its meaning, the advice and whether it is
 * retryable. Codes it does not know (a newer tool, an unexpected failure's message) are
 * reported and not retried.
 */
function describeCode(code) {
  let entry = TABLE[code];
  if (!entry && /^CoreAudio error -?\d+$/.test(code)) entry = ['retry', 'a Core Audio call failed'];
  if (!entry) entry = ['report', 'an unexpected failure'];
  const [advice, meaning] = entry;
  return { code, meaning, advice, retryable: RETRYABLE_ADVICE.has(advice) };
}

/** The codes the protocol and this client know, each with its description. */
const ERROR_CODES = Object.freeze(Object.fromEntries(
  Object.keys(TABLE).map((code) => [code, Object.freeze(describeCode(code))])));

class MeetingAudioError extends Error {
  /**
   * @param {string} code the tool's error code, or one of the client's own
   * @param {object} details command, status, signal, detail (extra text for the message),
   *   cause, origin ('tool' when the code came from the tool's error line)
   */
  constructor(code, { command = null, status = null, signal = null, detail = '', cause, origin } = {}) {
    const { meaning, advice, retryable } = describeCode(code);
    const where = command ? `meeting-audio ${command}` : 'meeting-audio';
    const exit = status !== null ? ` (exit status ${status})` : signal ? ` (${signal})` : '';
    super(`${where}: ${code}: ${meaning}${detail ? `: ${detail}` : ''}${exit}`, cause ? { cause } : undefined);
    this.name = 'MeetingAudioError';
    this.code = code;
    this.command = command;
    this.status = status;
    this.signal = signal;
    this.retryable = retryable;
    this.advice = advice;
    this.origin = origin ?? (CLIENT_CODES.has(code) ? 'client' : 'tool');
  }
}

module.exports = { describeCode, ERROR_CODES, MeetingAudioError };
