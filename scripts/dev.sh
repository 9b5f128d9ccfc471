#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and starts the service in
# development mode inside the sandbox, with the macOS stand-ins in place.
# Until the program exists it opens a shell in that sandbox instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug

export QUORIN_STANDINS_BIN="$PWD/build/debug/standins"
service="$PWD/build/debug/service/quorin-service"
if [[ -x "$service" ]]; then
  exec tests/sandbox/sandbox.sh "$service" -dev "$@"
fi
echo "dev: no service program yet; opening a shell in the sandbox" >&2
exec tests/sandbox/sandbox.sh bash
