#!/usr/bin/env bash
# The application's benchmark: time from process start to "app.ready" and to "app.overlay.loaded" (the
# overlay's page loaded and answering) beside a bare WebKitGTK view's load-finished, the memory (PSS) of the
# program with its web and network processes next to one bare WebKitGTK view, and the CPU the program and
# those processes use while the overlay is hidden and nothing happens. Runs the release binary on a virtual
# display (Xvfb + openbox) with a session bus and a home of its own; stops everything it started.
#   bash bench/app/app_bench.sh <build folder>        (make bench runs it)
# TAVIK_BENCH_RUNS sets the number of starts (default 10).
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
  build=$2
  work=$3
  runs=${TAVIK_BENCH_RUNS:-10}
  # shellcheck source=program_log.sh
  source "$(dirname "$0")/program_log.sh"

  now_ms() { echo $(($(date +%s%N) / 1000000)); }
  # While a start is timed the wait for it starts no process: one started every few milliseconds competes with
  # the program for the machine (on a virtual machine each fork and exec is page-table work that slows the
  # program's own loading) and puts its cost into the figure. Builtins only: the log and the bare view's
  # output are read by the shell itself, and the pause reads from a pipe that never has data.
  mkfifo "$work/never"
  exec {never}<>"$work/never"
  pause() { read -r -t 0.01 -u "$never" || true; }
  # The number of lines of the log folder that hold the event goes to $count.
  count_event() {
    count=0
    local file line
    for file in "$logs"/*; do
      [ -f "$file" ] || continue
      while IFS= read -r line; do
        if [[ $line == *" $1" ]]; then count=$((count + 1)); fi
      done <"$file"
    done
  }
  # Milliseconds from $started to the timestamp of the event's last line.
  since_start() {
    local line
    line=$(cat "$logs"/* | grep " $1\$" | tail -n1)
    echo $(($(date -d "${line%% *}" +%s%3N) - started))
  }
  # The processes a program started (its web and network processes), by pid.
  children_of() { pgrep -P "$1" || true; }
  name_of() { basename "$(tr '\0' '\n' <"/proc/$1/cmdline" | head -n1)"; }
  pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
  mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

  # Starts the program and waits (bounded) for app.ready and app.overlay.loaded. Leaves the pid in $app, in
  # $ready_ms and $loaded_ms the milliseconds from just before the start to the timestamps of those lines.
  start_program() {
    local ready_before loaded_before attempt
    count_event app.ready
    ready_before=$count
    count_event app.overlay.loaded
    loaded_before=$count
    started=$(now_ms)
    "$build/tavik" >>"$work/tavik.out" 2>&1 &
    app=$!
    for ((attempt = 0; attempt < 1000; attempt++)); do
      count_event app.overlay.loaded
      if [ "$count" -gt "$loaded_before" ]; then
        count_event app.ready
        [ "$count" -gt "$ready_before" ] && break
      fi
      kill -0 "$app" 2>/dev/null || { echo "tavik ended before its overlay loaded; see $work/tavik.out" >&2; return 1; }
      pause
    done
    [ "$attempt" -lt 1000 ] || { echo "no app.ready and app.overlay.loaded within 10 s" >&2; return 1; }
    ready_ms=$(since_start app.ready)
    loaded_ms=$(since_start app.overlay.loaded)
  }

  # Starts the bare view and waits (bounded) for its load-finished; its milliseconds since the start in
  # $bare_ms, its pid in $bare.
  start_bare() {
    local attempt line=""
    : >"$work/bare.out"
    started=$(now_ms)
    "$build/bench/app/bare_webview" >"$work/bare.out" 2>/dev/null &
    bare=$!
    for ((attempt = 0; attempt < 1000; attempt++)); do
      IFS= read -r line <"$work/bare.out" || true
      [[ $line == loaded* ]] && break
      pause
    done
    [[ $line == loaded* ]] || { echo "the bare view did not load within 10 s" >&2; return 1; }
    bare_ms=$((${line#loaded } - started))
  }

  stop_program() {
    local kids
    kids=$(children_of "$1")
    kill -TERM "$1"
    wait "$1" || true
    # shellcheck disable=SC2086
    wait_gone $kids
  }

  # name pid pss-kB lines for a program and its children; the total in $total_kb.
  measure() {
    total_kb=0
    for pid in "$1" $(children_of "$1"); do
      local kb
      kb=$(pss_kb "$pid")
      total_kb=$((total_kb + kb))
      printf '    %-22s pid %-7s PSS %8s MB\n' "$(name_of "$pid")" "$pid" "$(mb "$kb")"
    done
    printf '    %-22s             PSS %8s MB\n' "total" "$(mb "$total_kb")"
  }

  # The median of the numbers given.
  median() {
    local sorted count
    sorted=$(printf '%s\n' "$@" | sort -n)
    count=$(echo "$sorted" | wc -l)
    echo "$sorted" | sed -n "$(((count + 1) / 2))p"
  }

  # The program and the bare view start in turns, so that both meet the same load of the machine.
  echo "Start-up ($runs starts of each in turns, release build; milliseconds from the process start):"
  ready_times=()
  loaded_times=()
  bare_times=()
  for run in $(seq 1 "$runs"); do
    start_program
    stop_program "$app"
    if [ "$run" -eq 1 ]; then
      echo "    first start (creates the data folder and database): app.ready $ready_ms ms, overlay loaded $loaded_ms ms"
    else
      ready_times+=("$ready_ms")
      loaded_times+=("$loaded_ms")
    fi
    start_bare
    stop_program "$bare"
    bare_times+=("$bare_ms")
  done
  bare_median=$(median "${bare_times[@]}")
  echo "    bare WebKitGTK view, load-finished:         median $bare_median ms"
  if [ "${#loaded_times[@]}" -gt 0 ]; then
    loaded_median=$(median "${loaded_times[@]}")
    echo "    later starts, app.ready:                   median $(median "${ready_times[@]}") ms"
    echo "    later starts, overlay loaded and answering: median $loaded_median ms"
    awk -v p="$loaded_median" -v b="$bare_median" 'BEGIN {
      printf "    overlay usable / bare view loaded: %.2fx (goal: at most 1.10x)\n", p / b }'
  fi

  echo
  echo "Memory (PSS from /proc/<pid>/smaps_rollup), 3 s after app.ready, both windows hidden:"
  start_program
  sleep 3
  measure "$app"
  hidden_kb=$total_kb
  web_processes=0
  for pid in $(children_of "$app"); do
    [ "$(name_of "$pid")" = "WebKitWebProcess" ] && web_processes=$((web_processes + 1))
  done
  echo "    web content processes: $web_processes (both windows share one)"
  xdotool key ctrl+space
  sleep 2
  echo "  with the overlay summoned:"
  measure "$app"
  shown_kb=$total_kb

  # Summoned once and put away with Esc: the state the program spends most of its life in. The first seconds
  # after a hide, WebKit's allocators hand freed memory back to the system; the figure is the quiet after.
  xdotool key Escape
  hidden_at=$(date +%s)
  # "<pid> <tid> <nanoseconds on a core>" for every live thread of the processes given.
  thread_times() {
    local pid stat ns rest tid
    for pid in "$@"; do
      for stat in /proc/"$pid"/task/*/schedstat; do
        read -r ns rest <"$stat" 2>/dev/null || continue
        tid=${stat%/schedstat}
        echo "$pid ${tid##*/} $ns"
      done
    done
  }
  # The CPU of the program and its processes over 10 s from the given number of seconds after the hide, from
  # each thread's time on a core (/proc/<pid>/task/*/schedstat): the 10 ms clock ticks of /proc/<pid>/stat
  # cannot resolve the goal.
  idle_cpu() {
    local pid tid ns used window_start window_ns idle_ns=0
    local wait=$((hidden_at + $1 - $(date +%s)))
    [ "$wait" -le 0 ] || sleep "$wait"
    echo "  over 10 s from ${1} s after the hide:"
    local pids=("$app" $(children_of "$app"))
    thread_times "${pids[@]}" >"$work/threads.before"
    window_start=$(date +%s%N)
    sleep 10
    window_ns=$(($(date +%s%N) - window_start))
    thread_times "${pids[@]}" >"$work/threads.after"
    # Per thread, the time since the first reading (a thread started since: all of its time). A thread that
    # ended inside the window takes its time with it (the last moments of an idle worker: little).
    local -A used_ns=()
    while read -r pid tid ns; do
      used_ns[$pid]=$((${used_ns[$pid]:-0} + ns - $(awk -v t="$tid" '$2 == t { print $3; f = 1 } END { if (!f) print 0 }' \
        "$work/threads.before")))
    done <"$work/threads.after"
    for pid in "${pids[@]}"; do
      used=${used_ns[$pid]:-0}
      idle_ns=$((idle_ns + used))
      printf '    %-22s pid %-7s %7s %% of a core\n' "$(name_of "$pid")" "$pid" \
        "$(awk -v n="$used" -v w="$window_ns" 'BEGIN { printf "%.3f", n * 100 / w }')"
    done
    printf '    %-22s             %7s %% of a core (goal: under 0.1 %%)\n' "total" \
      "$(awk -v n="$idle_ns" -v w="$window_ns" 'BEGIN { printf "%.3f", n * 100 / w }')"
  }
  echo
  echo "Idle CPU with the overlay hidden (summoned once and put away with Esc):"
  # The first half-minute after a hide holds WebKit's own follow-up timers in the program (among them a
  # check that the hidden page's web process still answers, first about 20 s after, then ever further
  # apart); a minute on is the state the program spends most of its life in.
  idle_cpu 20
  idle_cpu 60
  stop_program "$app"

  echo
  echo "One bare WebKitGTK view (a shown window with a small page), 3 s after it loaded:"
  start_bare
  sleep 3
  measure "$bare"
  bare_kb=$total_kb
  stop_program "$bare"

  echo
  awk -v h="$hidden_kb" -v s="$shown_kb" -v b="$bare_kb" 'BEGIN {
    printf "Program / bare view: %.2f hidden, %.2f with the overlay shown (target: at most 1.20)\n", h / b, s / b }'
  exit 0
fi

build=$(cd "${1:?usage: app_bench.sh <build folder>}" && pwd)
[ -x "$build/tavik" ] && [ -x "$build/bench/app/bare_webview" ] || {
  echo "app_bench: build $build/tavik and $build/bench/app/bare_webview first" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-bench-XXXXXX")
# shellcheck source=desktop_session.sh
source "$(dirname "$0")/desktop_session.sh"
start_desktop app_bench "$work"
# The accessibility daemons the session bus starts for the web views talk on both streams; keep them out.
dbus-run-session -- bash "$0" --inner "$build" "$work" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2) |
  grep -v '^SpiRegistry'

