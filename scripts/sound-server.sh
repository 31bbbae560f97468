#!/usr/bin/env bash
# A private sound server in a directory of its own, for the Linux backend's tests and
# the demo: no systemd, no D-Bus session bus, nothing of the user's own server touched.
#
#   scripts/sound-server.sh start DIR [pipewire|pulseaudio] [RATE]
#   scripts/sound-server.sh stop DIR
#
# `start` makes DIR (which must not exist yet, or be empty), starts the server there,
# waits until a client can see both sinks, and prints the environment a client needs,
# as shell assignments:
#   XDG_RUNTIME_DIR=DIR/run  PULSE_SERVER=unix:DIR/run/pulse/native  PIPEWIRE_REMOTE=pipewire-0
# `stop` ends every daemon it started (by the PIDs it recorded) and removes DIR.
#
# The server has two null sinks, as a user's desktop with a virtual microphone has:
#   meeting_output   where the meeting apps play (the speakers, in effect)
#   virtual_mic      where the tool plays, mono like a microphone; virtual_mic_source, a
#                    remap source over its monitor, is the microphone a meeting app chooses
# RATE (default 48000) is the graph's clock rate under PipeWire and the sinks' rate
# under PulseAudio.
#
# PipeWire runs as three daemons (pipewire, wireplumber, pipewire-pulse), each in its
# own session (setsid), as root, with XDG_CONFIG_HOME and XDG_STATE_HOME inside DIR so
# that no user configuration or saved state leaks in. WirePlumber's ALSA, BlueZ,
# V4L2 and libcamera monitors and its Flatpak portal are off: they want D-Bus or
# hardware, and a test server has neither.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR [pipewire|pulseaudio] [RATE] | stop DIR" >&2
  exit 2
}

wait_for() {  # wait_for SECONDS COMMAND...: polls every 20 ms
  local tries=$(($1 * 50))
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.02
  done
  return 1
}

daemon() {  # daemon NAME COMMAND...: starts it in its own session, records its PID
  local name=$1
  shift
  setsid "$@" </dev/null >"$dir/log/$name.log" 2>&1 &
  echo $! >"$dir/pids/$name"
}

sinks_ready() {
  local sinks
  sinks=$(pactl list short sinks) || return 1
  grep -q meeting_output <<<"$sinks" && grep -q virtual_mic <<<"$sinks"
}

start_pipewire() {
  local conf=$dir/config
  mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/wireplumber/main.lua.d" "$conf/wireplumber/bluetooth.lua.d"
  cat >"$conf/pipewire/pipewire.conf.d/50-test-server.conf" <<EOF
context.properties = {
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]
}
context.objects = [
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = meeting_output
               node.description = "Meeting output" media.class = Audio/Sink
               audio.position = [ FL FR ] monitor.channel-volumes = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = virtual_mic
               node.description = "Virtual microphone" media.class = Audio/Sink
               audio.position = [ MONO ] monitor.channel-volumes = true } }
]
EOF
  cat >"$conf/wireplumber/main.lua.d/60-test-server.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
EOF
  echo 'bluez_monitor.enabled = false' >"$conf/wireplumber/bluetooth.lua.d/60-test-server.lua"
  export XDG_CONFIG_HOME=$conf XDG_STATE_HOME=$dir/state
  mkdir -p "$XDG_STATE_HOME"
  daemon pipewire pipewire
  wait_for 5 test -S "$XDG_RUNTIME_DIR/pipewire-0" || return 1
  daemon wireplumber wireplumber
  daemon pipewire-pulse pipewire-pulse
  wait_for 5 test -S "$XDG_RUNTIME_DIR/pulse/native" || return 1
  wait_for 10 sinks_ready
}

start_pulseaudio() {
  mkdir -p "$dir/config"
  cat >"$dir/config/default.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=meeting_output rate=$rate channels=2 sink_properties=device.description=Meeting_output
load-module module-null-sink sink_name=virtual_mic rate=$rate channels=1 sink_properties=device.description=Virtual_microphone
load-module module-always-sink
set-default-sink meeting_output
EOF
  mkdir -p "$XDG_RUNTIME_DIR/pulse"
  export HOME=$dir/home XDG_CONFIG_HOME=$dir/config
  mkdir -p "$HOME"
  # -n: only our script; --system=no with root needs nothing else; no exit on idle.
  daemon pulseaudio pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=no \
    --log-target=stderr --use-pid-file=no -F "$dir/config/default.pa"
  wait_for 10 sinks_ready
}

stop() {
  local pid_file pid
  for pid_file in "$dir"/pids/*; do
    [ -f "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid_file in "$dir"/pids/*; do
    [ -f "$pid_file" ] || continue
    pid=$(cat "$pid_file")
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.02
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$dir"
}

[ $# -ge 2 ] || usage
verb=$1
dir=$2
case $verb in
  start)
    kind=${3:-pipewire}
    rate=${4:-48000}
    case $kind in pipewire | pulseaudio) ;; *) usage ;; esac
    [[ $rate =~ ^[0-9]+$ ]] || usage
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ -z "$(ls -A "$dir")" ] || { echo "$0: $dir is not empty" >&2; exit 2; }
    mkdir -p "$dir/run" "$dir/log" "$dir/pids"
    chmod 700 "$dir/run"
    export XDG_RUNTIME_DIR=$dir/run PULSE_SERVER=unix:$dir/run/pulse/native PIPEWIRE_REMOTE=pipewire-0
    unset DBUS_SESSION_BUS_ADDRESS
    if ! "start_$kind"; then
      echo "$0: the $kind server in $dir did not come up; its logs:" >&2
      tail -n 20 "$dir"/log/*.log >&2 || true
      stop
      exit 1
    fi
    # The virtual microphone: a source over the monitor of virtual_mic, as a user makes
    # one; both servers take the same module.
    pactl load-module module-remap-source master=virtual_mic.monitor source_name=virtual_mic_source \
      source_properties=device.description=Virtual_microphone_source >/dev/null
    wait_for 5 sh -c 'pactl list short sources | grep -q virtual_mic_source'
    echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    echo "PULSE_SERVER=$PULSE_SERVER"
    echo "PIPEWIRE_REMOTE=$PIPEWIRE_REMOTE"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop
    ;;
  *) usage ;;
esac
