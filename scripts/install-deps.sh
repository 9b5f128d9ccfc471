#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the stand-ins need.
# Idempotent and quiet when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-stacktrace1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libssl-dev libsodium-dev libcurl4-openssl-dev
  libre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openvpn openssl ca-certificates iproute2 util-linux procps psmisc curl python3 python3-websockets
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
