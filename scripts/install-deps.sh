#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libasio-dev libssl-dev libsodium-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libre2-dev libldns-dev libcurl4-openssl-dev
  libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  libmicrohttpd-dev libsystemd-dev dpkg-dev
  libwebkit2gtk-4.1-dev xvfb xauth minisign
  iproute2 iptables iperf3 curl tshark openssl
  nodejs chromium clang lld
  fonts-noto-core fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
