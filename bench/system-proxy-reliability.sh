#!/bin/sh
# The long form of the system proxy reliability test: many trials of connect in rule mode with a
# corporate proxy set beforehand, SIGKILL of the application at a random moment in the connect,
# connected and disconnect phases, and the watchdog's restore checked after each. Prints the
# distribution of the time from the kill until the user's settings are back.
#
#   bench/system-proxy-reliability.sh [trials] [preset]
set -eu
trials=${1:-1000}
preset=${2:-debug}
root=$(cd "$(dirname "$0")/.." && pwd)
TAVRIN_SYSTEM_PROXY_TRIALS=$trials exec "$root/build/$preset/tests/TAVRINIntegrationTests" \
  --gtest_filter='SystemProxyReliabilityTest.WatchdogRestoresTheUsersProxyAfterSigkillInEveryPhase'
