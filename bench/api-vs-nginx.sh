#!/usr/bin/env bash
# bench/api-vs-nginx.sh: GET /status of the API (release build, real headers)
# beside nginx on a unix socket, one client for both, in one run inside the
# test sandbox; prints both sets of figures and the ratios. Needs nginx.
#   cmake --preset release && cmake --build --preset release && bench/api-vs-nginx.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${QUORIN_SANDBOX_INSIDE:-} != 1 ]]; then
  QUORIN_SANDBOX_INSIDE=1 exec bash tests/sandbox/sandbox.sh bash "$0" "$@"
fi
server=build/release/bench/api_bench_server
# The shared anchor sits beside the main checkout; a worktree names it.
anchor=${NGINX_ANCHOR:-../shared/bench/nginx-anchor.sh}
# As many nginx workers as the server has I/O threads.
export NGINX_WORKERS=${NGINX_WORKERS:-2}
key=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
socket=/tmp/api-bench.sock
"$server" "$socket" "$key" &
trap 'kill $!' EXIT
sleep 0.5
bash "$anchor" "$socket" "User-Agent: quorin" "Auth-Key: $key" | tee /tmp/api-bench.out
# Ours over nginx's, per case: p50 latency, and throughput.
awk 'BEGIN { n = 0 } /^requests/ { rps[n] = $6; p50[n] = $8; n++ }
     END { split("keep-alive,new-connection,64-keep-alive", name, ",")
           for (i = 0; i < 3; i++) printf "%s: p50 %.2fx, throughput %.2fx\n", name[i + 1], p50[i + 3] / p50[i], rps[i + 3] / rps[i] }' /tmp/api-bench.out
