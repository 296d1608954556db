#!/usr/bin/env bash
# The cost of a shown overlay and of listening when nobody speaks: the CPU that the program and its web and
# network processes use with the overlay shown and its prompt focused, while the caret blinks and once it has
# come to rest (the desktop's blink timeout, ten seconds, past the last input), then while it captures two
# silent sources (the system audio and a microphone of a private PulseAudio daemon), 10 s with the overlay
# shown and 10 s with it put away. Runs the release binary on a virtual display
# (Xvfb + openbox) with a session bus, a sound server and a home of its own; stops everything it started.
#   bash bench/app/listen_bench.sh <build folder>        (make bench runs it)
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
  build=$2
  work=$3
  # shellcheck source=program_log.sh
  source "$(dirname "$0")/program_log.sh"
  name_of() { basename "$(tr '\0' '\n' <"/proc/$1/cmdline" | head -n1)"; }
  children_of() { pgrep -P "$1" || true; }
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  hz=$(getconf CLK_TCK)

  # The sound server: a null sink as the speakers and a microphone fed by a second null sink, nothing playing.
  mkdir -p "$work/pulse" "$work/pulse-state"
  chmod 700 "$work/pulse"
  cat >"$work/listen.pa" <<EOF
.fail
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native
load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2
load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2
load-module module-remap-source source_name=desk_mic master=mic_feed.monitor
set-default-sink speakers
set-default-source desk_mic
EOF
  export PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse-state" \
    PULSE_SERVER="unix:$work/pulse/native" PULSE_COOKIE="$work/pulse-state/cookie"
  env -u DISPLAY pulseaudio -n -F "$work/listen.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --system=no --disallow-exit=yes --log-target="file:$work/pulse.log" &
  pulse=$!
  app=""
  finish() {
    if [ -n "$app" ]; then
      kill -TERM "$app" 2>/dev/null || true
      wait "$app" 2>/dev/null || true
    fi
    kill -TERM "$pulse" 2>/dev/null || true
    wait "$pulse" 2>/dev/null || true
  }
  trap finish EXIT
  for _ in $(seq 1 400); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.025
  done
  pactl info >/dev/null 2>&1 || { echo "listen_bench: the sound server did not start" >&2; exit 1; }

  # Silence never makes an utterance, so the speech endpoint (a port nobody listens on) is never asked.
  "$build/bench/app/settings_for_bench" "$XDG_DATA_HOME/app.tavik.desktop/tavik.db" "http://127.0.0.1:9/v1" \
    --both-sources
  OPENAI_COMPATIBLE_API_KEY=bench-key "$build/tavik" >>"$work/tavik.out" 2>&1 &
  app=$!
  await_in_log app.ready 0 10 "listen_bench: no app.ready within 10 s"

  # CPU of the program and its processes (user + system time from /proc/<pid>/stat) over $2 seconds (10 unless
  # given). The goal is printed beside the total when given as $1.
  measure() {
    local pids pid used total=0 goal=${1:+ (goal: $1)} seconds=${2:-10}
    pids=("$app" $(children_of "$app"))
    declare -A before
    for pid in "${pids[@]}"; do before[$pid]=$(cpu_ticks "$pid"); done
    sleep "$seconds"
    for pid in "${pids[@]}"; do
      used=$(($(cpu_ticks "$pid") - before[$pid]))
      total=$((total + used))
      printf '    %-22s pid %-7s %6s %% of a core\n' "$(name_of "$pid")" "$pid" \
        "$(awk -v t="$used" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", t * 100 / (s * hz) }')"
    done
    printf '    %-22s             %6s %% of a core%s\n' "total" \
      "$(awk -v t="$total" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", t * 100 / (s * hz) }')" "$goal"
  }

  # Listening starts from the overlay's listen button, the header's last control while nothing was asked.
  xdotool key ctrl+space
  overlay=""
  for _ in $(seq 1 500); do
    overlay=$(xdotool search --onlyvisible --name '^Tavik$' 2>/dev/null | head -n1 || true)
    [ -n "$overlay" ] && break
    sleep 0.02
  done
  [ -n "$overlay" ] || { echo "listen_bench: the overlay did not show" >&2; exit 1; }
  for _ in $(seq 1 500); do
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$overlay" ] && break
    sleep 0.02
  done
  # The prompt has the focus from the summon on: the caret blinks for the desktop's timeout (ten seconds),
  # then rests.
  sleep 2
  echo "Release build, CPU:"
  echo "  the overlay shown, its prompt focused, the caret blinking (over 7 s):"
  measure "" 7
  sleep 2
  # Long enough for a figure finer than the clock's tick (a hundredth of a second) per process.
  echo "  the overlay shown, its prompt focused and idle, the caret at rest (over 30 s):"
  measure "under 0.3 %" 30
  eval "$(xdotool getwindowgeometry --shell "$overlay")"
  xdotool mousemove $((X + WIDTH - 44)) $((Y + 16)) click 1 mousemove 0 0
  await_in_log audio.capture.started 1 30 "listen_bench: listening did not start on both sources; see $work/tavik.out"
  threads=$(cat /proc/"$app"/task/*/comm 2>/dev/null | grep -c '^tavik-audio-' || true)

  # Past the caret's blink after the click.
  sleep 11
  echo "  listening to two silent sources ($threads capture threads), the overlay shown:"
  measure "under 2 %"
  xdotool key Escape
  sleep 3
  echo "  listening to two silent sources, the overlay put away:"
  measure "under 2 %"
  [ "$(count_in_log audio.listener.stopped)" -eq 0 ] || echo "    (the run stopped while it was measured)"
  exit 0
fi

build=$(cd "${1:?usage: listen_bench.sh <build folder>}" && pwd)
[ -x "$build/tavik" ] && [ -x "$build/bench/app/settings_for_bench" ] || {
  echo "listen_bench: build $build/tavik and $build/bench/app/settings_for_bench first" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-listen-bench-XXXXXX")
# shellcheck source=desktop_session.sh
source "$(dirname "$0")/desktop_session.sh"
start_desktop listen_bench "$work"
dbus-run-session -- bash "$0" --inner "$build" "$work" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2) |
  grep -v '^SpiRegistry'
