# Sourced by the inner part of the application benches, once the program's XDG folders are set: what they read
# of the program's log, and the bounded wait for its processes to go.

logs="$XDG_STATE_HOME/app.tavik.desktop/logs"

# The number of lines of the log that end in the event $1.
count_in_log() { cat "$logs"/* 2>/dev/null | grep -c " $1" || true; }

# Waits up to $3 seconds for the log to hold more than $2 lines of the event $1; otherwise says $4 and ends the
# bench.
await_in_log() {
  local event=$1 more_than=$2 seconds=$3 failure=$4
  for _ in $(seq 1 $((seconds * 100))); do
    [ "$(count_in_log "$event")" -gt "$more_than" ] && return 0
    sleep 0.01
  done
  [ "$(count_in_log "$event")" -gt "$more_than" ] || { echo "$failure" >&2; exit 1; }
}

# Waits (up to 5 s each) for the processes named by their pids to be gone.
wait_gone() {
  local pid
  for pid in "$@"; do
    for _ in $(seq 1 500); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
  done
}
