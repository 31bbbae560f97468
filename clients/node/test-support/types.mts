// Compiled by `npm run typecheck` only: the declarations used the way the parent app uses
// the package as an ES module (index.d.mts over index.d.ts). Not run.
import meetingAudio, { capture, MeetingAudioError, permission, play, probe, superviseCapture, watch } from '@tavrel/meeting-audio';
import type { PermissionState, ProbeReport, Target } from '@tavrel/meeting-audio';

// True only for `any`: a value typed any would pass any other check unnoticed.
type IsAny<T> = 0 extends 1 & T ? true : false;

export async function usage(): Promise<void> {
  const options = { tool: '/opt/tavrel/meeting-audio', env: { ...process.env, MACSIM_ROOT: '/tmp/mac' } };
  const report: ProbeReport = await probe(options);
  const state: PermissionState = await permission({ ...options, request: true, signal: AbortSignal.timeout(1000) });
  if (state !== 'granted') return;

  const cap = capture(report.processes[0], options);
  cap.on('rebuilt', (code) => { const known: 'format_changed' | 'processes_changed' = code; void known; });
  await cap.ready;
  for await (const pcm of cap.stream) {
    const typed: IsAny<typeof pcm> = false;  // a Buffer, not any
    void typed, pcm.readInt16LE(0);
  }
  await cap.stop();

  const player = play(report.outputs[0].id, { ...options, frameBytes: 24000 });
  player.on('acknowledged', ({ sequence, samples }) => void (sequence + samples));
  await player.setRate(1.2);
  // @ts-expect-error: not an allowed rate
  await player.setRate(1.3);
  await player.write(new Int16Array(24000));
  await player.write(Buffer.alloc(480));
  await player.end();

  const session = watch({ pid: 4242, created: 1797430512345678n, application: 'zoom' } satisfies Target);
  await session.stop();

  const supervised = meetingAudio.superviseCapture(report.processes[0], { ...options, maxRestarts: 3, select: (r) => r.processes[0] });
  supervised.on('decision', (entry) => void `${entry.at.toISOString()} ${entry.code ?? ''} ${entry.decision}`);
  await supervised.done.catch((error: unknown) => {
    if (error instanceof MeetingAudioError && error.retryable) void error.advice;
  });
  void superviseCapture;
}
