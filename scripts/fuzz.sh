#!/usr/bin/env bash
# Fuzzes the parsers that outside input reaches, each with libFuzzer for a
# bounded time: scripts/fuzz.sh [SECONDS] [TARGET...] (default 60 s, every
# target). Builds with Debian's clang 14 in a tree of its own (build/fuzz),
# every library with fuzzing coverage; installs clang when it is missing.
# The grown corpora stay there; a crashing input is left in the working
# directory, and the script fails when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build/fuzz

declare -A corpus=(
  [profile_filter_fuzz]=service/profile/testdata/filter_corpus
  [profile_parser_fuzz]=service/profile/testdata/parser_corpus
  [utils_scutil_fuzz]=service/utils/testdata/scutil_corpus
  [watch_dns_fuzz]=service/watch/testdata/dns_corpus
  [sprofile_merge_fuzz]=service/sprofile/testdata/merge_corpus
  [handlers_request_fuzz]=service/handlers/testdata/request_corpus
  [handlers_imported_fuzz]=service/handlers/testdata/imported_corpus
)
declare -A options=(
  [profile_filter_fuzz]=-dict=service/profile/testdata/filter.dict
)
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${!corpus[@]}")
for t in "${targets[@]}"; do
  [[ -n ${corpus[$t]:-} ]] || { echo "fuzz: no target $t (${!corpus[*]})" >&2; exit 2; }
done

bash scripts/install-deps.sh
llvm=/usr/lib/llvm-14
if ! command -v clang++-14 >/dev/null || ! compgen -G "$llvm/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; else SUDO=; fi
  echo "fuzz: installing clang 14 and its fuzzing runtime"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev >/dev/null
fi

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORIN_SANITIZE=address,undefined -DQUORIN_FUZZ=ON >/dev/null
cmake --build "$build" -j 6 --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  source_dir=$(dirname "$(dirname "${corpus[$t]}")")
  grown="$build/corpus/$t"
  mkdir -p "$grown"
  cp -n "${corpus[$t]}"/* "$grown/"
  echo "fuzz: $t for ${seconds}s"
  "$build/$source_dir/$t" -max_total_time="$seconds" -max_len=4096 ${options[$t]:-} "$grown" || status=1
done
exit $status
