#!/usr/bin/env bash
# Runs a command against a private Secret Service: a session bus of its own and a gnome-keyring daemon whose
# login keyring is made with a fixed password under a fresh temporary HOME (so that a test can lock it). The
# keyring of the person running the tests is never reached. The command sees TAVIK_KEYRING_SESSION=1.
# Usage: keyring_session.sh COMMAND [ARGS...]
#
# A test that already runs inside a private session bus, with HOME and XDG_* in its own folder, starts only
# the daemon: `keyring_session.sh --start FOLDER` prints the daemon's PID once it serves, and leaves it
# running for the caller to stop. FOLDER receives the daemon's output. `--start-locked FOLDER` starts it
# without the password: the login keyring an earlier start made stays locked, as after a desktop login that
# did not unlock it; with no earlier start, the desktop has no keyring at all yet. With DISPLAY set, the
# keyring's password dialogs show on that display.
set -euo pipefail

if [ "${1:-}" != "--inside" ] && [ "${1:-}" != "--start" ] && [ "${1:-}" != "--start-locked" ]; then
  T=$(mktemp -d "${TMPDIR:-/tmp}/tavik-keyring.XXXXXX")
  trap 'rm -rf "$T"' EXIT
  # Set before the bus starts: services it activates inherit this environment.
  export HOME=$T/home XDG_DATA_HOME=$T/home/.local/share XDG_CONFIG_HOME=$T/home/.config \
    XDG_CACHE_HOME=$T/home/.cache XDG_STATE_HOME=$T/home/.local/state XDG_RUNTIME_DIR=$T/run
  # With a display and no bus, GIO would autolaunch a bus and a password prompt of its own.
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  status=0
  dbus-run-session -- bash "$0" --inside "$T" "$@" || status=$?
  exit "$status"
fi

mode=$1
T=$2
shift 2

keyrings=$XDG_DATA_HOME/keyrings
mkdir -p "$keyrings" "$XDG_RUNTIME_DIR"
chmod 700 "$keyrings" "$XDG_RUNTIME_DIR"

if [ -n "${DISPLAY:-}" ]; then
  # The dialog is a separate program that the bus starts, with the bus's environment rather than ours.
  dbus-update-activation-environment DISPLAY ${NO_AT_BRIDGE:+NO_AT_BRIDGE}
fi

if [ "$mode" = --start-locked ]; then
  gnome-keyring-daemon --start --foreground --components=secrets >"$T/keyring.out" 2>"$T/keyring.err" &
else
  # The password on standard input creates the login keyring and unlocks it, so the daemon never prompts.
  printf 'tavik-test' | gnome-keyring-daemon --unlock --foreground --components=secrets >"$T/keyring.out" 2>"$T/keyring.err" &
fi
daemon=$!

# Stops the daemon by its PID and waits for it, at most two seconds before it is killed outright.
stop_daemon() {
  kill "$daemon" 2>/dev/null || true
  for _ in $(seq 100); do
    state=$(awk '{print $3}' "/proc/$daemon/stat" 2>/dev/null || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
    sleep 0.02
  done
  kill -9 "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
trap stop_daemon EXIT

# Wait, at most ten seconds, until the daemon owns the Secret Service name.
ready=no
for _ in $(seq 500); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=yes
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.02
done
if [ "$ready" != yes ]; then
  echo "keyring_session: the keyring daemon did not start" >&2
  cat "$T/keyring.err" >&2
  exit 1
fi

if [ "$mode" != --inside ]; then
  trap - EXIT
  echo "$daemon"
  exit 0
fi

TAVIK_KEYRING_SESSION=1 "$@"
