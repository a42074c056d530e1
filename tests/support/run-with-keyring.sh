#!/bin/sh
# Runs a test program under a private session bus with an unlocked gnome-keyring whose files
# live in a temporary HOME, so the user's own keyring is never touched. The program learns
# through TAVRIN_KEYRING_TESTS that the keyring is there, or through
# TAVRIN_KEYRING_UNAVAILABLE why it is not (its keyring tests then skip). Under CI (CI=true),
# which installs the tools, a keyring that cannot start fails the run instead: a skip there
# would hide that the keyring tests never ran.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-keyring.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home/.local/share" "$tmp/home/.config" "$tmp/home/.cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
unset DBUS_SESSION_BUS_ADDRESS TAVRIN_KEYRING_TESTS TAVRIN_KEYRING_UNAVAILABLE

# Runs the program without a keyring, or, under CI, fails with the reason.
without_keyring() {
  reason=$1
  shift
  if [ "${CI:-}" = true ]; then
    echo "run-with-keyring: the keyring cannot start under CI: $reason" >&2
    exit 1
  fi
  TAVRIN_KEYRING_UNAVAILABLE="$reason" "$@"
  exit $?
}

command -v dbus-run-session >/dev/null 2>&1 ||
  without_keyring "dbus-run-session is not installed" "$@"
command -v gnome-keyring-daemon >/dev/null 2>&1 ||
  without_keyring "gnome-keyring-daemon is not installed" "$@"

# The daemon forks and stays until the bus goes; its output must not hold the caller's pipes.
dbus-run-session -- sh -c '
  if printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
    export TAVRIN_KEYRING_TESTS=1
  elif [ "${CI:-}" = true ]; then
    echo "run-with-keyring: the keyring cannot start under CI: gnome-keyring-daemon --unlock failed" >&2
    exit 1
  else
    export TAVRIN_KEYRING_UNAVAILABLE="gnome-keyring-daemon --unlock failed"
  fi
  "$@"
  status=$?
  # The daemon normally leaves with the bus; make sure ours does (only the owner of the name on
  # this private bus is touched).
  if command -v gdbus >/dev/null 2>&1; then
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
      sed -n "s/.*uint32 \([0-9][0-9]*\).*/\1/p")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  fi
  exit $status' sh "$@"
