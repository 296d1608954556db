#!/usr/bin/env bash
# scripts/install-packages against an apt-get that answers as it does while another package manager holds the
# lock: it waits, saying so once, installs once the lock is free, gives up in one line when the wait runs out (never
# before it has waited, however long apt-get took to answer first), and passes every other failure on at once, a
# lock it has no right to open included. The script runs in a German desktop's environment, and the stand-in speaks
# German as apt-get does there unless the locale is pinned to C.
set -uo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-install-packages-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
calls=$(( $(cat "$FAKE_DIR/calls" 2>/dev/null || echo 0) + 1 ))
echo "$calls" >"$FAKE_DIR/calls"
echo "$*" >>"$FAKE_DIR/arguments"
[ "$calls" -ne 1 ] || sleep "$FIRST_ANSWER_AFTER"
# As gettext decides: the C locale is untranslated whatever LANGUAGE says; otherwise LANGUAGE, then the locale.
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
german=""
if [ "$locale" != C ] && [ "$locale" != POSIX ]; then
  case "${LANGUAGE:-$locale}" in de*) german=yes ;; esac
fi
say() { if [ -n "$german" ]; then echo "E: $2" >&2; else echo "E: $1" >&2; fi; }
if [ "$calls" -le "$LOCKED_CALLS" ]; then
  if [ -n "$NO_RIGHTS" ]; then
    say "Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)" \
      "Sperrdatei /var/lib/dpkg/lock-frontend konnte nicht geöffnet werden - open (13: Keine Berechtigung)"
    say "Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?" \
      "Sperre für dpkg-Oberfläche (/var/lib/dpkg/lock-frontend) konnte nicht erlangt werden, sind Sie root?"
  else
    say "Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4321 (apt-get)" \
      "Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden. Sie wird von Prozess 4321 (apt-get) gehalten."
    say "Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" \
      "Sperre für dpkg-Oberfläche (/var/lib/dpkg/lock-frontend) konnte nicht erlangt werden. Wird sie von einem anderen Prozess verwendet?"
  fi
  exit 100
fi
if [ -n "$OTHER_FAILURE" ]; then
  say "$OTHER_FAILURE" "$OTHER_FAILURE"
  exit 100
fi
FAKE
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"

failures=0
# name | locked calls | no rights to the lock | other failure | wait limit | seconds apt-get's first answer takes |
# expected status | stdout | a line stderr must hold ("": none)
cases=(
  "the lock is freed|2|||30|0|0|setup: waiting for another package manager (apt-get, process 4321) to finish (up to 30 seconds)...|"
  "the lock outlasts the wait|1000|||1|1.2|1|setup: waiting for another package manager (apt-get, process 4321) to finish (up to 1 seconds)...|setup: another package manager (apt-get, process 4321) still holds apt's lock after 1 seconds; let it finish (the automatic updates can take a while), then run this again."
  "no right to the lock|1000|yes||30|0|100||E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)"
  "another failure|0||Unable to locate package nosuch|30|0|100||E: Unable to locate package nosuch"
  "a wait limit that is no number|1000|||soon|0|2||setup: TAVIK_APT_WAIT must be a whole number of seconds, not \"soon\"."
)
for row in "${cases[@]}"; do
  IFS='|' read -r name locked no_rights other limit first_after want_status want_out want_err <<<"$row"
  rm -f "$work/calls" "$work/arguments"
  status=0
  env -u LC_ALL -u LC_MESSAGES LANG=de_DE.UTF-8 LANGUAGE=de:en PATH="$work/bin:$PATH" FAKE_DIR="$work" \
    LOCKED_CALLS="$locked" NO_RIGHTS="$no_rights" OTHER_FAILURE="$other" FIRST_ANSWER_AFTER="$first_after" TAVIK_APT_WAIT="$limit" TAVIK_APT_RETRY=0.05 \
    bash "$script" hello cowsay >"$work/out" 2>"$work/err" || status=$?
  fail() {
    echo "FAIL ($name): $1"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- apt-get calls"
    cat "$work/arguments" 2>/dev/null
    failures=$((failures + 1))
  }
  [ "$status" -eq "$want_status" ] || fail "exit status $status, expected $want_status"
  [ "$(cat "$work/out")" = "$want_out" ] || fail "standard output"
  if [ -n "$want_err" ]; then
    [ "$(grep -cxF -- "$want_err" "$work/err")" -eq 1 ] || fail "standard error lacks: $want_err"
    [ "$want_status" -ne 1 ] || [ "$(wc -l <"$work/err")" -eq 1 ] || fail "giving up took more than one line"
  else
    [ ! -s "$work/err" ] || fail "apt's complaints about the lock were shown"
  fi
  if [ "$want_status" -eq 0 ]; then
    [ "$(tail -n1 "$work/arguments")" = "install -y -qq --no-install-recommends hello cowsay" ] ||
      fail "the packages were not installed once the lock was free"
  fi
done
[ "$failures" -eq 0 ] && echo "every case passed"
exit "$failures"
