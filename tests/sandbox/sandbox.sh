#!/usr/bin/env bash
# sandbox.sh COMMAND [ARGS...]
#
# Runs COMMAND in a throw-away copy-on-write copy of this machine: private
# mount, network, PID, UTS and IPC namespaces, the real root overlaid with a
# tmpfs upper layer and pivoted into (the host's tree is unmounted, only the
# read-only binds below stay), a minimal /dev of its own, /proc/sys and
# /proc/sysrq-trigger read-only,
# loopback up, the macOS stand-ins and the application bundle in place.
# Nothing done inside reaches the host, and whatever COMMAND leaves running
# dies with it. Exit status, standard streams, environment and working
# directory are COMMAND's. Needs root. The stand-ins come from
# $QUORIN_STANDINS_BIN, or else from standins/ of the build tree around the
# working directory or COMMAND.
#
# Everything inside runs without the capabilities that reach past the
# namespaces: sys_admin, sys_module, sys_rawio, sys_boot, sys_time, sys_chroot
# and mknod are dropped from the bounding set. A test that truly needs some
# names them, comma-separated, in QUORIN_SANDBOX_CAPS (for example
# QUORIN_SANDBOX_CAPS=sys_admin; quorin_test's CAPS option sets it).
#
# The script runs as four stages, picked by QUORIN_SANDBOX_STAGE:
#   (unset)  on the host: work out what to bind in, enter new namespaces
#   holder   in the host PID namespace: starts init, forwards signals to it
#   init     PID 1 of the new PID namespace: builds and enters the root
#   inside   still PID 1, in the root: stand-ins, bundle, runs COMMAND
set -euo pipefail

readonly bundle="/Applications/Quorin Connect Client.app/Contents/Resources/app/resources"
# Where bash's default search path looks first: OpenVPN runs its scripts
# with that path, not the test's.
readonly standinsPath=/usr/local/bin
readonly scratch=/run  # hidden by a tmpfs in our mount namespace only
readonly root=$scratch/root
readonly droppedCaps=(sys_admin sys_module sys_rawio sys_boot sys_time sys_chroot mknod)

warn() { echo "sandbox: $*" >&2; }

# Waits for child $1 while passing INT and TERM on to it, then exits with its
# status. `wait` returns early for each trapped signal, hence the loop.
child=
forward() { [[ -z $child ]] || kill -s "$1" "$child" 2>/dev/null || :; }
reap() {
  trap 'forward INT' INT
  trap 'forward TERM' TERM
  child=$1
  while kill -0 "$child" 2>/dev/null; do wait "$child" || :; done
  local status=0
  wait "$child" || status=$?
  exit "$status"
}

# The first directory at or above $1 holding a CMake cache.
buildTreeOf() {
  local d=$1
  while [[ -n $d ]]; do
    [[ -f $d/CMakeCache.txt ]] && { echo "$d"; return; }
    d=${d%/*}
  done
}

under() { [[ $1 == "$2" || $1 == "$2"/* ]]; }

# bindList CWD DIR...: prints the directories to bind into the root read-only,
# parents first. Every DIR (the checkout, the build tree, the stand-ins: they
# may lie under /tmp or on other disks, and tests must not change them); CWD
# only where the overlay, which shows the root filesystem outside /tmp, does
# not. A directory inside a bound one on the same filesystem comes with it.
bindList() {
  local cwd=$1 i j p skip
  shift
  local -a paths=("$@") mounts bound=() boundMounts=()
  mapfile -t mounts < <(stat -c %m -- "$@" "$cwd")
  if [[ ${mounts[-1]} != / || $cwd == /tmp/* ]] && [[ $cwd != /tmp ]] &&
    ! under "$cwd" /dev && ! under "$cwd" /proc && ! under "$cwd" /sys; then
    paths+=("$cwd")
  fi
  for i in "${!paths[@]}"; do
    p=${paths[i]} skip=
    for j in "${!bound[@]}"; do
      under "$p" "${bound[j]}" && [[ ${mounts[i]} == "${boundMounts[j]}" ]] && skip=1
    done
    [[ -n $skip ]] || { bound+=("$p"); boundMounts+=("${mounts[i]}"); }
  done
  printf '%s\n' "${bound[@]}" | LC_ALL=C sort -u
}

# Prints, comma-separated, the capabilities to drop: ours less those named in
# QUORIN_SANDBOX_CAPS. A name we do not drop is a mistake worth stopping for.
capsToDrop() {
  local name
  local -a names drop=()
  IFS=', ' read -r -a names <<<"${QUORIN_SANDBOX_CAPS:-}"
  for name in "${names[@]}"; do
    [[ " ${droppedCaps[*]} " == *" $name "* ]] ||
      { warn "QUORIN_SANDBOX_CAPS: $name is none of ${droppedCaps[*]}"; return 2; }
  done
  for name in "${droppedCaps[@]}"; do
    [[ " ${names[*]} " == *" $name "* ]] || drop+=("$name")
  done
  local IFS=,
  echo "${drop[*]}"
}

hostStage() {
  (($# > 0)) || { echo "usage: sandbox.sh COMMAND [ARGS...]" >&2; exit 2; }
  local self src cwd build standins drop
  drop=$(capsToDrop) || exit 2
  self=$(realpath -e -- "${BASH_SOURCE[0]}")
  src=${self%/tests/sandbox/sandbox.sh}
  cwd=$(pwd -P)
  build=$(buildTreeOf "$cwd")
  if [[ -z $build && $1 == */* && -e $1 ]]; then
    build=$(buildTreeOf "$(realpath -e -- "$1")")
  fi
  standins=${QUORIN_STANDINS_BIN:-${build:+$build/standins}}
  [[ -n $standins ]] || warn "QUORIN_STANDINS_BIN unset and no build tree found: no stand-ins"
  local -a dirs=("$src" ${build:+"$build"})
  if [[ -d $standins ]]; then
    standins=$(realpath -e -- "$standins")
    dirs+=("$standins")
  fi

  export QUORIN_SANDBOX_STAGE=holder QUORIN_SANDBOX_SELF=$self QUORIN_SANDBOX_CWD=$cwd
  export QUORIN_SANDBOX_STANDINS=$standins QUORIN_SANDBOX_DROP=$drop
  QUORIN_SANDBOX_BINDS=$(bindList "$cwd" "${dirs[@]}")
  export QUORIN_SANDBOX_BINDS
  exec unshare --mount --net --pid --uts --ipc --propagation private -- /bin/bash "$self" "$@"
}

