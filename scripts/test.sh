#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the unit tests under
# ThreadSanitizer. QUORIN_WERROR=ON turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

configure=()
[[ "${QUORIN_WERROR:-OFF}" == ON ]] && configure+=(-DQUORIN_WERROR=ON)

status=0
for preset in debug tsan; do
  cmake --preset "$preset" "${configure[@]}" >/dev/null
  cmake --build --preset "$preset"
done
for preset in debug tsan; do
  echo "== ctest --preset $preset"
  ctest --preset "$preset" || status=1
done
exit $status
