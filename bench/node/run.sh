#!/bin/bash
# Node and VPN goodput in a lab of three namespaces (client, node, target)
# made and deleted by this script, each figure as a ratio to the same
# transfer over kernel TCP straight from the client to the target (routed by
# the node namespace's kernel) in the same run. Needs root. By hand:
#   bench/node/run.sh [--mib N] [--tunnel-only]
# Legs:   client legs -> qv_test_node -> target HTTP, 1 and 4 flows, and CONNECT-to-first-byte.
# Tunnel: curl through quil0 -> legs -> qv_test_node -> target, download and
#         upload, 1 and 16 flows, and the CPU seconds per GiB and context
#         switches per MiB of the client process and of the node, each way.
set -euo pipefail
mib=256
tunnel_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib=$2; shift 2 ;;
    --tunnel-only) tunnel_only=1; shift ;;
    *) echo "usage: $0 [--mib N] [--tunnel-only]" >&2; exit 2 ;;
  esac
done
bytes=$((mib * 1024 * 1024))

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j2 --target qv_test_node_program qv_lab_target qv_node_bench_client >/dev/null
bin=$root/build/default
node_bin=$bin/testing/node/qv_test_node
target_bin=$bin/testing/target/qv_lab_target
client_bin=$bin/bench/node/qv_node_bench_client

tag=qvbench-$$
source "$root/bench/node/lab.sh"
lab_up "host = web.test 10.77.2.2"
ip -n "$cns" route add default via 10.77.1.2 dev c0
# The direct baseline: the target subnet through the node namespace's kernel
# (more specific than the adapter's routes, so names still take the tunnel).
ip -n "$cns" route add 10.77.2.0/24 via 10.77.1.2
ip netns exec "$nns" sysctl -qw net.ipv4.ip_forward=1

in_client() { ip netns exec "$cns" "$@"; }
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }

if [ "$tunnel_only" = 0 ]; then
echo "== legs: client -> node -> target, ${mib} MiB per run"
for flows in 1 4; do
  per=$((bytes / flows))
  t=$(in_client "$client_bin" legs 10.77.1.2:8443 "$node_secret" "$static_public" "$token" 10.77.2.2:8080 "$per" "$flows")
  d=$(in_client "$client_bin" direct 10.77.2.2:8080 "$per" "$flows")
  tg=$(echo "$t" | field goodput_mbit); dg=$(echo "$d" | field goodput_mbit)
  echo "flows $flows: node ${tg} Mbit/s, direct ${dg} Mbit/s, ratio $(ratio "$tg" "$dg") (complete: $(echo "$t" | field complete))"
done
tf=0; df=0
for _ in 1 2 3 4 5; do
  t=$(in_client "$client_bin" legs 10.77.1.2:8443 "$node_secret" "$static_public" "$token" 10.77.2.2:8080 1000 1)
  d=$(in_client "$client_bin" direct 10.77.2.2:8080 1000 1)
  tf=$(awk -v a="$tf" -v b="$(echo "$t" | field first_byte_ms)" 'BEGIN { print a + b }')
  df=$(awk -v a="$df" -v b="$(echo "$d" | field first_byte_ms)" 'BEGIN { print a + b }')
done
echo "CONNECT-to-first-byte (mean of 5): node $(awk -v a="$tf" 'BEGIN { printf "%.2f", a / 5 }') ms," \
  "direct $(awk -v a="$df" 'BEGIN { printf "%.2f", a / 5 }') ms, ratio $(ratio "$tf" "$df")"

echo "== udp echo: client legs -> node -> target UDP echo, both ways busy, 1200-byte datagrams, 5 s per run"
for window in 1 32; do
  u=$(in_client "$client_bin" udp 10.77.1.2:8443 "$node_secret" "$static_public" "$token" 10.77.2.2:7001 5 1200 "$window")
  echo "window $window: $(echo "$u" | field goodput_mbit) Mbit/s echoed, delivered $(echo "$u" | field delivered)" \
    "($(echo "$u" | field echoed) of $(echo "$u" | field sent))"
done
fi

