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
cns=$tag-client
nns=$tag-node
tns=$tag-target
work=$(mktemp -d /tmp/$tag-XXXXXX)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for n in "$cns" "$nns" "$tns"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$nns"; ip netns add "$tns"; ip netns add "$cns"
for n in "$cns" "$nns" "$tns"; do ip -n "$n" link set lo up; done
ip -n "$cns" link add c0 type veth peer name n0 netns "$nns"
ip -n "$nns" link add n1 type veth peer name t0 netns "$tns"
ip -n "$cns" addr add 10.77.1.1/24 dev c0
ip -n "$nns" addr add 10.77.1.2/24 dev n0
ip -n "$nns" addr add 10.77.2.1/24 dev n1
ip -n "$tns" addr add 10.77.2.2/24 dev t0
ip -n "$cns" link set c0 up; ip -n "$nns" link set n0 up; ip -n "$nns" link set n1 up; ip -n "$tns" link set t0 up
ip -n "$tns" route add default via 10.77.2.1

token=$(openssl rand -hex 16)
node_secret=$(openssl rand -hex 32)
umask 077
cat >"$work/node.conf" <<EOF
listen = 10.77.1.2:8443
static_secret = $(openssl rand -hex 32)
node_secret = $node_secret
token = $token
allow_local_targets = true
log = warn
EOF

ip netns exec "$tns" "$target_bin" 10.77.2.2 >"$work/target.out" &
pids+=($!)
# Not through a function: $! must be the node's own pid (ip netns exec execs it).
ip netns exec "$nns" "$node_bin" --config "$work/node.conf" >"$work/node.out" &
node_pid=$!
pids+=($node_pid)
for _ in $(seq 100); do
  grep -q '^listening' "$work/node.out" 2>/dev/null && grep -q ready "$work/target.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^listening' "$work/node.out" || { echo "node did not start" >&2; exit 1; }
static_public=$(awk '/^static_public/ {print $2}' "$work/node.out")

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
