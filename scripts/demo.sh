#!/usr/bin/env bash
# A simulated meeting, driven from the parent app's side.
#
# A world with a BlackHole device and a running stand-in Zoom that plays speech, with a
# helper process inside its bundle playing a quiet tone. Then, as the parent app would:
# `probe`; `capture` of the meeting into a 16 kHz WAV while the helper quits midway
# (a rebuilt line shows); `play` of speech at rate 1.0 and then 1.2, each write settling
# once it has been heard, and what the BlackHole device received exported as a WAV;
# `watch` and its stop by SIGTERM. Capture and play go through the Node.js client in
# clients/node (docs/examples/drive.js). Writes the WAVs and a spectrogram of each to
# $DEMO_OUT (default out/demo): titled, with the moment of the rebuild and of the rate
# change marked. Leaves no process running, and exits non-zero when any step did not do
# what it should.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/build/bin"
tool="$bin/meeting-audio"
macsim="$bin/macsim"
out=${DEMO_OUT:-$here/out/demo}
mkdir -p "$out"

export MACSIM_ROOT
MACSIM_ROOT=$(mktemp -d /tmp/meeting-audio-demo.XXXXXX)
zoom_pid=""
cleanup() {
  if [ -n "$zoom_pid" ]; then "$macsim" app quit "$zoom_pid" >/dev/null 2>&1 || true; fi
  rm -rf "$MACSIM_ROOT"
}
trap cleanup EXIT

. "$here/scripts/demo-lib.sh"

step "A simulated Mac (macOS 14.5) at $MACSIM_ROOT"
"$macsim" init "$MACSIM_ROOT" --os 14.5
"$macsim" device add "MacBook Pro Microphone" BuiltInMicrophoneDevice --inputs 1 --outputs 0 >/dev/null
speakers=$("$macsim" device add "MacBook Pro Speakers" BuiltInSpeakerDevice --inputs 0 --outputs 2)
blackhole=$("$macsim" device add "BlackHole 2ch" BlackHole2ch_UID --inputs 2 --outputs 2)
"$macsim" tcc status granted   # the user has let the parent app capture other apps' audio
"$macsim" default input BuiltInMicrophoneDevice
"$macsim" default output BuiltInSpeakerDevice
echo "devices: speakers $speakers, BlackHole 2ch $blackhole"

work=$(mktemp -d /tmp/meeting-audio-demo-work.XXXXXX)
trap 'cleanup; rm -rf "$work"' EXIT
espeak-ng -v en-us -s 150 -w "$work/meeting.wav" \
  "Good morning everyone. Let's start with the quarterly numbers. Revenue grew by twelve percent, and the new office opens in March." 2>/dev/null
espeak-ng -v en-us -s 160 -w "$work/reply.wav" \
  "Thanks. This is the translated reply, spoken into the meeting through the virtual device." 2>/dev/null
sox "$work/reply.wav" -r 24000 -c 1 -b 16 -e signed -t raw "$work/reply.s16"

"$macsim" app install zoom
read -r zoom_pid zoom_start < <("$macsim" app launch zoom --audio "$work/meeting.wav" --level 0.8)
read -r helper_pid _ < <("$macsim" app helper "$zoom_pid" --tone 220 --level 0.05)
echo "stand-in Zoom: pid $zoom_pid (plays speech); its helper: pid $helper_pid (a quiet 220 Hz tone)"

step "probe"
"$tool" probe >"$work/probe.json" || fail "probe exited non-zero"
json 'JSON.stringify(v, null, 2)' <"$work/probe.json"
[ "$(json 'v.outputs.length' <"$work/probe.json")" = 1 ] || fail "probe lists no BlackHole output"
[ "$(json 'v.processes[0].pid' <"$work/probe.json")" = "$zoom_pid" ] || fail "probe does not list the meeting"

