# Sourced by the application benches: a private desktop for the program under measure. Call
# start_desktop <bench name> <work folder>: Xvfb with openbox on a free display (DISPLAY set, both stopped
# and the work folder removed when the calling script exits), the first synthetic key pressed (it announces a
# keymap change to every client; get it over with before any start), and a home and XDG folders of its own.
# The caller then runs its inner part under dbus-run-session.

start_desktop() {
  local name=$1
  desktop_work=$2
  desktop_xvfb=""
  desktop_wm=""
  trap stop_desktop EXIT
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$desktop_work/displayfd" \
    >"$desktop_work/xvfb.log" 2>&1 &
  desktop_xvfb=$!
  for _ in $(seq 1 500); do
    [ -s "$desktop_work/displayfd" ] && break
    sleep 0.01
  done
  [ -s "$desktop_work/displayfd" ] || { echo "$name: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$desktop_work/displayfd")"
  openbox --sm-disable >"$desktop_work/openbox.log" 2>&1 &
  desktop_wm=$!
  for _ in $(seq 1 500); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.01
  done
  xdotool key shift

  for dir in home data state config cache run; do mkdir -p "$desktop_work/$dir"; done
  chmod 700 "$desktop_work/run"
  export HOME="$desktop_work/home" XDG_DATA_HOME="$desktop_work/data" XDG_STATE_HOME="$desktop_work/state" \
    XDG_CONFIG_HOME="$desktop_work/config" XDG_CACHE_HOME="$desktop_work/cache" XDG_RUNTIME_DIR="$desktop_work/run"
  export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GIO_USE_VFS=local
  unset WAYLAND_DISPLAY
}

stop_desktop() {
  for pid in $desktop_wm $desktop_xvfb; do kill "$pid" 2>/dev/null || true; done
  for pid in $desktop_wm $desktop_xvfb; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$desktop_work"
}
