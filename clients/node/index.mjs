// The package as an ES module: the CommonJS implementation's own objects under the same
// names, so that a class is one class (instanceof holds) however the app loads the package.
import client from './src/index.js';

export const {
  APPLICATIONS, capture, Capture, CAPTURE_SAMPLE_RATE, CaptureSupervisor, describeCode, DEFAULT_TOOL, ERROR_CODES,
  MAX_FRAME_BYTES, MAX_QUEUED_BYTES, MeetingAudioError, permission, play, PLAY_SAMPLE_RATE, Player, PLAYBACK_RATES,
  probe, Session, superviseCapture, watch,
} = client;

export default client.default;