echo "== tunnel: curl -> quil0 -> legs -> node -> target, ${mib} MiB per run"
mkdir -p "/etc/netns/$cns"
echo "nameserver 10.0.0.53" >"/etc/netns/$cns/resolv.conf"
mkfifo "$work/ctl"
# Not through the function: $! must be the driver's own pid (ip netns exec execs it).
ip netns exec "$cns" "$client_bin" tunnel 10.77.1.2:8443 "$node_secret" "$static_public" "$token" <"$work/ctl" >"$work/client.out" 2>&1 &
client_pid=$!
pids+=($client_pid)
exec 9>"$work/ctl"
for _ in $(seq 150); do grep -q connected "$work/client.out" && break; sleep 0.1; done
grep -q connected "$work/client.out" || { echo "client engine did not connect" >&2; cat "$work/client.out" >&2; exit 1; }
# utime+stime in ticks; the command name has no blanks, so the fields count from 1
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Context switches of every thread of a process.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { s += $2 } END { print s + 0 }'
}
hz=$(getconf CLK_TCK)

# Wall seconds of FLOWS parallel curls of one kind against a host.
curl_run() {
  local host=$1 flows=$2 kind=$3 per=$(($bytes / $2)) start end cps=()
  [ -f "$work/up-$per.bin" ] || head -c "$per" /dev/zero >"$work/up-$per.bin"
  start=$(date +%s.%N)
  for _ in $(seq "$flows"); do
    if [ "$kind" = down ]; then
      in_client curl -sf -o /dev/null --max-time 300 "http://$host:8080/bytes/$per" &
    else
      # Streamed from the file (-T): --data-binary @file reads it all into
      # memory inside the timed interval, and fails for a large file.
      in_client curl -sf -o /dev/null --max-time 300 -H 'Expect:' -X POST -T "$work/up-$per.bin" \
        "http://$host:8080/upload" &
    fi
    cps+=($!)
  done
  local failed=0
  for p in "${cps[@]}"; do wait "$p" || failed=$((failed + 1)); done
  end=$(date +%s.%N)
  # A rate of a transfer that did not complete would be a false figure.
  if [ "$failed" -gt 0 ]; then
    echo "$failed of $flows curl runs failed ($kind, $host): no rate" >&2
    return 1
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}
tunnel_cpu=0; tunnel_bytes=0
declare -A kind_client kind_node kind_bytes
echo "load before the tunnel runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in down up; do
  kind_client[$kind]=0; kind_node[$kind]=0; kind_bytes[$kind]=0
  for flows in 1 16; do
    c0=$(cpu "$client_pid"); n0=$(cpu "$node_pid")
    cs0=$(switches "$client_pid"); ns0=$(switches "$node_pid")
    ts=$(curl_run web.test "$flows" "$kind")
    c1=$(cpu "$client_pid"); n1=$(cpu "$node_pid")
    cs1=$(switches "$client_pid"); ns1=$(switches "$node_pid")
    ds=$(curl_run 10.77.2.2 "$flows" "$kind")
    tunnel_cpu=$((tunnel_cpu + c1 - c0)); tunnel_bytes=$((tunnel_bytes + bytes))
    kind_client[$kind]=$((kind_client[$kind] + c1 - c0)); kind_node[$kind]=$((kind_node[$kind] + n1 - n0))
    kind_bytes[$kind]=$((kind_bytes[$kind] + bytes))
    tm=$(awk -v s="$ts" -v b="$bytes" 'BEGIN { printf "%.1f", b * 8 / s / 1e6 }')
    dm=$(awk -v s="$ds" -v b="$bytes" 'BEGIN { printf "%.1f", b * 8 / s / 1e6 }')
    echo "$kind, flows $flows: tunnel ${tm} Mbit/s, direct ${dm} Mbit/s, ratio $(ratio "$tm" "$dm")," \
      "context switches per MiB: client $(awk -v a="$cs0" -v b="$cs1" -v m="$mib" 'BEGIN { printf "%.1f", (b - a) / m }')," \
      "node $(awk -v a="$ns0" -v b="$ns1" -v m="$mib" 'BEGIN { printf "%.1f", (b - a) / m }')" \
      "(load $(cut -d' ' -f1 /proc/loadavg))"
  done
done
per_gib() { awk -v c="$1" -v h="$hz" -v b="$2" 'BEGIN { printf "%.2f", c / h / (b / 1073741824) }'; }
echo "client CPU seconds per GiB through the tunnel: $(per_gib "$tunnel_cpu" "$tunnel_bytes")"
for kind in down up; do
  echo "$kind: CPU seconds per GiB, client $(per_gib "${kind_client[$kind]}" "${kind_bytes[$kind]}")," \
    "node $(per_gib "${kind_node[$kind]}" "${kind_bytes[$kind]}")," \
    "client+node $(per_gib "$((kind_client[$kind] + kind_node[$kind]))" "${kind_bytes[$kind]}")"
done
exec 9>&-
for _ in $(seq 100); do grep -q stopped "$work/client.out" && break; sleep 0.1; done
