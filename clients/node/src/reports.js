// `probe` and `permission`: one JSON line on stdout, exit 0.
'use strict';

const { MeetingAudioError } = require('./errors.js');
const { ToolRun } = require('./run.js');

const PERMISSION_WORDS = new Set(['granted', 'denied', 'unknown']);

// Runs a one-report command and resolves to its parsed stdout. An AbortSignal stops the
// tool and rejects with `cancelled`.
async function report(command, args, { tool, env, signal, stopTimeoutMs } = {}) {
  if (signal?.aborted) throw aborted(command, signal);
  const run = new ToolRun(command, args, { tool, env, stopTimeoutMs, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  run.child.stdout.setEncoding('utf8');
  run.child.stdout.on('data', (chunk) => { text += chunk; });
  // A request waiting for the user's answer ends its wait on SIGTERM and reports what
  // it knows ("unknown"); the stop timeout only bounds a tool that does not.
  const onAbort = () => run.terminate();
  signal?.addEventListener('abort', onAbort, { once: true });
  let result;
  try {
    result = await run.ended;
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
  // A report the tool finished (even after an abort arrived) is still the answer.
  if (run.stopRequested && result.status !== 0) throw aborted(command, signal);
  const failure = ToolRun.failure(command, result, { stopRequested: false, tool: run.tool, toolGiven: run.toolGiven });
  if (failure) throw failure;
  try {
    const value = JSON.parse(text);
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch {
    // reported below
  }
  throw new MeetingAudioError('invalid_output', { command, status: 0, detail: `not one JSON object: ${JSON.stringify(text.slice(0, 200))}` });
}

function aborted(command, signal) {
  return new MeetingAudioError('cancelled', { command, origin: 'client', detail: 'aborted by the caller', cause: signal.reason });
}

/** The system as the tool sees it: OS version, BlackHole outputs, defaults, meeting apps and their processes. */
async function probe(options = {}) {
  const value = await report('probe', [], options);
  for (const key of ['outputs', 'applications', 'processes'])
    if (!Array.isArray(value[key]))
      throw new MeetingAudioError('invalid_output', { command: 'probe', status: 0, detail: `the report has no ${key} array` });
  return value;
}

/** The audio-capture permission: "granted", "denied" or "unknown". `request: true` asks while it is undecided. */
async function permission(options = {}) {
  const value = await report('permission', options.request ? ['--request'] : [], options);
  if (!PERMISSION_WORDS.has(value.systemAudio))
    throw new MeetingAudioError('invalid_output', { command: 'permission', status: 0, detail: `systemAudio is ${JSON.stringify(value.systemAudio)}` });
  // A request stopped by the caller before the user answered ends "unknown": that is the
  // abort's doing, not an answer. A decision that came first is still the answer.
  if (options.signal?.aborted && value.systemAudio === 'unknown') throw aborted('permission', options.signal);
  return value.systemAudio;
}

module.exports = { probe, permission };
