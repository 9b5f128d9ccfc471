#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and starts the service in
# development mode inside the sandbox, with the macOS stand-ins, the bundle
# and Debian's OpenVPN in place. Its API socket and key are linked into
# build/dev/ on the host; Ctrl-C shuts it down.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug

export QUORIN_STANDINS_BIN="$PWD/build/debug/standins"
service="$PWD/build/debug/service/quorin-service"
links="$PWD/build/dev"

# The build tree is read-only inside the sandbox, and the development
# directory lies beside the program's: it runs from a copy.
readonly inside=/opt/quorin-dev/bin/quorin-service
readonly insideDev=/opt/quorin-dev/dev

# Once the service listens, links its socket and key, as the host sees the
# sandbox's root, into build/dev/. $1 is the sandbox's process, whose child
# is the sandbox's first process.
announce() {
  local sandbox=$1 self=$BASHPID init root socket
  # Links on the way resolve against the host's root: /var/run is one.
  socket=$(realpath -m /var/run/quorin.sock)
  for _ in $(seq 300); do
    init=$(pgrep -P "$sandbox" | grep -vx "$self" | head -n1 || true)
    root=/proc/$init/root
    if [[ -n $init && -S $root$socket && -s $root$insideDev/auth ]]; then
      mkdir -p "$links"
      ln -sfn "$root$socket" "$links/quorin.sock"
      ln -sfn "$root$insideDev/auth" "$links/quorin.auth"
      ln -sfn "$root$insideDev/log/quorin.log" "$links/quorin.log"
      echo "dev: the service listens on $links/quorin.sock; its key is in $links/quorin.auth," \
        "its log in $links/quorin.log. Ctrl-C stops it." >&2
      return
    fi
    kill -0 "$sandbox" 2>/dev/null || return
    sleep 0.2
  done
  echo "dev: the service did not start listening" >&2
}

announce $$ &
exec tests/sandbox/sandbox.sh bash -c '
  dst=$1 src=$2
  shift 2
  mkdir -p "${dst%/*}" && cp "$src" "$dst" && exec "$dst" -dev "$@"' dev "$inside" "$service" "$@"
