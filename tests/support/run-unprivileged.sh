#!/bin/sh
# Runs a test program as the unprivileged user 65534 when started as root (CI), with a home
# and temporary folder of its own; as any other user it runs the program as it is.
set -eu
if [ "$(id -u)" != 0 ]; then exec "$@"; fi
home=$(mktemp -d /tmp/tavrin-unprivileged.XXXXXX)
# A test that died (a crash, an abort) leaves the servers and services it started running:
# whatever still runs as that user with this run's folder in its command line is ended.
sweep() {
  for proc in /proc/[0-9]*; do
    [ "$(stat -c %u "$proc" 2>/dev/null)" = 65534 ] || continue
    if tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | grep -qF "$home/"; then
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
trap 'sweep; rm -rf "$home"' EXIT
chown 65534:65534 "$home"
chmod 0700 "$home"
if ! setpriv --reuid=65534 --regid=65534 --clear-groups -- test -x "$1"; then
  echo "run-unprivileged: user 65534 cannot run $1: let others reach the build folder (o+x on its parents)" >&2
  exit 1
fi
status=0
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" TMPDIR="$home" \
  setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@" || status=$?
exit $status
