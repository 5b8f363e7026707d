#!/bin/bash
# The node's footprint under one session with many streams and under silent
# connections, in a lab of three namespaces (client, node, target) made and
# deleted by this script. Needs root. By hand:
#   bench/node/streams.sh [--count N] [--silent N] [--node BIN]
# Streams: one session opens N streams (default 10000) to the target's echo,
# holds them, closes them; the node's resident memory and descriptors are read
# before, with the streams open, and 5 s and 15 s after they closed.
# Silent: N connections (default 2000) that never send a byte; how many the
# node still holds after 15 s.
# --node runs another build of the node program (the config uses no key an
# older build lacks), to compare.
set -euo pipefail
count=10000
silent=2000
root=$(cd "$(dirname "$0")/../.." && pwd)
node_bin=$root/build/default/testing/node/qv_test_node
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --silent) silent=$2; shift 2 ;;
    --node) node_bin=$2; shift 2 ;;
    *) echo "usage: $0 [--count N] [--silent N] [--node BIN]" >&2; exit 2 ;;
  esac
done

cd "$root"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j2 --target qv_test_node_program qv_lab_target qv_node_bench_client >/dev/null
bin=$root/build/default
target_bin=$bin/testing/target/qv_lab_target
client_bin=$bin/bench/node/qv_node_bench_client

tag=qvstreams-$$
source "$root/bench/node/lab.sh"
lab_up ""

footprint() {
  local rss fds
  rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$node_pid/status")
  fds=$(ls "/proc/$node_pid/fd" | wc -l)
  echo "rss ${rss} MiB, ${fds} descriptors"
}

echo "== one session, $count streams to the target's echo"
echo "before:        $(footprint)"
mkfifo "$work/ctl"
ip netns exec "$cns" "$client_bin" streams 10.77.1.2:8443 "$node_secret" "$static_public" "$token" \
  10.77.2.2:7000 "$count" <"$work/ctl" >"$work/client.out" 2>&1 &
pids+=($!)
exec 9>"$work/ctl"
for _ in $(seq 1800); do grep -q '^open' "$work/client.out" && break; sleep 0.1; done
grep -q '^open' "$work/client.out" || { echo "streams did not settle" >&2; cat "$work/client.out" >&2; exit 1; }
sleep 2
echo "streams open:  $(footprint) ($(grep '^open' "$work/client.out"))"
echo close >&9
for _ in $(seq 600); do grep -q '^closed' "$work/client.out" && break; sleep 0.1; done
sleep 5
echo "5 s after:     $(footprint)"
sleep 10
echo "15 s after:    $(footprint)"
exec 9>&-
sleep 1

echo "== $silent connections that never send a byte"
ip netns exec "$cns" python3 -c '
import socket, sys, time
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("10.77.1.2", 8443))
    except BlockingIOError:
        pass
    socks.append(s)
time.sleep(120)
' "$silent" &
pids+=($!)
for t in 5 15 45; do
  sleep $((t - ${last:-0})); last=$t
  held=$(ip netns exec "$nns" ss -tnp state established "( sport = :8443 )" | grep -c "pid=$node_pid," || true)
  queued=$(ip netns exec "$nns" ss -ltn "( sport = :8443 )" | awk 'NR == 2 {print $2}')
  echo "after ${t} s: node holds $held of them, $queued wait to be accepted; $(footprint)"
done
# Does the node still take a client?
if timeout 20 ip netns exec "$cns" "$client_bin" legs 10.77.1.2:8443 "$node_secret" "$static_public" "$token" \
  10.77.2.2:8080 100000 1 >"$work/late.out" 2>&1; then
  echo "a client connecting now: $(cat "$work/late.out")"
else
  echo "a client connecting now: locked out ($(tail -1 "$work/late.out"))"
fi
