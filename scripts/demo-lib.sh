# Shared by the demo scripts (sourced, not run): step headings, failure, JSON fields with
# Node.js, and marked spectrograms.

step() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo failed: %s\n' "$*" >&2; exit 1; }
json() { node -e "const v=JSON.parse(require('fs').readFileSync(0,'utf8')); console.log($1)"; }

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

# A spectrogram of WAV in PNG, titled, with a dashed line and a label at AT seconds (no
# line when AT is empty).
# sox lays its plot out at a fixed place: 1000 x 257 pixels from (58, 50), framed in grey;
# the frame is checked before anything is drawn on it.
spectrogram() {
  local wav=$1 png=$2 title=$3 at=$4 label=$5 comment=$6
  sox "$wav" -n spectrogram -x 1000 -y 257 -t "$title" -c "$comment" -o "$png"
  [ -n "$at" ] || return 0
  local frame
  frame=$(convert "$png" -format '%[pixel:p{57,178}] %[pixel:p{1058,178}] %[pixel:p{500,49}] %[pixel:p{500,307}]' info:)
  [ "$frame" = "srgb(127,127,127) srgb(127,127,127) srgb(127,127,127) srgb(127,127,127)" ] ||
    fail "the spectrogram $png is not laid out as sox 14.4 lays it out (frame: $frame), so it cannot be marked"
  local seconds x
  seconds=$(soxi -D "$wav")
  x=$(node -e "console.log(Math.round(58 + 1000 * $at / $seconds))")
  convert "$png" -fill none -stroke white -strokewidth 2 -draw "stroke-dasharray 6 4 line $x,50 $x,306" \
    -stroke none -fill white -font "$font" -pointsize 13 -annotate "+$((x + 6))+66" "$label" "$png"
}
