#!/bin/sh
# The checkout window's present to the payment page's finished load under Xvfb, as the user
# runs it (uid 65534 when started as root): each run is a new process, so its first checkout
# starts the checkout web context and the later ones reuse it.
# Usage: bench/checkout-bench.sh [build-dir] [runs] [later-checkouts-per-run] [--workaround]
# Without --workaround WebKit runs with its defaults; with it, with the variables the GUI tests
# may need under Xvfb.
set -eu
build=${1:-build/ci}
runs=${2:-5}
later=${3:-10}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target CheckoutLoadBench >/dev/null
if [ "${4:-}" = "--workaround" ]; then
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
else
  unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE
fi
bench=$(cd "$build" && pwd)/bench/CheckoutLoadBench
uptime
"$here/../tests/support/run-unprivileged.sh" "$(command -v xvfb-run)" -a -s "-screen 0 1280x900x24" sh -c '
  i=1
  while [ "$i" -le "$1" ]; do
    dbus-run-session -- "$2" "$3" || exit 1
    i=$((i + 1))
  done' sh "$runs" "$bench" "$later"
