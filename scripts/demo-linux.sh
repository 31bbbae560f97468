#!/usr/bin/env bash
# The same parent-side drive as the simulated-Mac demo, on a real sound server with the
# Linux tool (build-linux/bin/meeting-audio).
#
# A private PipeWire server (scripts/sound-server.sh) with the sinks meeting_output and
# virtual_mic, and virtual_mic_source, a microphone over virtual_mic's monitor. A
# stand-in Zoom (a copy of pw-cat at /opt/zoom/zoom, where the Linux catalogue looks for
# Zoom) plays speech after five seconds of silence, and a music player (paplay, not a
# meeting app) plays music on the same sink all along. Then, as the parent app would,
# through the Node.js client (docs/examples/drive.js): `probe`; `capture` of the meeting
# into a 16 kHz WAV, which must hold the speech and not the music; `play` of a reply at
# rate 1.0 and then 1.2 into virtual_mic, recorded from virtual_mic_source as a meeting
# app would hear it. Writes the WAVs and a spectrogram of each to $DEMO_OUT (default
# out/demo), leaves no process or file behind, and exits non-zero when any step did not
# do what it should.
#
# The stand-in is placed only where nothing is: a real Zoom at /opt/zoom/zoom is never
# touched, and this part is then skipped. A lock shared with the Linux backend's tests
# keeps the two from placing it at once.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=${MEETING_AUDIO_LINUX_BIN:-$here/build-linux/bin/meeting-audio}
out=${DEMO_OUT:-$here/out/demo}
zoom_path=/opt/zoom/zoom
mkdir -p "$out"

. "$here/scripts/demo-lib.sh"

# The loudness in dBFS of a stretch of raw 16 kHz mono s16le, from START for LENGTH seconds.
rms_db() {
  sox -t raw -r 16000 -e signed -b 16 -c 1 "$1" -n trim "$2" "$3" stats 2>&1 | awk '/RMS lev dB/ { print $4 }'
}
# True when dBFS value A is below B ("-inf" is below everything).
quieter() { node -e "process.exit(Number('$1'.replace('-inf','-Infinity')) < $2 ? 0 : 1)"; }

