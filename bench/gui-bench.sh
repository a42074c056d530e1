#!/bin/sh
# Desktop shell figures under Xvfb, side by side with the platform's floor: each round runs a
# bare WebKitGTK window showing a blank page (bench/gui/BareWebKitWindow.c), then the shell
# (GuiBench: cold start, PSS of the UI and WebKit processes, 2,000-node snapshots applied in the
# page), one after the other on the same X server, and the summary sets the shell against the
# bare window of the same round.
# Usage: bench/gui-bench.sh [build-dir] [runs] [--workaround]
#   GUIBENCH_ROUNDS=3 (rounds of the two), GUIBENCH_SOAK_SECONDS=3600 (the shell's soak of
#   snapshot pushes, last round only).
# Without --workaround WebKit runs with its defaults; with it, with the variables the GUI test sets
# (WebKitGTK may paint nothing under Xvfb with its DMA-BUF renderer).
set -eu
build=${1:-build/release}
runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target GuiBench BareWebKitWindow >/dev/null
if [ "${3:-}" = "--workaround" ]; then
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
else
  unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE
fi
bin=$(cd "$build" && pwd)/bench
keyring=$here/../tests/support/run-with-keyring.sh
rounds=${GUIBENCH_ROUNDS:-3}
soak=${GUIBENCH_SOAK_SECONDS:-}
unset GUIBENCH_SOAK_SECONDS
out=$(mktemp "${TMPDIR:-/tmp}/tavrin-guibench.XXXXXX")
trap 'rm -f "$out"' EXIT INT TERM
# One X server for every round; both programs get the same private session bus and keyring
# wrapper (the launch chooses the keyring when the session has one).
xvfb-run -a -s "-screen 0 1280x900x24" sh -c '
  set -e
  i=1
  while [ "$i" -le "$1" ]; do
    echo "== round $i"
    "$2" "$3/BareWebKitWindow"
    if [ "$i" -eq "$1" ] && [ -n "$5" ]; then
      GUIBENCH_SOAK_SECONDS=$5 "$2" "$3/GuiBench" "$4"
    else
      "$2" "$3/GuiBench" "$4"
    fi
    i=$((i + 1))
  done' sh "$rounds" "$keyring" "$bin" "$runs" "$soak" | tee "$out"
# The goals, round by round: the shell's PSS at most 0.9 times the bare window's (both a second
# after their first drawn frame, when the bare window's GPU path has settled; at the frame itself
# as well), its cold start to the first drawn snapshot at most 1.3 times the bare window's first
# paint (both from main).
awk '
  /^== round/ { round = $3 }
  /^bare first paint:/ { bareStart[round] = $4 }
  /^bare PSS:/ { barePss[round] = $3 }
  /^bare PSS a second later:/ { bareSettled[round] = $6 }
  /^cold start to first drawn snapshot:/ { shellStart[round] = $7 }
  /^PSS of UI \+ WebKit processes/ { for (i = 1; i <= NF; i++) if ($i ~ /^processes\):$/) shellPss[round] = $(i + 1) }
  /^PSS a second later:/ { shellSettled[round] = $5 }
  END {
    print "side by side (shell / bare window):"
    for (r = 1; r <= round; r++)
      printf "  round %d: PSS %.1f / %.1f MiB = %.2f (goal 0.90; at the first frame %.1f / %.1f = %.2f); cold start %.0f / %.0f ms = %.2f (goal 1.30)\n",
        r, shellSettled[r], bareSettled[r], shellSettled[r] / bareSettled[r], shellPss[r], barePss[r],
        shellPss[r] / barePss[r], shellStart[r], bareStart[r], shellStart[r] / bareStart[r]
  }' "$out"