# unshare --pid without --fork leaves this process in the host's PID namespace,
# so signals sent to sandbox.sh's pid reach it; its first child is PID 1.
# Nothing may fork before that child. If this process is killed outright, the
# death signal takes the whole namespace down. Background jobs of a script
# start with SIGINT and SIGQUIT ignored: env puts them back.
holderStage() {
  QUORIN_SANDBOX_STAGE=init env --default-signal=INT,QUIT \
    setpriv --pdeathsig KILL -- /bin/bash "$QUORIN_SANDBOX_SELF" "$@" <&0 &
  reap "$!"
}

# A /dev of our own: the nodes tests use, a pty instance of its own, no disks.
makeDev() {
  local dev=$1 node name major minor
  mount -t tmpfs -o mode=0755,nosuid,noexec quorin-dev "$dev"
  mkdir "$dev/pts" "$dev/shm" "$dev/net"
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0 net/tun:10:200; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$dev/$name" c "$major" "$minor"
  done
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec devpts "$dev/pts"
  ln -s pts/ptmx "$dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
  ln -s /proc/self/fd "$dev/fd"
  for node in stdin:0 stdout:1 stderr:2; do ln -s "/proc/self/fd/${node#*:}" "$dev/${node%:*}"; done
}

initStage() {
  mount -t tmpfs -o mode=0755 quorin-sandbox "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
  mount -t proc proc "$root/proc"
  mount --bind -o ro "$root/proc/sys" "$root/proc/sys"
  # The kernel checks no capability for writes here: one could reboot the host.
  [[ ! -e $root/proc/sysrq-trigger ]] || mount --bind -o ro "$root/proc/sysrq-trigger" "$root/proc/sysrq-trigger"
  mount -t sysfs -o ro sysfs "$root/sys"  # fresh: shows this namespace's links
  makeDev "$root/dev"
  local -a binds
  mapfile -t binds <<<"$QUORIN_SANDBOX_BINDS"
  mkdir -p "${binds[@]/#/$root}"
  local p
  for p in "${binds[@]}"; do mount --bind -o ro "$p" "$root$p"; done
  ip link set lo up
  # pivot_root stacks the host's tree on ours; detached, it is out of reach
  cd "$root"
  pivot_root . .
  umount --lazy .
  cd /
  local -a dropCaps=()
  if [[ -n $QUORIN_SANDBOX_DROP ]]; then
    local drop=-${QUORIN_SANDBOX_DROP//,/,-}
    dropCaps=(setpriv --bounding-set "$drop" --inh-caps "$drop" --)
  fi
  export QUORIN_SANDBOX_STAGE=inside
  exec "${dropCaps[@]}" /bin/bash "$QUORIN_SANDBOX_SELF" "$@"
}

# Stand-ins missing from the build (not built yet) are skipped, so that tests
# that need none of them still run.
installStandins() {
  local bin=$1 name
  local -a missing=() sbin=() path=()
  for name in scutil networksetup md5 uname killall route kextunload sudo launchctl; do
    if [[ ! -x $bin/$name ]]; then missing+=("$name"); continue; fi
    case $name in
      scutil | networksetup) sbin+=("$bin/$name") ;;
      md5) cp -- "$bin/md5" /sbin/md5 ;;
      *) path+=("$bin/$name") ;;
    esac
  done
  ((${#sbin[@]} == 0)) || cp -- "${sbin[@]}" /usr/sbin/
  ((${#path[@]} == 0)) || cp -- "${path[@]}" "$standinsPath/"
  ((${#missing[@]} == 0)) || warn "stand-ins not in ${bin}: ${missing[*]}"
}

insideStage() {
  local standins=$QUORIN_SANDBOX_STANDINS cwd=$QUORIN_SANDBOX_CWD
  unset QUORIN_SANDBOX_STAGE QUORIN_SANDBOX_SELF QUORIN_SANDBOX_CWD \
    QUORIN_SANDBOX_STANDINS QUORIN_SANDBOX_BINDS QUORIN_SANDBOX_DROP
  # a host that ran the stand-ins itself must not leak its state in
  [[ ! -e /var/lib/quorin-standins ]] || rm -rf /var/lib/quorin-standins
  mkdir -p "$standinsPath" /var/lib/quorin-standins "$bundle"
  [[ -z $standins ]] || installStandins "$standins"
  local name
  for name in quorin-openvpn quorin-openvpn17 quorin-openvpn10; do
    ln -sf /usr/sbin/openvpn "$bundle/$name"
  done
  export PATH=$standinsPath:$PATH
  cd -- "$cwd"
  env --default-signal=INT,QUIT -- "$@" <&0 &
  reap "$!"
}

case ${QUORIN_SANDBOX_STAGE:-} in
  "") hostStage "$@" ;;
  holder) holderStage "$@" ;;
  init) initStage "$@" ;;
  inside) insideStage "$@" ;;
  *) warn "unknown stage $QUORIN_SANDBOX_STAGE"; exit 2 ;;
esac
