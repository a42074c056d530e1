#!/usr/bin/env bash
# A "tavrin:" link reaches the running client: the first launch writes the desktop entry that
# names it the handler of x-scheme-handler/tavrin; a second launch with a download-attribution
# link, and a link opened through the desktop (gio open, by that entry), each hand the link to
# the first and exit 0; the first stores both identifiers, and an activation carrying the
# download session reaches the stand-in service.
# Runs under a display and a session bus of its own (xvfb-run, dbus-run-session).
#   url-handoff.sh TAVRINMac TAVRINServiceAPIStandin
set -euo pipefail
app=$1
standin=$2
fail() { echo "url-handoff: $*" >&2; exit 1; }
for tool in gio gdbus; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
[ -n "${DISPLAY:-}" ] || fail "no display"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
mkdir -p "$HOME" && chmod 700 "$HOME"

"$standin" --state-dir "$work/standin" >"$work/standin.out" 2>"$work/standin.log" </dev/null &
pids+=($!)
for _ in $(seq 200); do grep -qx ready "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
grep -qx ready "$work/standin.out" || fail "the stand-in did not start: $(cat "$work/standin.log")"
export TAVRIN_DEV_HOST_MAP=$(sed -n 's/^TAVRIN_DEV_HOST_MAP=//p' "$work/standin.out")
export TAVRIN_DEV_EXTRA_ROOTS=$(sed -n 's/^TAVRIN_DEV_EXTRA_ROOTS=//p' "$work/standin.out")
# Nothing leaves loopback: the probes go to a closed local port.
export TAVRIN_DEV_PROBE_URLS=http://127.0.0.1:9/ TAVRIN_DEV_IP_ECHO_URLS=http://127.0.0.1:9/

"$app" >"$work/first.log" 2>&1 &
first=$!
pids+=($first)
registered=false
for _ in $(seq 600); do
  kill -0 "$first" 2>/dev/null || fail "the first launch ended: $(tail -5 "$work/first.log")"
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.tavrin.macos 2>/dev/null | grep -q true; then
    registered=true
    break
  fi
  sleep 0.1
done
[ "$registered" = true ] || fail "the first launch never took its bus name"

settings="$XDG_CONFIG_HOME/tavrin/settings.v1.json"
wait_for() {  # pattern file what
  for _ in $(seq 300); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$3"
}

entry="$XDG_DATA_HOME/applications/com.tavrin.macos.desktop"
wait_for 'MimeType=x-scheme-handler/tavrin;' "$entry" "no desktop entry for tavrin: links at $entry"
grep -q '^Exec=".*" %u$' "$entry" || fail "the entry does not pass the link: $(grep Exec "$entry")"

session=$(cat /proc/sys/kernel/random/uuid)
upper=$(printf %s "$session" | tr a-f A-F)
status=0
timeout 60 "$app" "tavrin://download-attribution?session_id=$upper" >"$work/second.log" 2>&1 ||
  status=$?
[ "$status" = 0 ] || fail "the second launch exited $status: $(tail -5 "$work/second.log")"
kill -0 "$first" 2>/dev/null || fail "the first launch ended with the second"
wait_for "\"tavrin.download.session_id\": *\"$session\"" "$settings" \
  "the running client did not store the download session $session"
wait_for "\"download_session_id\":\"$session\"" "$work/standin.out" \
  "no activation carried the download session"

channel="dpc1_7_linux_$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
timeout 60 gio open "tavrin://channel-attribution?channel_id=$channel" ||
  fail "gio open found no handler for the link"
wait_for "\"tavrin.channel.identifier\": *\"$channel\"" "$settings" \
  "the link opened through the desktop entry did not reach the running client"
kill -0 "$first" 2>/dev/null || fail "the first launch ended"

kill -TERM "$first"
status=0
timeout 60 tail --pid="$first" -f /dev/null || fail "the first launch did not quit"
wait "$first" || status=$?
[ "$status" = 0 ] || fail "the first launch quit with $status: $(tail -5 "$work/first.log")"
echo "url-handoff: both links reached the running client"
