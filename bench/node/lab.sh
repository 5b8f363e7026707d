# The node benches' lab: three namespaces (client, node, target) joined by
# veth pairs, the lab target and the node program running in theirs, all
# deleted on exit. Sourced; needs root and $tag, $node_bin, $target_bin.
# lab_up sets cns, nns, tns, work, pids, node_pid, token, node_secret and
# static_public; its argument is more lines for the node's config.

lab_down() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for n in "$cns" "$nns" "$tns"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "/etc/netns/$cns" "$work"
}

lab_up() {
  cns=$tag-client
  nns=$tag-node
  tns=$tag-target
  work=$(mktemp -d "/tmp/$tag-XXXXXX")
  pids=()
  trap lab_down EXIT INT TERM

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
  cat >"$work/node.conf" <<CONF
listen = 10.77.1.2:8443
static_secret = $(openssl rand -hex 32)
node_secret = $node_secret
token = $token
allow_local_targets = true
resolver = table
log = warn
$1
CONF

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
}
