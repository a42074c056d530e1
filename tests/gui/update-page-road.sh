#!/usr/bin/env bash
# The update road as a user meets it: the real TAVRINMac of an installed tree A (this build's
# files, sealed as 9.0.0) presses "Install" on its page, fetches B (sealed as 9.1.0) from the
# stand-in's release host over loopback TLS, quits for the real update helper, and B, started by
# the helper, confirms once its own page is ready; the helper then commits.
#   update-page-road.sh BUILD_DIR
# Run under a display and a session bus (xvfb-run, dbus-run-session), as an ordinary user.
set -euo pipefail

build=$1
standin="$build/standins/TAVRINServiceAPIStandin"
release_tool="$build/tests/TAVRINReleaseTool"
for program in "$build/bin/TAVRINMac" "$build/bin/TAVRINUpdateHelper" "$standin" "$release_tool"; do
  [ -x "$program" ] || { echo "update-page-road: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-update-road.XXXXXX")
chmod 700 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The relaunched app is the helper's child in a session of its own: ours by its tree alone.
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null || true)
    case "$exe" in "$work"/*) kill "${proc#/proc/}" 2>/dev/null || true ;; esac
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "update-page-road: $*" >&2
  echo "--- update log" >&2
  cat "$work/state/TAVRIN/TAVRINMac.log" >&2 2>/dev/null || true
  echo "--- app output" >&2
  tail -n 40 "$work/app.log" >&2 2>/dev/null || true
  exit 1
}

mkdir -p "$work/Apps" "$work/release" "$work/home" "$work/config" "$work/data" "$work/state" \
  "$work/cache"
"$release_tool" --tree "$work/Apps/TAVRIN" --version 9.0.0 --build 900 --from "$build" \
  >/dev/null || fail "tree A could not be made"
"$release_tool" --tree "$work/b/TAVRIN" --version 9.1.0 --build 910 --from "$build" \
  --zip "$work/release/TAVRIN-9.1.0.zip" >"$work/b.sum" || fail "package B could not be made"
cat >"$work/release/release.json" <<JSON
{"level":"recommended","version":"9.1.0","build":"910","notes":"The road test's release.",
 "fileName":"TAVRIN-9.1.0.zip","fileSize":$(sed -n 's/^size //p' "$work/b.sum"),
 "sha256":"$(sed -n 's/^sha256 //p' "$work/b.sum")",
 "url":"https://releases.tavrin-a.test/TAVRIN-9.1.0.zip"}
JSON

"$standin" --state-dir "$work/standin" --release-dir "$work/release" \
  >"$work/standin.out" 2>"$work/standin.log" </dev/null &
pids+=($!)
for _ in $(seq 200); do
  grep -qx ready "$work/standin.out" 2>/dev/null && break
  sleep 0.05
done
grep -qx ready "$work/standin.out" || fail "the stand-in did not start: $(cat "$work/standin.log")"
host_map=$(sed -n 's/^TAVRIN_DEV_HOST_MAP=//p' "$work/standin.out")
extra_roots=$(sed -n 's/^TAVRIN_DEV_EXTRA_ROOTS=//p' "$work/standin.out")

env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache" \
  TAVRIN_DEV_HOST_MAP="$host_map" TAVRIN_DEV_EXTRA_ROOTS="$extra_roots" \
  TAVRIN_DEV_IP_ECHO_URLS="http://127.0.0.1:9/json" TAVRIN_DEV_PROBE_URLS="http://127.0.0.1:9/" \
  TAVRIN_DEV_ACTS_AT_READY='[{"act":"checkUpdate"},{"act":"installUpdate"}]' \
  "$work/Apps/TAVRIN/bin/TAVRINMac" >"$work/app.log" 2>&1 </dev/null &
app=$!
pids+=($app)

log="$work/state/TAVRIN/TAVRINMac.log"
for _ in $(seq 1200); do
  grep -q -e 'Update relaunch helper completed outcome=' -e 'Update failed' "$log" 2>/dev/null &&
    break
  sleep 0.1
done
grep -q 'Update relaunch helper completed outcome=committed' "$log" 2>/dev/null ||
  fail "the update did not commit"
# A quit for the helper; B, its replacement, confirmed by its page and runs.
wait "$app" 2>/dev/null || true
grep -q 'Update installed and relaunch helper scheduled target=9.1.0 build=910' "$log" ||
  fail "A did not install and schedule the helper"
grep -q 'Update replacement launch confirmed' "$log" || fail "B did not confirm by its page"
version=$("$work/Apps/TAVRIN/bin/TAVRINMac" --version) || fail "B does not start"
case "$version" in *9.1.0*) ;; *) fail "the installed version is '$version'" ;; esac
leftovers=$(find "$work/Apps" -maxdepth 1 -name '.TAVRIN-*' | wc -l)
[ "$leftovers" = 0 ] || fail "transaction items are left: $(ls -a "$work/Apps")"
echo "update-page-road: A (9.0.0) → B (9.1.0) committed once B's page was ready"
