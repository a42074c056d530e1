#!/bin/sh
# Desktop shell figures under Xvfb: cold start, PSS of the UI and WebKit processes, and 2,000-node
# snapshots applied in the page. Usage: bench/gui-bench.sh [build-dir] [runs] [--workaround]
# Without --workaround WebKit runs with its defaults; with it, with the variables the GUI test sets
# (WebKitGTK may paint nothing under Xvfb with its DMA-BUF renderer).
set -eu
build=${1:-build/release}
runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target GuiBench >/dev/null
if [ "${3:-}" = "--workaround" ]; then
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
else
  unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE
fi
# The launch chooses the keyring when the session has one: give it a private one.
exec xvfb-run -a -s "-screen 0 1280x900x24" "$here/../tests/support/run-with-keyring.sh" \
  "$(cd "$build" && pwd)/bench/GuiBench" "$runs"
