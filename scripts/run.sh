#!/usr/bin/env bash
# The main job: the desktop client connecting through a node, in a local lab.
#
#   sudo scripts/run.sh              the window on your display; sign in, connect
#   sudo scripts/run.sh --headless   the same under Xvfb, driven to connect,
#                                    carry HTTP and UDP and disconnect; exit 0
#                                    only when every step passed
#
# Installs what is missing, builds, then makes four network namespaces of its
# own (their names carry this script's pid):
#   client  the desktop program, its TUN adapter and routes
#   node    qv_test_node, the only way from the client to the target
#   target  an HTTP file server and a UDP echo, known by name to the node
#   api     the account API mock, serving an account and a node list that
#           points at that node
# Everything runs inside them; the host's routing is never touched. Ctrl-C or
# any failure stops every process, and the namespaces, adapter and routes go
# with them; the host's state is compared before and after.
#
# QV_RUN_SKIP_BUILD=1 uses what an earlier build left (the CI lab test does).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$repo/build/default
headless=0
for arg in "$@"; do
  case $arg in
    --headless) headless=1 ;;
    -h | --help)
      sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "run.sh: unknown argument $arg (try --help)" >&2
      exit 2
      ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh needs root: it makes network namespaces and a TUN device (sudo scripts/run.sh)" >&2
  exit 2
fi

say() { printf '[run] %s\n' "$*"; }
fail() {
  printf '[run] FAILED: %s\n' "$*" >&2
  exit 1
}

if [ "${QV_RUN_SKIP_BUILD:-0}" != "1" ]; then
  bash scripts/install-deps.sh
  say "building the web front end"
  (cd ui && npm ci --no-audit --no-fund --silent && npm run build --silent >/dev/null)
  say "building the desktop program, the node and the driver"
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
  cmake --preset default >/dev/null
  cmake --build --preset default -j "${QV_RUN_JOBS:-$(nproc)}" --target quillvane-vpn qv_test_node_program qv_run_driver
fi
for f in "$build/app/quillvane-vpn" "$build/testing/node/qv_test_node" "$build/testing/run/qv_run_driver" \
  ui/node_modules/.bin/tsc; do
  [ -x "$f" ] || fail "$f is missing (run without QV_RUN_SKIP_BUILD)"
done

tag="qvrun-$$"
ns_client=$tag-client ns_node=$tag-node ns_target=$tag-target ns_api=$tag-api
all_ns=("$ns_client" "$ns_node" "$ns_target" "$ns_api")
work=$(mktemp -d "/tmp/$tag.XXXXXX")
shot=${QV_RUN_SHOT:-$build/run/connected.png}
started=()