step "capture (4 s; the helper quits after 2 s, so the tap is rebuilt)"
(sleep 2 && "$macsim" app quit "$helper_pid" >/dev/null) &
quitter=$!
node "$here/docs/examples/drive.js" --tool "$tool" --seconds 4 --capture-out "$work/capture.s16" \
  --speech "$work/reply.s16" --output BlackHole2ch_UID >"$work/drive.out" || {
  cat "$work/drive.out"; fail "the parent-side driver reported a problem"; }
wait "$quitter"
summary=$(tail -n 1 "$work/drive.out")
echo "$summary" | json 'JSON.stringify(v.capture, null, 2)'
echo "$summary" | json 'v.capture.events.includes("rebuilt:processes_changed")' | grep -qx true ||
  fail "no rebuilt line when the helper quit"
rebuild=$(echo "$summary" | json 'v.capture.rebuilds[0].atSeconds')
sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/capture.s16" "$out/capture-16k.wav"

step "play (speech at rate 1.0, then 1.2; each write settles once it has been heard)"
echo "$summary" | json 'JSON.stringify(v.play, null, 2)'
rate_change=$(echo "$summary" | json 'v.play.rates.find((r) => r.rate === 1.2).atSeconds')
"$macsim" played BlackHole2ch_UID "$out/blackhole-24k.wav"

step "watch, stopped by SIGTERM"
events="$work/watch.events"
"$tool" watch --parent $$ "$zoom_pid" "$zoom_start" --app zoom 2>"$events" &
watch_pid=$!
for _ in $(seq 50); do grep -q ready "$events" && break; sleep 0.1; done
sleep 0.5
kill -TERM "$watch_pid"
status=0
wait "$watch_pid" || status=$?
cat "$events"
[ "$status" -eq 1 ] && grep -qx '{"type":"error","code":"cancelled"}' "$events" || fail "watch did not stop cleanly"

"$macsim" app quit "$zoom_pid"
zoom_pid=""
[ -z "$("$macsim" live)" ] || fail "objects left alive: $("$macsim" live)"

spectrogram "$out/capture-16k.wav" "$out/capture-16k.png" \
  "Captured by the parent app: the stand-in Zoom's speech and its helper's quiet 220 Hz tone (16 kHz mono)" \
  "$rebuild" "helper quit: capture rebuilt" \
  "Dashed line: the helper process quit and capture rebuilt its tap in place (rebuilt, processes_changed)"
spectrogram "$out/blackhole-24k.wav" "$out/blackhole-24k.png" \
  "Received by the BlackHole 2ch device: the reply played twice (24 kHz mono)" \
  "$rate_change" "rate 1.2 from here" \
  "Dashed line: the play rate changed from 1.0 to 1.2; the second pass is shorter, at the same pitch"

step "Summary"
echo "$summary" | json '[
  `capture: ${v.capture.bytes} bytes = ${v.capture.audioSeconds.toFixed(2)} s of audio at 32000 bytes/s (16 kHz s16 mono),`,
  `         in ${v.capture.seconds.toFixed(2)} s from the ready line to the stop: the first audio came ${v.capture.firstAudioMs} ms after ready,`,
  `         and the rebuild at ${v.capture.rebuilds[0].atSeconds.toFixed(2)} s paused the audio for ${v.capture.rebuilds[0].gapMs} ms;`,
  `         events ${v.capture.events.join(", ")}`,
  `play:    ${v.play.writes} writes of ${v.play.writeSeconds} s settled in order, each once its audio was heard; the client sent`,
  `         them as ${v.play.acknowledgements} frames of up to 1 s (its default frame size), each acknowledged by the tool;`,
  `         ${v.play.audioSeconds} s of audio at its rates in ${v.play.wallSeconds} s`,
].join("\n")'
echo "files:"
for f in capture-16k.wav capture-16k.png blackhole-24k.wav blackhole-24k.png; do
  printf '  %s (%s bytes)\n' "$out/$f" "$(stat -c %s "$out/$f")"
done
echo
echo "Demo passed."
