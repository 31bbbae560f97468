// The parent app's side of meeting-audio: every command as a function, each spawning the
// tool directly with this process as its parent.
import { describeCode, ERROR_CODES, MeetingAudioError } from './errors.js';
import { MAX_FRAME_BYTES, MAX_QUEUED_BYTES, PLAYBACK_RATES, Player, SAMPLE_RATE } from './player.js';
import { permission, probe } from './reports.js';
import { APPLICATIONS, DEFAULT_TOOL } from './run.js';
import { Capture, Session } from './session.js';
import { CaptureSupervisor } from './supervisor.js';

/** Streams the meeting's sound (16 kHz mono s16le) from a probe report's process. */
export function capture(target, options = {}) {
  return new Capture(target, options);
}

/** Supervises this process and the meeting process; ends only by stop() or a failure. */
export function watch(target, options = {}) {
  return new Session('watch', target, options);
}

/** Plays 24 kHz mono s16le audio into the BlackHole output with this UID. */
export function play(uid, options = {}) {
  return new Player(uid, options);
}

/** A capture that restarts itself as the protocol advises for each failure. */
export function superviseCapture(target, options = {}) {
  return new CaptureSupervisor(target, options);
}

export const CAPTURE_SAMPLE_RATE = 16000;
export const PLAY_SAMPLE_RATE = SAMPLE_RATE;

export {
  APPLICATIONS, Capture, CaptureSupervisor, describeCode, DEFAULT_TOOL, ERROR_CODES, MAX_FRAME_BYTES, MAX_QUEUED_BYTES,
  MeetingAudioError, permission, Player, PLAYBACK_RATES, probe, Session,
};

export default {
  probe, permission, capture, watch, play, superviseCapture, MeetingAudioError, describeCode, ERROR_CODES,
  PLAYBACK_RATES, MAX_FRAME_BYTES, MAX_QUEUED_BYTES, CAPTURE_SAMPLE_RATE, PLAY_SAMPLE_RATE, APPLICATIONS, DEFAULT_TOOL,
};