# What the host has before: its routes and links. Checked again at the end.
host_state() {
  ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort
  ip route show table main
  ip -6 route show table main
}
before=$(host_state)

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  # Every process in our namespaces was started by this script (the
  # programs, their children, the web processes and Xvfb).
  local pids=("${started[@]}")
  for ns in "${all_ns[@]}"; do
    [ -e "/run/netns/$ns" ] && pids+=($(ip netns pids "$ns" 2>/dev/null))
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null
    for _ in $(seq 50); do
      local alive=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
      [ $alive = 0 ] && break
      sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null
  fi
  wait 2>/dev/null
  # The adapter and its routes live in the client namespace and go with it.
  for ns in "${all_ns[@]}"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns"
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$work"

  local left=()
  for ns in "${all_ns[@]}"; do
    [ -e "/run/netns/$ns" ] && left+=("namespace $ns")
    [ -e "/etc/netns/$ns" ] && left+=("/etc/netns/$ns")
  done
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left+=("process $p"); done
  local after
  after=$(host_state)
  if [ "$before" != "$after" ]; then
    left+=("host links or routes changed: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | tr '\n' ' ')")
  fi
  if [ ${#left[@]} -gt 0 ]; then
    printf '[run] left behind: %s\n' "${left[@]}" >&2
    [ $status -eq 0 ] && status=1
  else
    say "clean: no namespace, process, TUN device or route left; host routes and links as before"
  fi
  exit $status
}
trap cleanup EXIT
trap 'echo; say "interrupted"; exit 130' INT TERM

# Waits until FILE has a line matching PATTERN, or fails with WHAT.
wait_line() {
  local file=$1 pattern=$2 what=$3 pid=$4
  for _ in $(seq 300); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "$what exited: $(tail -5 "$file")"
    sleep 0.1
  done
  fail "$what did not start in 30 s: $(tail -5 "$file")"
}

say "namespaces ${all_ns[*]}"
for ns in "${all_ns[@]}"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
# Each pair is made inside a namespace, so no link ever exists on the host.
ip -n "$ns_client" link add c0 type veth peer name n0 netns "$ns_node"
ip -n "$ns_node" link add n1 type veth peer name t0 netns "$ns_target"
ip -n "$ns_client" link add a0 type veth peer name p0 netns "$ns_api"
ip -n "$ns_client" addr add 10.77.1.2/24 dev c0
ip -n "$ns_node" addr add 10.77.1.1/24 dev n0
ip -n "$ns_node" addr add 10.77.2.1/24 dev n1
ip -n "$ns_target" addr add 10.77.2.2/24 dev t0
ip -n "$ns_client" addr add 10.77.3.2/24 dev a0
ip -n "$ns_api" addr add 10.77.3.1/24 dev p0
for l in "$ns_client c0" "$ns_client a0" "$ns_node n0" "$ns_node n1" "$ns_target t0" "$ns_api p0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$ns_client" route add default via 10.77.1.1 dev c0
# The node forwards nothing: the target is reachable from the client only
# through the tunnel.
ip netns exec "$ns_node" sysctl -qw net.ipv4.ip_forward=0
# Names: the client asks the tunnel's DNS (ip netns exec mounts these files
# over /etc for the client namespace only); the node's own table knows the
# target.
mkdir -p "/etc/netns/$ns_client"
printf 'nameserver 10.8.0.1\n' >"/etc/netns/$ns_client/resolv.conf"
printf '127.0.0.1 localhost\n' >"/etc/netns/$ns_client/hosts"

say "target: http://files.lab.test/blob.bin and UDP echo on files.lab.test:7007"
mkdir -p "$work/www" "$work/home"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/www/blob.bin"
sha=$(sha256sum "$work/www/blob.bin" | cut -d' ' -f1)
ip netns exec "$ns_target" node testing/run/target.mjs 10.77.2.2 80 7007 "$work/www" >"$work/target.log" 2>&1 &
started+=($!)
wait_line "$work/target.log" '^ready' "the target" $!

say "node: qv_test_node on 10.77.1.1:443"
# Fresh keys every run: the node's X25519 static secret, its public key for
# the node list, and the secret it shares with its clients.
read -r static_secret static_public node_secret < <(node -e '
const c = require("node:crypto");
const j = c.generateKeyPairSync("x25519").privateKey.export({ format: "jwk" });
const hex = (b) => Buffer.from(b, "base64url").toString("hex");
console.log(hex(j.d), hex(j.x), c.randomBytes(32).toString("hex"));')
(
  umask 077
  cat >"$work/node.conf" <<EOF
listen = 10.77.1.1:443
static_secret = $static_secret
node_secret = $node_secret
allow_local_targets = true
exit = true
acks = true
host = files.lab.test 10.77.2.2
resolver = table
log = info
EOF
)
ip netns exec "$ns_node" "$build/testing/node/qv_test_node" --config "$work/node.conf" >"$work/node.log" 2>&1 &
started+=($!)
wait_line "$work/node.log" '^listening' "the node" $!

say "account API mock on 10.77.3.1"
cat >"$work/node.json" <<EOF
{"id": "lab-1", "name": "Lab node", "country_code": "NL", "ip_address": "10.77.1.1", "port": 443,
 "sni_domain": "node.lab.test", "status": "online", "current_load": 5,
 "tunnel_address": "10.8.0.2", "tunnel_prefix": 24, "tunnel_dns": "10.8.0.1", "tunnel_mtu": 1380,
 "quvo_secret": "$node_secret", "quvo_static_public": "$static_public"}
EOF
ui/node_modules/.bin/tsc --outDir "$work/api" --rootDir "$repo" --module nodenext --moduleResolution nodenext \
  --target es2022 --strict --skipLibCheck --types node --typeRoots ui/node_modules/@types testing/run/lab_api.mts
echo '{"type": "module"}' >"$work/api/package.json"
ip netns exec "$ns_api" node "$work/api/testing/run/lab_api.mjs" 10.77.3.1 8080 "$work/node.json" >"$work/api.log" 2>&1 &
started+=($!)
wait_line "$work/api.log" '^ready' "the account API mock" $!
bases=$(sed -n 's/^ready //p' "$work/api.log")
# The lab has no way out: the client fetches no blocklist.
printf '{"account_api": %s, "blocklist_url": ""}\n' "$bases" >"$work/settings.json"

# The client's own profile (a fresh sign-in every run), settings and display.
client_env=(env HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache"
  XDG_DATA_HOME="$work/home/data" QUILLVANE_SETTINGS="$work/settings.json")

if [ $headless = 1 ]; then
  mkdir -p "$(dirname "$shot")"
  rm -f "$shot"
  say "client: the desktop program under Xvfb, driven through its page"
  set +e
  (cd "$work" && ip netns exec "$ns_client" "${client_env[@]}" timeout -s KILL 240 \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$build/testing/run/qv_run_driver" \
    http://files.lab.test/blob.bin "$sha" files.lab.test:7007 "$shot") &
  started+=($!)
  wait $!
  rc=$?
  set -e
  [ $rc -eq 0 ] || {
    echo "--- node log (last lines)"
    tail -20 "$work/node.log"
    fail "the headless run (exit $rc)"
  }
  # The disconnect itself removed the adapter and its routes (the namespace
  # going away would hide a leak of the program's own).
  if ip -n "$ns_client" link show quil0 >/dev/null 2>&1 || ip -n "$ns_client" route show | grep -q quil0; then
    fail "the adapter quil0 or its routes outlived the disconnect: $(ip -n "$ns_client" route show | tr '\n' ' ')"
  fi
  say "disconnected: adapter quil0 and its routes are gone from the client namespace"
  say "screenshot of the connected window: $shot"
  say "PASSED"
else
  [ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run with --headless, or from a desktop session"
  say "client: the window opens on $DISPLAY; sign in (anonymous), pick the lab node and connect."
  say "in the client namespace: sudo ip netns exec $ns_client curl http://files.lab.test/blob.bin -o /dev/null"
  say "close the window or press Ctrl-C to end; everything is removed then"
  client_env+=(DISPLAY="$DISPLAY")
  [ -n "${XAUTHORITY:-}" ] && client_env+=(XAUTHORITY="$XAUTHORITY")
  ip netns exec "$ns_client" "${client_env[@]}" "$build/app/quillvane-vpn" &
  started+=($!)
  wait $! || true
fi
