#!/usr/bin/env bash
# bench/footprint.sh: the service at idle after start-up, with no connection,
# beside an idle Debian openvpn client connected to a local test server:
# resident memory, CPU share of one core and threads over 60 s, from /proc.
# Runs inside the test sandbox on the release build:
#   cmake --preset release && cmake --build --preset release && bench/footprint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${QUORIN_SANDBOX_INSIDE:-} != 1 ]]; then
  export QUORIN_STANDINS_BIN=$PWD/build/release/standins
  QUORIN_SANDBOX_INSIDE=1 exec bash tests/sandbox/sandbox.sh bash "$0" "$@"
fi
settle=${SETTLE:-35} span=${SPAN:-60}
pki=/tmp/footprint
bash tests/support/openvpn_server.sh "$pki" >/dev/null
/usr/sbin/openvpn --config "$pki/server.conf" --daemon
printf 'alice\nsecret\n' >"$pki/client.auth"
/usr/sbin/openvpn --config "$pki/client.ovpn" --auth-user-pass "$pki/client.auth" --log "$pki/client.log" &
client=$!
build/release/service/quorin-service 2>/dev/null &
service=$!
for _ in $(seq 100); do [[ -S /var/run/quorin.sock ]] && break; sleep 0.1; done
grep -q "Initialization Sequence Completed" "$pki/client.log" || sleep 2
sleep "$settle"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
declare -A before
for pid in $service $client; do before[$pid]=$(ticks "$pid"); done
sleep "$span"
hz=$(getconf CLK_TCK)
show() {
  local name=$1 pid=$2 rss threads used
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  threads=$(awk '/^Threads/ { print $2 }' "/proc/$pid/status")
  used=$(($(ticks "$pid") - before[$pid]))
  awk -v n="$name" -v r="$rss" -v t="$threads" -v u="$used" -v hz="$hz" -v s="$span" \
    'BEGIN { printf "%-15s rss %6.1f MB  cpu %6.3f%% of one core  threads %d\n", n, r / 1024, 100 * u / hz / s, t }'
}
show quorin-service "$service"
show openvpn-client "$client"
kill "$service" "$client"
