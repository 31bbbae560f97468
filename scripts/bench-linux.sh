#!/usr/bin/env bash
# The Linux tool's benchmark on a private PipeWire server (bench/linux_bench.mjs), beside
# pw-record, parec and paplay in the same run; prints Markdown for docs/benchmarks.md.
#
#   scripts/bench-linux.sh [--seconds N]     the tool in build-linux/ (make bench-linux builds it)
#   MEETING_AUDIO_LINUX_BIN=/path/to/meeting-audio scripts/bench-linux.sh
#
# Places a stand-in meeting app at a free install path of the Linux catalogue (as root,
# removed afterwards). Takes about a minute with the default 30 s of capture.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=${MEETING_AUDIO_LINUX_BIN:-$here/build-linux/bin/meeting-audio}
[ -x "$tool" ] || { echo "bench-linux: $tool is missing; build it first (make bench-linux does)" >&2; exit 1; }
for program in node pw-record pw-cat pw-profiler pw-dump parec paplay pactl; do
  command -v "$program" >/dev/null || { echo "bench-linux: $program is needed (make deps-linux installs it)" >&2; exit 1; }
done

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "meeting-audio on Linux: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load average at start $(loadavg)"
echo
MEETING_AUDIO_LINUX_BIN=$tool node "$here/bench/linux_bench.mjs" "$@"
echo
echo "load average at end $(loadavg)"
