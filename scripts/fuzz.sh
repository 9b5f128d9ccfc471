#!/usr/bin/env bash
# Fuzzes the configuration filter with libFuzzer for a bounded time:
# scripts/fuzz.sh [SECONDS] (default 60). Needs Debian's clang; builds in a
# tree of its own (build/fuzz), keeps the grown corpus there, and leaves any
# crashing input in the working directory. Builds with $JOBS jobs (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz
data=service/profile/testdata

# Boost.Stacktrace's backend header lies among GCC's own headers, which
# clang does not search.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS="-idirafter $(gcc -print-file-name=include)" >/dev/null
cmake --build "$build" --target profile_filter_fuzz -j "${JOBS:-6}"
mkdir -p "$build/filter_corpus"
cp -n "$data"/filter_corpus/* "$build/filter_corpus/"
exec "$build/service/profile/profile_filter_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -dict="$data/filter.dict" "$build/filter_corpus"
