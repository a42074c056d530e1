#!/bin/sh
# A latency run over many nodes between two network namespaces joined through a delayed link
# (vde_switch + wirefilter: the kernel has no netem). Needs root; everything it makes is removed
# on exit. Usage: bench/node-latency-bench.sh BUILD_DIR [DELAY_MS] [NODES] [BALLAST_MB]
# BALLAST_MB: memory the bench touches first, to start the pings from a process of that size.
set -eu
build=${1:?build directory}
delay=${2:-20}
nodes=${3:-1000}
ballast=${4:-0}
tag=nlb$$
a=$tag-a; b=$tag-b; mid=$tag-mid
dir=$(mktemp -d)
cleanup() {
    [ -f "$dir/wirefilter.pid" ] && kill -- "-$(cat "$dir/wirefilter.pid")" 2>/dev/null || true
    [ -f "$dir/switch.pid" ] && kill "$(cat "$dir/switch.pid")" 2>/dev/null || true
    for n in $a $b $mid; do ip netns del "$n" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
for n in $a $b $mid; do ip netns add "$n"; ip -n "$n" link set lo up; done
# a0 (in A) -- a1 + tapA on bridge ba (mid); tapB + b1 on bridge bb (mid) -- b0 (in B)
ip link add a0 netns "$a" type veth peer name a1 netns "$mid"
ip link add b0 netns "$b" type veth peer name b1 netns "$mid"
ip netns exec "$mid" sh -c "
  ip tuntap add dev tapA mode tap && ip tuntap add dev tapB mode tap &&
  ip link add ba type bridge && ip link add bb type bridge &&
  ip link set a1 master ba && ip link set tapA master ba &&
  ip link set b1 master bb && ip link set tapB master bb &&
  for d in a1 b1 tapA tapB ba bb; do ip link set \$d up; done"
ip -n "$a" addr add 10.215.0.1/24 dev a0; ip -n "$a" link set a0 up
ip -n "$b" addr add 10.215.0.2/24 dev b0; ip -n "$b" link set b0 up
ip netns exec "$mid" vde_switch --daemon --hub --tap tapA --sock "$dir/switch" \
    --pidfile "$dir/switch.pid" </dev/null >"$dir/switch.log" 2>&1
sleep 0.5
ip netns exec "$mid" setsid -f sh -c "echo \$\$ > '$dir/wirefilter.pid'; exec sleep infinity | wirefilter -v '$dir/switch:tap://tapB' -d $((delay / 2))" \
    </dev/null >"$dir/wirefilter.log" 2>&1
sleep 1
ip netns exec "$a" ping -n -c 3 -I a0 10.215.0.2 | tail -1
NODE_LATENCY_BENCH_INTERFACE=a0 NODE_LATENCY_BENCH_TARGET=10.215.0.2 NODE_LATENCY_BENCH_NODES=$nodes \
    NODE_LATENCY_BENCH_BALLAST_MB=$ballast \
    ip netns exec "$a" "$build/bench/NodeLatencyBench" --benchmark_filter=LatencyRun
