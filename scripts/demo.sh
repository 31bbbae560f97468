#!/usr/bin/env bash
# A simulated meeting, driven from the parent app's side: a world with a running
# stand-in Zoom, `watch` on it, and its stop by SIGTERM.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/build/bin"
tool="$bin/meeting-audio"
macsim="$bin/macsim"

export MACSIM_ROOT=$(mktemp -d /tmp/meeting-audio-demo.XXXXXX)
zoom_pid=""
cleanup() {
  [ -n "$zoom_pid" ] && "$macsim" app quit "$zoom_pid" >/dev/null 2>&1 || true
  rm -rf "$MACSIM_ROOT"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo failed: %s\n' "$*" >&2; exit 1; }

step "A simulated Mac at $MACSIM_ROOT"
"$macsim" init "$MACSIM_ROOT" --os 14.5
"$macsim" app install zoom
read -r zoom_pid zoom_start < <("$macsim" app launch zoom --tone 440)
echo "stand-in Zoom running: pid $zoom_pid, started at $zoom_start µs"

step "watch --parent $$ $zoom_pid $zoom_start --app zoom"
events=$(mktemp)
"$tool" watch --parent $$ "$zoom_pid" "$zoom_start" --app zoom 2>"$events" &
watch_pid=$!
for _ in $(seq 50); do grep -q ready "$events" && break; sleep 0.1; done
grep -qx '{"type":"ready"}' "$events" || fail "no ready line"
cat "$events"
sleep 1
echo "(watching for a second; now SIGTERM)"
kill -TERM "$watch_pid"
status=0
wait "$watch_pid" || status=$?
cat "$events" | tail -n +2
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
grep -qx '{"type":"error","code":"cancelled"}' "$events" || fail "no cancelled line"
echo "exit status $status"

step "watch ends by itself when the meeting process goes"
: >"$events"
"$tool" watch --parent $$ "$zoom_pid" "$zoom_start" --app zoom 2>"$events" &
watch_pid=$!
for _ in $(seq 50); do grep -q ready "$events" && break; sleep 0.1; done
"$macsim" app quit "$zoom_pid"
zoom_pid=""
status=0
wait "$watch_pid" || status=$?
cat "$events"
grep -qx '{"type":"error","code":"process_changed"}' "$events" || fail "no process_changed line"
rm -f "$events"

step "Demo passed"
