#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and starts, inside the sandbox
# (the macOS stand-ins, the bundle and Debian's OpenVPN in place), the
# service in development mode and an OpenVPN test server on 127.0.0.1 for
# it to connect to. On the host, build/dev/ gets profile.json, a profile for
# that server, and, once the service listens, links to its socket, key and
# log, to the server's log and to the stand-ins' state. Ctrl-C shuts both
# down.
#
# QUORIN_DEV_BUILD names a build tree that is already built: no set-up, the
# programs come from there. QUORIN_DEV_DIR takes the place of build/dev.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUORIN_DEV_BUILD:-}
if [[ -z $build ]]; then
  bash scripts/install-deps.sh
  cmake --preset debug >/dev/null
  cmake --build --preset debug
  build=$PWD/build/debug
fi
export QUORIN_STANDINS_BIN="$build/standins"
service="$build/service/quorin-service"
devDir=$(realpath -m -- "${QUORIN_DEV_DIR:-build/dev}")
pki=$devDir/pki

# The build tree is read-only inside the sandbox, and the development
# directory and OpenVPN's programs lie beside the program's: it runs from a
# copy.
readonly inside=/opt/quorin-dev/bin/quorin-service
readonly insideDev=/opt/quorin-dev/dev
readonly insideOpenvpn=/opt/quorin-dev/openvpn_macos
readonly serverLog=/var/log/quorin-dev-openvpn.log

# Made on the first run, and again once they are about to expire.
if ! openssl x509 -checkend 3600 -noout -in "$pki/server.crt" >/dev/null 2>&1; then
  bash tests/support/openvpn_server.sh "$pki" "$serverLog"
fi
# The application sends the user name and password Base64-encoded; its
# file for the profile (conf_path) must exist, or the service forgets it.
/usr/bin/python3 - "$pki/client.ovpn" "$devDir/profile.json" <<'PROFILE'
import base64, json, sys
client, path = sys.argv[1:]
b64 = lambda text: base64.b64encode(text.encode()).decode()
with open(client) as f:
    profile = {"id": "dev", "mode": "ovpn", "split_tunnel": True, "conf_path": path, "data": f.read(),
               "username": b64("alice"), "password": b64("secret")}
with open(path, "w") as f:
    json.dump(profile, f, indent=2)
    f.write("\n")
PROFILE

# Once the service listens and the server runs, links what the host needs,
# as the host sees the sandbox's root, into build/dev/. $1 is the sandbox's
# process, whose child is the sandbox's first process.
announce() {
  local sandbox=$1 self=$BASHPID init root socket
  # Links on the way resolve against the host's root: /var/run is one.
  socket=$(realpath -m /var/run/quorin.sock)
  for _ in $(seq 300); do
    init=$(pgrep -P "$sandbox" | grep -vx "$self" | head -n1 || true)
    root=/proc/$init/root
    if [[ -n $init && -S $root$socket && -s $root$insideDev/auth ]] &&
      grep -qs "Initialization Sequence Completed" "$root$serverLog"; then
      ln -sfn "$root$socket" "$devDir/quorin.sock"
      ln -sfn "$root$insideDev/auth" "$devDir/quorin.auth"
      ln -sfn "$root$insideDev/log/quorin.log" "$devDir/quorin.log"
      ln -sfn "$root$serverLog" "$devDir/openvpn.log"
      ln -sfn "$root/var/lib/quorin-standins" "$devDir/standins"
      echo "dev: the service listens on $devDir/quorin.sock; its key is in $devDir/quorin.auth," \
        "its log in $devDir/quorin.log. The OpenVPN server for $devDir/profile.json runs on 127.0.0.1:1194," \
        "its log in $devDir/openvpn.log. Ctrl-C stops both." >&2
      return
    fi
    kill -0 "$sandbox" 2>/dev/null || return
    sleep 0.2
  done
  echo "dev: the service or the OpenVPN server did not start" >&2
}

announce $$ &
exec tests/sandbox/sandbox.sh bash -c '
  dst=$1 src=$2 openvpn=$3 conf=$4
  shift 4
  /usr/sbin/openvpn --daemon --config "$conf" || exit
  mkdir -p "${dst%/*}" "$openvpn" && cp "$src" "$dst" || exit
  for name in openvpn openvpn17 openvpn10; do ln -s /usr/sbin/openvpn "$openvpn/$name" || exit; done
  exec "$dst" -dev "$@"' dev "$inside" "$service" "$insideOpenvpn" "$pki/server.conf" "$@"