work=$(mktemp -d /tmp/meeting-audio-demo-linux.XXXXXX)
server="$work/server"
children=()
placed=""
made_dirs=()
cleanup() {
  local pid
  for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$placed" ]; then rm -f "$placed"; fi
  for dir in "${made_dirs[@]}"; do rmdir "$dir" 2>/dev/null || true; done
  "$here/scripts/sound-server.sh" stop "$server" || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '\n==== The Linux tool on a real sound server\n'
if [ ! -x "$tool" ]; then
  echo "skipped: $tool is not built (make linux builds it once the Linux backend implements the tool)"
  exit 0
fi

# The stand-in Zoom's place. Taken under the lock the tests use; a real install is left alone.
exec 9>/tmp/meeting-audio-installed-apps.lock
flock 9
if [ -e "$zoom_path" ]; then
  echo "skipped: $zoom_path exists (a real Zoom?); the demo places its stand-in only where nothing is"
  exit 0
fi
for dir in /opt/zoom /opt; do [ -d "$dir" ] || made_dirs+=("$dir"); done
mkdir -p "$(dirname "$zoom_path")"
placed=$zoom_path
cp "$(command -v pw-cat)" "$zoom_path"

step "A private PipeWire server in $server"
"$here/scripts/sound-server.sh" start "$server" pipewire >"$work/server.env"
set -a
. "$work/server.env"
set +a
cat "$work/server.env"
pactl list short sinks | awk '{ print "sink:   " $2 }'
pactl list short sources | awk '$2 == "virtual_mic_source" { print "source: " $2 " (the virtual microphone, over virtual_mic'"'"'s monitor)" }'

# Five seconds of silence, then speech: the stretch before the speech shows whether the
# music leaked into the capture.
espeak-ng -v en-us -s 150 -w "$work/speech.wav" \
  "Good morning everyone. Let's start with the quarterly numbers. Revenue grew by twelve percent, and the new office opens in March." 2>/dev/null
sox "$work/speech.wav" -r 48000 -c 2 "$work/meeting.wav" pad 5 1
espeak-ng -v en-us -s 160 -w "$work/reply.wav" \
  "Thanks. This is the translated reply, spoken into the meeting through the virtual microphone." 2>/dev/null
sox "$work/reply.wav" -r 24000 -c 1 -b 16 -e signed -t raw "$work/reply.s16"
# Music: a plucked arpeggio, C major, for longer than the capture lasts.
notes=(C5 E5 G5 C6 G5 E5)
for i in $(seq 0 59); do
  sox -n -r 44100 -c 2 "$work/note$i.wav" synth 0.3 pluck "${notes[$((i % 6))]}" vol 0.6
done
sox "$work/note"{0..59}.wav "$work/music.wav"
rm -f "$work"/note*.wav

# The whole sink as a user's speakers play it: the meeting and the music together.
pw-record -P '{ stream.capture.sink=true }' --target meeting_output --rate 16000 --channels 1 --format s16 \
  "$work/speakers.wav" 2>/dev/null &
children+=($!)
paplay -d meeting_output "$work/music.wav" &
children+=($!)
music_pid=$!
"$zoom_path" --playback --target meeting_output "$work/meeting.wav" 2>/dev/null &
children+=($!)
zoom_pid=$!
echo "stand-in Zoom: pid $zoom_pid at $zoom_path (speech after 5 s of silence)"
echo "music player:  pid $music_pid, paplay (not a meeting app: must not be captured)"
sleep 0.3

step "probe"
"$tool" probe >"$work/probe.json" || fail "probe exited non-zero"
json 'JSON.stringify(v, null, 2)' <"$work/probe.json"
[ "$(json "v.platform" <"$work/probe.json")" = linux ] || fail "probe does not say platform linux"
[ "$(json "v.processes.some((p) => p.pid === $zoom_pid && p.application === 'zoom')" <"$work/probe.json")" = true ] ||
  fail "probe does not list the stand-in Zoom"
[ "$(json "v.processes.some((p) => p.pid === $music_pid)" <"$work/probe.json")" = false ] ||
  fail "probe lists the music player as a meeting"

step "capture (9 s) and play into the virtual microphone, through the Node.js client"
pw-record --target virtual_mic_source --rate 24000 --channels 1 --format s16 "$work/microphone.wav" 2>/dev/null &
mic_recorder=$!
children+=($mic_recorder)
node "$here/docs/examples/drive.js" --tool "$tool" --seconds 9 --capture-out "$work/capture.s16" \
  --speech "$work/reply.s16" --output virtual_mic >"$work/drive.out" || {
  cat "$work/drive.out"; fail "the parent-side driver reported a problem"; }
sleep 0.3
for pid in "${children[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
children=()
summary=$(tail -n 1 "$work/drive.out")
echo "$summary" | json 'JSON.stringify({ capture: v.capture, play: v.play }, null, 2)'

sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/capture.s16" "$out/linux-capture-16k.wav"
cp "$work/speakers.wav" "$out/linux-speakers-16k.wav"
# The microphone was recorded from before the capture; what the tool played starts later.
sox "$work/microphone.wav" "$out/linux-microphone-24k.wav" silence 1 0.01 0.05% pad 0.2 0

# The capture began during Zoom's silence: music there means another app leaked in.
# The speakers' recording shows the music was playing all the while.
lead_in=$(rms_db "$work/capture.s16" 0.1 0.6)
speech_level=$(rms_db "$work/capture.s16" 5 3)
speakers_level=$(sox "$work/speakers.wav" -n trim 0.2 1.0 stats 2>&1 | awk '/RMS lev dB/ { print $4 }')
mic_seconds=$(sox "$work/microphone.wav" -n silence 1 0.05 0.5% reverse silence 1 0.05 0.5% reverse stat 2>&1 |
  awk '/Length \(seconds\)/ { print $3 }')
echo "capture before Zoom's speech: $lead_in dBFS (the speakers meanwhile: $speakers_level dBFS of music)"
echo "capture during Zoom's speech: $speech_level dBFS"
echo "virtual microphone: $mic_seconds s from the first sound to the last"
quieter "$lead_in" -60 || fail "the capture holds sound before Zoom spoke ($lead_in dBFS): the music leaked in"
quieter "$speakers_level" -40 && fail "the music did not play on the sink ($speakers_level dBFS), so the capture proves nothing"
quieter "$speech_level" -40 && fail "the capture holds no speech ($speech_level dBFS)"
audio_seconds=$(echo "$summary" | json 'v.play.audioSeconds')
node -e "process.exit($mic_seconds >= $audio_seconds * 0.95 ? 0 : 1)" ||
  fail "the virtual microphone heard $mic_seconds s of the $audio_seconds s played"

spectrogram "$out/linux-speakers-16k.wav" "$out/linux-speakers-16k.png" \
  "What the sink played (the speakers): Zoom's speech and the music player's arpeggio (16 kHz mono)" \
  5 "Zoom speaks from here" "Dashed line: the stand-in Zoom's speech starts; the music plays throughout"
spectrogram "$out/linux-capture-16k.wav" "$out/linux-capture-16k.png" \
  "Captured by the Linux tool: the stand-in Zoom's speech only, no music (16 kHz mono)" \
  "" "" "Silence from the graph's clock before the speech; the music player on the same sink is not captured"
spectrogram "$out/linux-microphone-24k.wav" "$out/linux-microphone-24k.png" \
  "Heard from the virtual microphone: the reply played by the Linux tool, at 1.0 and then 1.2 (24 kHz mono)" \
  "" "" "The second pass is shorter, at the same pitch"

step "Summary (Linux)"
echo "$summary" | json '[
  `capture: ${v.capture.bytes} bytes = ${v.capture.audioSeconds.toFixed(2)} s of audio at 32000 bytes/s (16 kHz s16 mono),`,
  `         in ${v.capture.seconds.toFixed(2)} s from the ready line to the stop; the first audio came ${v.capture.firstAudioMs} ms after ready;`,
  `         events ${v.capture.events.join(", ")}`,
  `play:    ${v.play.writes} writes of ${v.play.writeSeconds} s settled in order, each once its audio was heard,`,
  `         as ${v.play.acknowledgements} acknowledged frames; ${v.play.audioSeconds} s of audio at its rates in ${v.play.wallSeconds} s`,
].join("\n")'
echo "files:"
for f in linux-speakers-16k linux-capture-16k linux-microphone-24k; do
  for ext in wav png; do printf '  %s (%s bytes)\n' "$out/$f.$ext" "$(stat -c %s "$out/$f.$ext")"; done
done
echo
echo "Linux demo passed."
