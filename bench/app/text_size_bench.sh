#!/usr/bin/env bash
# What the overlay's text size costs a question: the time from Enter in the overlay's prompt to the request
# reaching the provider, for a question typed quickly and sent right after its last key, with earlier answers
# of about 7 KB on screen (and once with answers of about 65 KB), at text sizes 100 %, 120 % and 140 %, and
# the ratios of the larger sizes to 100 % measured in the same run.
# Runs the release binary on a virtual display (Xvfb + openbox) with a session bus and a home of its own; a
# stand-in provider on a loopback port answers (answer_server). Stops everything it started.
#   bash bench/app/text_size_bench.sh <build folder>        (make bench runs it)
# TAVIK_BENCH_ROUNDS sets the number of rounds over the three sizes (default 2).
set -euo pipefail

if [ "${1:-}" = "--inner" ]; then
  build=$2
  work=$3
  rounds=${TAVIK_BENCH_ROUNDS:-2}
  # shellcheck source=program_log.sh
  source "$(dirname "$0")/program_log.sh"
  database="$XDG_DATA_HOME/app.tavik.desktop/tavik.db"
  now_ms() { echo $(($(date +%s%N) / 1000000)); }

  server=""
  app=""
  finish() {
    for pid in $app $server; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $app $server; do wait "$pid" 2>/dev/null || true; done
  }
  trap finish EXIT

  # The stand-in provider for answers of $1 bytes; its pid in $server, its base URL in $base_url and the
  # file it writes a line to for each request in $requests.
  start_server() {
    requests="$work/requests-$1"
    : >"$requests"
    "$build/bench/app/answer_server" "$1" >"$requests" &
    server=$!
    for _ in $(seq 1 500); do
      grep -q '^port ' "$requests" && break
      sleep 0.01
    done
    grep -q '^port ' "$requests" || { echo "text_size_bench: the stand-in provider did not start" >&2; exit 1; }
    base_url="http://127.0.0.1:$(sed -n 's/^port //p' "$requests")/v1"
  }
  stop_server() {
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  }

  # The program at text size $1, its overlay summoned and focused, in a new session: its pid in $app.
  start_program() {
    local ready_before
    "$build/bench/app/settings_for_bench" "$database" "$base_url" --text-size "$1"
    ready_before=$(count_in_log app.ready)
    OPENAI_COMPATIBLE_API_KEY=bench-key "$build/tavik" >>"$work/tavik.out" 2>&1 &
    app=$!
    await_in_log app.ready "$ready_before" 10 "text_size_bench: no app.ready within 10 s"
    xdotool key ctrl+space
    overlay=""
    for _ in $(seq 1 500); do
      overlay=$(xdotool search --onlyvisible --name '^Tavik$' 2>/dev/null | head -n1 || true)
      [ -n "$overlay" ] && [ "$(xdotool getactivewindow 2>/dev/null)" = "$overlay" ] && break
      sleep 0.02
    done
    [ -n "$overlay" ] || { echo "text_size_bench: the overlay did not show" >&2; exit 1; }
    wait_quiet
    xdotool key ctrl+n
  }
  # Stops the program and waits (bounded) for its web and network processes to be gone as well.
  stop_program() {
    local kids
    kids=$(pgrep -P "$app" || true)
    kill -TERM "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    app=""
    # shellcheck disable=SC2086
    wait_gone $kids
  }

  # The ticks of CPU the program and its web and network processes have used.
  cpu_ticks() {
    local pid total=0
    for pid in "$app" $(pgrep -P "$app" || true); do
      total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
  }
  # Waits (bounded) until the program and its page are at rest: at most a tick of CPU over 200 ms.
  wait_quiet() {
    local before after
    for _ in $(seq 1 50); do
      before=$(cpu_ticks)
      sleep 0.2
      after=$(cpu_ticks)
      [ $((after - before)) -le 1 ] && return 0
    done
    echo "text_size_bench: the program was still busy 10 s after an answer" >&2
  }

  # Asks $1 questions, each once the page has drawn the answer before; the milliseconds from Enter to the
  # request of every question after the first (the first only puts an answer on screen) are added to the
  # array named $2. A question is typed at a quick typist's pace and sent right after its last key: Enter then
  # waits for whatever the page still has to do for the keys before it.
  ask_questions() {
    local -n into=$2
    local question done_before requests_before pressed arrived
    for question in $(seq 1 "$1"); do
      wait_quiet
      if [ "$question" -eq 1 ]; then
        xdotool type --delay 12 "First?"
      else
        xdotool type --delay 12 "What comes after step $question, and why?"
      fi
      done_before=$(count_in_log agent.turn.completed)
      requests_before=$(grep -c '^request ' "$requests" || true)
      pressed=$(now_ms)
      xdotool key Return
      for _ in $(seq 1 1000); do
        [ "$(grep -c '^request ' "$requests" || true)" -gt "$requests_before" ] && break
        sleep 0.005
      done
      arrived=$(grep '^request ' "$requests" | sed -n "$((requests_before + 1))p" | cut -d' ' -f2)
      [ -n "$arrived" ] ||
        { echo "text_size_bench: no request within 5 s of Enter; see $work/tavik.out" >&2; exit 1; }
      [ "$question" -gt 1 ] && into+=($((arrived - pressed)))
      await_in_log agent.turn.completed "$done_before" 30 \
        "text_size_bench: an answer did not complete within 30 s; see $work/tavik.out"
    done
  }

  median() {
    local sorted count
    sorted=$(printf '%s\n' "$@" | sort -n)
    count=$(echo "$sorted" | wc -l)
    echo "$sorted" | sed -n "$(((count + 1) / 2))p"
  }
  # One size's line: its median, the figures it came from, and for a size other than 100 % its ratio.
  report() {
    local label=$1 anchor=$2
    shift 2
    local figure
    figure=$(median "$@")
    if [ "$anchor" = "-" ]; then
      printf '      %-5s median %4s ms                 (%s)\n' "$label" "$figure" "$*"
    else
      printf '      %-5s median %4s ms  %5s x 100 %%  (%s)  (goal: at most 1.2x)\n' "$label" "$figure" \
        "$(awk -v f="$figure" -v a="$anchor" 'BEGIN { printf "%.2f", f / (a > 0 ? a : 1) }')" "$*"
    fi
  }

  # Answers of $1 bytes: $2 rounds in which each text size in turn (so that each meets the same load of the
  # machine) asks $3 questions, then each size's line.
  measure() {
    local size
    start_server "$1"
    at100=()
    at120=()
    at140=()
    for _ in $(seq 1 "$2"); do
      for size in 100 120 140; do
        start_program "$(awk -v s="$size" 'BEGIN { print s / 100 }')"
        ask_questions "$3" "at$size"
        stop_program
      done
    done
    stop_server
    anchor=$(median "${at100[@]}")
    report "100 %" - "${at100[@]}"
    report "120 %" "$anchor" "${at120[@]}"
    report "140 %" "$anchor" "${at140[@]}"
  }

  echo "Enter to the request leaving (release build; median of the questions after the first of each start, the"
  echo "figures in brackets; the ratio is to 100 % in this run):"
  echo "  earlier answers of about 7 KB on screen, $rounds rounds of five questions at each text size:"
  measure 7000 "$rounds" 5
  echo "  earlier answers of about 65 KB on screen, $rounds rounds of four questions at each text size:"
  measure 65000 "$rounds" 4
  exit 0
fi

build=$(cd "${1:?usage: text_size_bench.sh <build folder>}" && pwd)
for program in tavik bench/app/answer_server bench/app/settings_for_bench; do
  [ -x "$build/$program" ] || { echo "text_size_bench: build $build/$program first" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-text-size-bench-XXXXXX")
# shellcheck source=desktop_session.sh
source "$(dirname "$0")/desktop_session.sh"
start_desktop text_size_bench "$work"
dbus-run-session -- bash "$0" --inner "$build" "$work" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2) |
  grep -v '^SpiRegistry'
