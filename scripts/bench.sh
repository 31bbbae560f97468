#!/usr/bin/env bash
# Runs the benchmarks of a built tree and prints one Markdown table: every figure of
# meeting-audio beside its peer, measured in the same run, and their ratio.
#
#   scripts/bench.sh                      the tree in build/ (what `make bench` builds)
#   BUILD_DIR=/path/to/tree scripts/bench.sh
#
# Needs sox and cat on PATH. Takes about a minute and a half; the end-to-end part runs
# the tool on a simulated Mac in real time (30 s of capture, 30 s of play).
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin="${BUILD_DIR:-$here/build}/bin"
benchmarks=(bench_capture_drain bench_input_callback bench_end_to_end)
for name in "${benchmarks[@]}"; do
  if [ ! -x "$bin/$name" ]; then
    echo "bench: $bin/$name is missing; build the tree first (make bench does)" >&2
    exit 1
  fi
done
command -v sox >/dev/null || { echo "bench: sox is needed (make deps-bench installs it)" >&2; exit 1; }

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "meeting-audio benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load average at start $(loadavg)"
echo
echo "| figure | meeting-audio | peer | peer's figure | ratio (meeting-audio / peer) |"
echo "|---|---|---|---|---|"
status=0
for name in "${benchmarks[@]}"; do
  "$bin/$name" || { echo "bench: $name failed" >&2; status=1; }
done
echo
echo "load average at end $(loadavg)"
exit $status
