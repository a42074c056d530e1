#!/bin/sh
# Checks run-with-keyring.sh where the keyring cannot start: a developer's run goes on and the
# program hears why (its keyring tests skip); a run under CI fails and the program never runs.
set -u
here=$(cd "$(dirname "$0")" && pwd)
runner="$here/run-with-keyring.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-keyring-check.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
failures=0

# The program records what it was told.
cat >"$work/program" <<'PROGRAM'
#!/bin/sh
printf '%s' "${TAVRIN_KEYRING_UNAVAILABLE:-}" >"$REPORT"
PROGRAM
chmod +x "$work/program"

# A PATH with the basic tools only: no session bus, no keyring.
mkdir "$work/bare"
for tool in sh mktemp rm mkdir chmod; do
  ln -s "$(command -v "$tool")" "$work/bare/$tool"
done
# A keyring daemon that cannot unlock, in front of the real PATH.
mkdir "$work/broken"
printf '#!/bin/sh\nexit 1\n' >"$work/broken/gnome-keyring-daemon"
chmod +x "$work/broken/gnome-keyring-daemon"

# check NAME PATH CI EXPECTED-STATUS EXPECTED-REPORT ("-" when the program must not run)
check() {
  name=$1 path=$2 ci=$3 want_status=$4 want_report=$5
  rm -f "$work/report"
  if [ -n "$ci" ]; then
    env PATH="$path" CI="$ci" REPORT="$work/report" "$runner" "$work/program" 2>"$work/err"
  else
    env -u CI PATH="$path" REPORT="$work/report" "$runner" "$work/program" 2>"$work/err"
  fi
  status=$?
  if [ "$want_status" = fail ]; then
    [ "$status" -ne 0 ] || { echo "FAIL $name: succeeded"; failures=$((failures + 1)); }
  else
    [ "$status" -eq 0 ] || { echo "FAIL $name: status $status"; failures=$((failures + 1)); }
  fi
  if [ "$want_report" = - ]; then
    [ ! -e "$work/report" ] || { echo "FAIL $name: the program ran"; failures=$((failures + 1)); }
  else
    report=$(cat "$work/report" 2>/dev/null || echo "(the program did not run)")
    [ "$report" = "$want_report" ] ||
      { echo "FAIL $name: told \"$report\""; failures=$((failures + 1)); }
  fi
  echo "ran $name"
}

check "no bus, developer" "$work/bare" "" ok "dbus-run-session is not installed"
check "no bus, CI" "$work/bare" true fail -
if command -v dbus-run-session >/dev/null 2>&1; then
  check "broken keyring, developer" "$work/broken:$PATH" "" ok "gnome-keyring-daemon --unlock failed"
  check "broken keyring, CI" "$work/broken:$PATH" true fail -
else
  echo "dbus-run-session is not installed: the broken-keyring cases are not run"
fi
[ "$failures" -eq 0 ]
