// The parent app's side of meeting-audio: every command as a function, each spawning the
// tool directly with this process as its parent. This is the package's one
// implementation, in CommonJS so that require() works everywhere (Electron's main
// process, every Node.js 20); index.mjs is its ES module face over the same objects.
'use strict';

const { describeCode, ERROR_CODES, MeetingAudioError } = require('./errors.js');
const { MAX_FRAME_BYTES, MAX_QUEUED_BYTES, PLAYBACK_RATES, Player, SAMPLE_RATE } = require('./player.js');
const { permission, probe } = require('./reports.js');
const { APPLICATIONS, DEFAULT_TOOL } = require('./run.js');
const { Capture, Session } = require('./session.js');
const { CaptureSupervisor } = require('./supervisor.js');

/** Streams the meeting's sound (16 kHz mono s16le) from a probe report's process. */
function capture(target, options = {}) {
  return new Capture(target, options);
}

/** Supervises this process and the meeting process; ends only by stop() or a failure. */
function watch(target, options = {}) {
  return new Session('watch', target, options);
}

/** Plays 24 kHz mono s16le audio into the BlackHole output with this UID. */
function play(uid, options = {}) {
  return new Player(uid, options);
}

/** A capture that restarts itself as the protocol advises for each failure. */
function superviseCapture(target, options = {}) {
  return new CaptureSupervisor(target, options);
}

const CAPTURE_SAMPLE_RATE = 16000;
const PLAY_SAMPLE_RATE = SAMPLE_RATE;

// What `import meetingAudio from '@tavrel/meeting-audio'` gives, and `.default` here.
const defaultExport = {
  probe, permission, capture, watch, play, superviseCapture, MeetingAudioError, describeCode, ERROR_CODES,
  PLAYBACK_RATES, MAX_FRAME_BYTES, MAX_QUEUED_BYTES, CAPTURE_SAMPLE_RATE, PLAY_SAMPLE_RATE, APPLICATIONS, DEFAULT_TOOL,
};

module.exports = {
  APPLICATIONS, capture, Capture, CAPTURE_SAMPLE_RATE, CaptureSupervisor, describeCode, DEFAULT_TOOL, ERROR_CODES,
  MAX_FRAME_BYTES, MAX_QUEUED_BYTES, MeetingAudioError, permission, play, PLAY_SAMPLE_RATE, Player, PLAYBACK_RATES,
  probe, Session, superviseCapture, watch,
  default: defaultExport,
};
