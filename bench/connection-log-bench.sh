#!/bin/sh
# The connection log under a flood of core lines (bench/ConnectionLogFloodBench.cpp): the
# stand-in core logs LINES connection lines a second for SECONDS through the service's front
# while the page's acts go through the bridge. Prints the machine's load first, then the
# backlog peak, the counted drops, the acts' answer times and the CPU used.
# Usage: bench/connection-log-bench.sh [build-dir] [lines-per-second] [seconds]
# As root it runs the bench as user 65534 (as root the service would take its root road).
set -eu
build=${1:-build/ci}
rate=${2:-2000}
seconds=${3:-30}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target ConnectionLogFloodBench >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$here/../tests/support/run-unprivileged.sh" \
  "$(cd "$build" && pwd)/bench/ConnectionLogFloodBench" "$rate" "$seconds"
