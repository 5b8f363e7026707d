#!/usr/bin/env bash
# A build without VITE_* settings and without a settings file signs in: the
# desktop window's page uses the account API bases it was built with, and
# the window's policy admits them. The lab answers at those very bases: a
# network namespace of its own whose hosts file points the bases' hosts at
# addresses of a veth pair inside it (the web engine refuses names that
# resolve to loopback), where the account API mock listens over HTTPS with a
# certificate of a test authority that only this namespace trusts.
#
#   sudo testing/run/default_bases.sh       (after a build; CTest default_bases_headless)
#
# Nothing leaves the namespace; it, its /etc/netns files and every process
# go at the end, also on failure.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=$repo/build/default
record=ui/dist/build-settings.json
say() { printf '[bases] %s\n' "$*"; }
fail() {
  printf '[bases] FAILED: %s\n' "$*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: it makes a network namespace"
for f in "$build/testing/run/qv_run_driver" ui/node_modules/.bin/tsc "$record"; do
  [ -e "$f" ] || fail "$f is missing: build the page (ui: npm run build) and the program first"
done
unset QUILLVANE_SETTINGS
if env | grep -q '^VITE_'; then say "note: VITE_* variables are set here; they do not change the built page under test"; fi

ns="qvdesktop-bases-$$"
work=$(mktemp -d "/tmp/$ns.XXXXXX")
started=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  local pids=("${started[@]}")
  [ -e "/run/netns/$ns" ] && pids+=($(ip netns pids "$ns" 2>/dev/null))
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
  [ -e "/run/netns/$ns" ] && ip netns del "$ns"
  rm -rf "/etc/netns/$ns" "$work"
  if [ -e "/run/netns/$ns" ] || [ -e "/etc/netns/$ns" ]; then
    echo "[bases] left behind: namespace $ns" >&2
    [ $status -eq 0 ] && status=1
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The page's bases, and their hosts, each on an address of its own.
mapfile -t hosts < <(node -e '
const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
for (const b of r.accountApi) console.log(new URL(b).hostname);' "$record")
[ ${#hosts[@]} -eq 3 ] || fail "$record names ${#hosts[@]} bases, not 3"
[ "$(printf '%s\n' "${hosts[@]}" | sort -u | wc -l)" -eq 3 ] || fail "the bases share a host; this lab needs three"
say "the page's bases: $(cat "$record")"

ip netns add "$ns"
ip -n "$ns" link set lo up
# Both ends inside the namespace: the API's addresses exist nowhere else.
ip -n "$ns" link add b0 type veth peer name b1
addrs=(10.79.0.2 10.79.0.3 10.79.0.4)
for a in "${addrs[@]}"; do ip -n "$ns" addr add "$a/24" dev b1; done
ip -n "$ns" link set b0 up
ip -n "$ns" link set b1 up
mkdir -p "/etc/netns/$ns/ssl/certs"
{
  echo "127.0.0.1 localhost"
  for i in 0 1 2; do echo "${addrs[$i]} ${hosts[$i]}"; done
} >"/etc/netns/$ns/hosts"

# A test authority, trusted inside the namespace only, and the API's certificate.
san=$(printf 'DNS:%s,' "${hosts[@]}")
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=quillvane lab authority" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=${hosts[0]}" -keyout "$work/api.key" -out "$work/api.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "${san%,}" >"$work/ext"
openssl x509 -req -days 1 -in "$work/api.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -extfile "$work/ext" -out "$work/api.crt" 2>/dev/null
cp "$work/ca.crt" "/etc/netns/$ns/ssl/certs/ca-certificates.crt"

ui/node_modules/.bin/tsc --outDir "$work/api" --rootDir "$repo" --module nodenext --moduleResolution nodenext \
  --target es2022 --strict --skipLibCheck --types node --typeRoots ui/node_modules/@types testing/run/bases_api.mts
echo '{"type": "module"}' >"$work/api/package.json"
ip netns exec "$ns" node "$work/api/testing/run/bases_api.mjs" "$record" "$work/api.key" "$work/api.crt" \
  "${addrs[@]}" >"$work/api.log" 2>&1 &
started+=($!)
for _ in $(seq 300); do
  grep -q '^ready' "$work/api.log" && break
  kill -0 "${started[0]}" 2>/dev/null || fail "the API mock exited: $(tail -5 "$work/api.log")"
  sleep 0.1
done
grep -q '^ready' "$work/api.log" || fail "the API mock did not start"

shot=${QV_BASES_SHOT:-$build/run/default-bases.png}
mkdir -p "$(dirname "$shot")" "$work/home"
say "the desktop page, no settings file: sign in at the built-in bases"
set +e
(cd "$work" && ip netns exec "$ns" env HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
  XDG_CACHE_HOME="$work/home/cache" XDG_DATA_HOME="$work/home/data" timeout -s KILL 180 \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$build/testing/run/qv_run_driver" --sign-in "$shot")
rc=$?
set -e
[ $rc -eq 0 ] || fail "the sign-in at the built-in bases (exit $rc); API log: $(tail -5 "$work/api.log" | tr '\n' ' ')"
say "PASSED"
