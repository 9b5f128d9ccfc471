#!/usr/bin/env bash
# bench/api-vs-nginx.sh: GET /status of the API (release build, real headers)
# beside nginx on a unix socket, one client for both, in one run inside the
# test sandbox; prints both sets of figures and the ratios, per round and
# their median (QUORIN_BENCH_ROUNDS, 3 by default). Needs nginx.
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
# Rounds of the anchor, each nginx then ours, so that the machine's drift
# falls on both; the ratios are printed per round and as their median.
rounds=${QUORIN_BENCH_ROUNDS:-3}
: >/tmp/api-bench.out
for ((round = 1; round <= rounds; round++)); do
  bash "$anchor" "$socket" "User-Agent: quorin" "Auth-Key: $key" | tee -a /tmp/api-bench.out
done
# Ours over nginx's, per case: p50 latency, and throughput. Each round of
# the anchor prints six result lines: its three cases for nginx, then the
# same three for ours.
awk 'function median(v, n,   i, j, t) {
       for (i = 1; i < n; i++) for (j = i; j > 0 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
       return n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
     }
     BEGIN { n = 0 }
     /^requests/ { rps[n] = $6; p50[n] = $8; n++ }
     END { rounds = int(n / 6); split("keep-alive,new-connection,64-keep-alive", name, ",")
           for (c = 0; c < 3; c++) {
             each = ""
             for (r = 0; r < rounds; r++) {
               lat[r] = p50[6 * r + c + 3] / p50[6 * r + c]; thr[r] = rps[6 * r + c + 3] / rps[6 * r + c]
               each = each sprintf(" %.2f/%.2f", lat[r], thr[r])
             }
             printf "%s: p50 %.2fx, throughput %.2fx (median of %d rounds; p50/throughput per round:%s)\n",
                    name[c + 1], median(lat, rounds), median(thr, rounds), rounds, each
           } }' /tmp/api-bench.out
