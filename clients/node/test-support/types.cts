// Compiled by `npm run typecheck` only: the package loaded with require(), as an app's
// CommonJS code (Electron's main process) loads it, through the same declarations. Not run.
import meetingAudio = require('@tavrel/meeting-audio');

const { capture, MeetingAudioError, play, probe } = meetingAudio;

// True only for `any`: a value typed any would pass any other check unnoticed.
type IsAny<T> = 0 extends 1 & T ? true : false;

export async function usage(): Promise<void> {
  const options = { tool: '/Applications/Tavrel.app/Contents/Resources/meeting-audio' };
  const report = await probe(options);
  const cap = capture(report.processes[0], options);
  for await (const pcm of cap.stream) {
    const typed: IsAny<typeof pcm> = false;
    const bytes: Buffer = pcm;
    void typed, bytes;
  }
  const player = meetingAudio.default.play(report.outputs[0].id, options);
  await player.write(Buffer.alloc(480)).catch((error: unknown) => {
    if (error instanceof MeetingAudioError) void error.code;
  });
  void play;
}
