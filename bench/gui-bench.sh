#!/bin/sh
# Desktop shell figures under Xvfb: cold start, PSS of the UI and WebKit processes, and a
# 2,000-node snapshot applied in the page. Usage: bench/gui-bench.sh [build-dir]
set -eu
build=${1:-build/debug}
cmake --build "$build" --target GuiBench >/dev/null
# WebKitGTK may paint nothing under Xvfb with its DMA-BUF renderer.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
exec xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$build/bench/GuiBench"
