#!/bin/bash
# Idle cost of a connected tunnel: the client engine (quil0 up, legs to the
# node, no traffic) and the node, each as a share of one core over SECONDS
# (60 by default), with the context switches a second of each. Lab of three
# namespaces made and deleted by this script (bench/node/lab.sh). Needs root.
#   bench/node/idle.sh [--seconds N]
# Goals: client under 0.5 % of a core, node under 0.2 %.
set -euo pipefail
seconds=60
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j2 --target qv_test_node_program qv_lab_target qv_node_bench_client >/dev/null
bin=$root/build/default
node_bin=$bin/testing/node/qv_test_node
target_bin=$bin/testing/target/qv_lab_target
client_bin=$bin/bench/node/qv_node_bench_client

tag=qvidle-$$
source "$root/bench/node/lab.sh"
lab_up "host = web.test 10.77.2.2"
ip -n "$cns" route add default via 10.77.1.2 dev c0
mkdir -p "/etc/netns/$cns"
echo "nameserver 10.0.0.53" >"/etc/netns/$cns/resolv.conf"
mkfifo "$work/ctl"
# Not through a function: $! must be the driver's own pid (ip netns exec execs it).
ip netns exec "$cns" "$client_bin" tunnel 10.77.1.2:8443 "$node_secret" "$static_public" "$token" <"$work/ctl" >"$work/client.out" 2>&1 &
client_pid=$!
pids+=($client_pid)
exec 9>"$work/ctl"
for _ in $(seq 150); do grep -q connected "$work/client.out" && break; sleep 0.1; done
grep -q connected "$work/client.out" || { echo "client engine did not connect" >&2; cat "$work/client.out" >&2; exit 1; }
# One flow through the tunnel first, so the idle figure is of a tunnel that
# has carried traffic (a kept-alive flow of the stack, legs warmed up).
ip netns exec "$cns" curl -sf -o /dev/null --max-time 30 "http://web.test:8080/bytes/1048576" ||
  { echo "a flow through the tunnel failed" >&2; exit 1; }
sleep 2

# CPU nanoseconds run by every thread of a process, and its context switches.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s + 0 }'
}
c0=$(cpu_ns "$client_pid"); n0=$(cpu_ns "$node_pid"); cs0=$(switches "$client_pid"); ns0=$(switches "$node_pid")
t0=$(date +%s.%N)
sleep "$seconds"
t1=$(date +%s.%N)
c1=$(cpu_ns "$client_pid"); n1=$(cpu_ns "$node_pid"); cs1=$(switches "$client_pid"); ns1=$(switches "$node_pid")
share() { awk -v a="$1" -v b="$2" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 / (e - s) * 100 }'; }
rate() { awk -v a="$1" -v b="$2" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.1f", (b - a) / (e - s) }'; }
echo "idle over ${seconds} s (load $(cut -d' ' -f1-3 /proc/loadavg)):"
echo "client: $(share "$c0" "$c1") % of a core, $(rate "$cs0" "$cs1") context switches/s"
echo "node: $(share "$n0" "$n1") % of a core, $(rate "$ns0" "$ns1") context switches/s"
exec 9>&-
for _ in $(seq 100); do grep -q stopped "$work/client.out" && break; sleep 0.1; done
