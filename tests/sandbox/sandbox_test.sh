#!/usr/bin/env bash
# Tests of sandbox.sh, run on the host (they start sandboxes themselves).
# Usage: sandbox_test.sh CASE, one of the case functions below.
# Scripts for inside are single-quoted; coproc sets its *_PID variables.
# shellcheck disable=SC2016,SC2154
set -euo pipefail

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd -P)
sandbox=$here/sandbox.sh
src=${here%/tests/sandbox}
app="/Applications/Quorin Connect Client.app"
standinNames=(scutil networksetup md5 uname killall route kextunload sudo launchctl)
# the sandbox keeps the environment: scripts run inside read these
export QUORIN_TEST_SOCKETS=$here/sockets.py
export QUORIN_TEST_RESOURCES="$app/Contents/Resources/app/resources"

fail() { echo "FAIL: $*" >&2; exit 1; }

# inside SCRIPT [ARG...]: runs a bash script in a fresh sandbox.
inside() {
  local script=$1
  shift
  "$sandbox" /bin/bash -c "set -euo pipefail; $script" sandbox-test "$@"
}

# status COMMAND...: prints the command's exit status.
status() { "$@" && echo 0 || echo $?; }

# Polls for at most 10 s whether a host process's command line starts with $2;
# $1 is "present" or "absent".
awaitProcess() {
  local i
  for ((i = 0; i < 200; i++)); do
    if pgrep -f "^$2" >/dev/null; then [[ $1 == present ]] && return; else [[ $1 == absent ]] && return; fi
    sleep 0.05
  done
  fail "process $2 not $1"
}

work=$(mktemp -d "$PWD/sandbox-test.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Stand-ins that tell who they are, so tests need not wait for the real ones.
mkdir "$work/standins"
for name in "${standinNames[@]}"; do
  printf '#!/bin/sh\necho "fake %s" "$@"\n' "$name" >"$work/standins/$name"
  chmod +x "$work/standins/$name"
done
export QUORIN_STANDINS_BIN=$work/standins

basics() {
  local code
  for code in 0 1 7 42; do
    [[ $(status inside 'exit $1' "$code") == "$code" ]] || fail "exit status $code not passed on"
  done
  [[ $(status inside 'kill -TERM $$') == 143 ]] || fail "death by signal not reported as 128+N"
  [[ $(status "$sandbox" 2>/dev/null) == 2 ]] || fail "no usage error without a command"
  [[ $(echo payload | "$sandbox" cat) == payload ]] || fail "standard input or output not passed"
  [[ $("$sandbox" sh -c 'echo oops >&2' 2>&1 >/dev/null) == oops ]] || fail "standard error not passed"
  # a checkout or build under /tmp is bound in; nothing else of the host's /tmp
  local p
  local -a ours=()
  for p in "$src" "$PWD"; do
    [[ $p == /tmp/* ]] && p=${p#/tmp/} && ours+=("${p%%/*}")
  done
  QUORIN_TEST_VAR=kept inside '
    [[ $PWD == "$1" ]] || { echo "working directory $PWD"; exit 1; }
    [[ $QUORIN_TEST_VAR == kept ]] || { echo "environment lost"; exit 1; }
    (($$ != 1 && PPID == 1)) || { echo "command is $$, parent $PPID"; exit 1; }
    ours=(-e "")
    for name in "${@:2}"; do ours+=(-e "$name"); done
    [[ -z $(ls -A /tmp | grep -vxF "${ours[@]}") ]] || { echo "/tmp not fresh"; exit 1; }
    [[ $(ip -o link | wc -l) == 1 ]] || { echo "links besides loopback"; exit 1; }
    ip -o link show lo | grep -q "[<,]UP[,>]" || { echo "loopback down"; exit 1; }
  ' "$PWD" "${ours[@]}" || fail "sandbox surroundings"
}

hostUnchanged() {
  local -a paths=(/Applications "$app" /var/run/quorin.sock /run/quorin.sock /usr/sbin/scutil
    /usr/sbin/networksetup /sbin/md5 /tmp/quorin /usr/local/bin/killall /var/lib/quorin-standins
    /dev/shm/quorin-sandbox-test "$src/.sandbox-probe")
  snapshot() {
    local p
    for p in "${paths[@]}"; do stat -c '%n %F %s %Y %i' -- "$p" 2>/dev/null || echo "$p absent"; done
    ip -o addr show dev lo
  }
  local before after
  before=$(snapshot)
  inside '
    mkdir -p "$1/Contents" && echo changed >"$1/Contents/Info.plist"
    /usr/bin/python3 "$QUORIN_TEST_SOCKETS" listen </dev/null >/dev/null
    [[ -S /var/run/quorin.sock ]] || { echo "no socket made"; exit 1; }
    echo changed >/usr/sbin/scutil && echo changed >/sbin/md5
    mkdir -p /tmp/quorin && echo changed >/tmp/quorin/quorin.conf
    echo changed >/dev/shm/quorin-sandbox-test
    ip addr add 10.213.7.1/32 dev lo
    if touch "$2/.sandbox-probe" 2>/dev/null; then echo "source tree writable"; exit 1; fi
  ' "$app" "$src" || fail "writing inside the sandbox"
  after=$(snapshot)
  [[ $before == "$after" ]] || fail "host changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
}

# Two sandboxes at once, each making the same fixed files and socket names.
isolation() {
  coproc first {
    inside '
      mkdir /tmp/quorin && echo first >/tmp/quorin/owner
      mkdir -p "$1" && echo first >"$1/owner"
      /usr/bin/python3 "$QUORIN_TEST_SOCKETS" listen
      [[ $(</tmp/quorin/owner) == first && ! -e /tmp/quorin/second ]] || { echo "first sees second"; exit 1; }
    ' "$app"
  }
  local ready firstPid=$first_PID firstIn=${first[1]}
  read -r -t 30 ready <&"${first[0]}" || :
  [[ $ready == ready ]] || fail "first sandbox did not start"
  inside '
    [[ ! -e /tmp/quorin && ! -e "$1/owner" && ! -e /var/run/quorin.sock ]] || { echo "second sees files of first"; exit 1; }
    /usr/bin/python3 "$QUORIN_TEST_SOCKETS" connect
    if pgrep -f "[s]ockets.py"; then echo "second sees processes of first"; exit 1; fi
    mkdir /tmp/quorin && echo second >/tmp/quorin/second
    /usr/bin/python3 "$QUORIN_TEST_SOCKETS" listen </dev/null >/dev/null
  ' "$app" || fail "second sandbox"
  exec {firstIn}>&-
  wait "$firstPid" || fail "first sandbox"
}

leftovers() {
  local token=quorin-leftover-$$-$RANDOM
  [[ $(status inside '
    ( trap "" TERM HUP INT; exec -a "$1-stubborn" sleep 1000 ) &
    setsid bash -c "exec -a \"\$1-daemon\" sleep 1000" _ "$1" &
    for ((i = 0; i < 200; i++)); do
      (($(pgrep -fc "^$1-") == 2)) && exit 7
      sleep 0.05
    done
    echo "background processes did not start"
  ' "$token") == 7 ]] || fail "command status"
  if pgrep -af "^$token"; then fail "processes outlived their sandbox"; fi

  # a sandbox killed outright takes its processes with it
  "$sandbox" bash -c 'exec -a "$1-killed" sleep 1000' _ "$token" &
  local pid=$!
  awaitProcess present "$token-killed"
  kill -KILL "$pid"
  wait "$pid" || :
  awaitProcess absent "$token-killed"
}

# INT and TERM sent to sandbox.sh reach the command.
signals() {
  local sig code
  for sig in TERM:3 INT:4; do
    coproc victim {
      exec env --default-signal=INT "$sandbox" bash -c '
        trap "exit 3" TERM; trap "exit 4" INT
        echo ready; sleep 1000 & wait'
    }
    local ready out pid=$victim_PID
    exec {out}<&"${victim[0]}"
    read -r -t 30 -u "$out" ready || :
    [[ $ready == ready ]] || fail "sandbox did not start"
    kill -s "${sig%:*}" "$pid"
    # end of output: the whole namespace is gone
    code=0
    read -r -t 10 -u "$out" _ || code=$?
    exec {out}<&-
    ((code <= 128)) || { kill -KILL "$pid"; fail "SIG${sig%:*} did not stop the sandbox"; }
    code=0
    wait "$pid" || code=$?
    [[ $code == "${sig#*:}" ]] || fail "SIG${sig%:*}: status $code"
  done
}

bundle() {
  local dev=qsbtun$$
  inside '
    for name in quorin-openvpn quorin-openvpn17 quorin-openvpn10; do
      prog=$QUORIN_TEST_RESOURCES/$name
      [[ $(readlink -f "$prog") == /usr/sbin/openvpn ]] || { echo "$name is not Debian openvpn"; exit 1; }
      [[ $("$prog" --version) == "OpenVPN 2."* ]] || { echo "$name --version"; exit 1; }
    done
    [[ -c /dev/net/tun ]] || { echo "no /dev/net/tun"; exit 1; }
    "$QUORIN_TEST_RESOURCES/quorin-openvpn" --mktun --dev "$1" --dev-type tun >/dev/null
    ip link show "$1" >/dev/null
  ' "$dev" || fail "bundle"
  if ip link show "$dev" >/dev/null 2>&1; then fail "tun device $dev reached the host"; fi
}

standins() {
  inside '
    for name in scutil networksetup; do cmp "/usr/sbin/$name" "$QUORIN_STANDINS_BIN/$name"; done
    cmp /sbin/md5 "$QUORIN_STANDINS_BIN/md5"
    for name in uname killall route kextunload sudo launchctl; do
      [[ $(command -v "$name") == "/usr/local/bin/$name" ]] || { echo "$name not first on PATH"; exit 1; }
      [[ $(env -i /bin/bash -c "command -v $name") == "/usr/local/bin/$name" ]] || { echo "$name not first on bash'"'"'s own PATH"; exit 1; }
    done
    [[ ${PATH%%:*} == /usr/local/bin && $(uname -r) == "fake uname -r" ]] || { echo "PATH $PATH"; exit 1; }
    [[ -d /var/lib/quorin-standins && -z $(ls -A /var/lib/quorin-standins) ]] || { echo "state directory"; exit 1; }
  ' || fail "stand-ins not in place"

  # not built yet: the command still runs, with a warning
  local err
  err=$(QUORIN_STANDINS_BIN=$work/none inside '[[ ! -e /usr/sbin/scutil ]]' 2>&1 >/dev/null) ||
    fail "sandbox without stand-ins"
  [[ $err == *"stand-ins not in $work/none: ${standinNames[*]}"* ]] || fail "no warning: $err"

  # unset: taken from the build tree around the working directory
  mkdir -p "$work/tree/standins" "$work/tree/sub"
  touch "$work/tree/CMakeCache.txt"
  cp "$work/standins/uname" "$work/tree/standins/"
  [[ $(cd "$work/tree/sub" && env -u QUORIN_STANDINS_BIN "$sandbox" uname 2>/dev/null) == "fake uname" ]] ||
    fail "stand-ins not found from the build tree"
}

# The host's /dev is out of reach: nothing made in the sandbox's shows there,
# no disk node is there or can be made, and the nodes tests use work.
devices() {
  local before disk code=0
  before=$(ls -A /dev)
  disk=$(stat -c '%Hd %Ld' /)
  inside '
    echo probe >/dev/quorin-sandbox-probe && mkdir /dev/quorin-sandbox-dir
    [[ -z $(find /dev -type b) ]] || { echo "block devices: $(find /dev -type b)"; exit 1; }
    if mknod /dev/quorin-disk b $1 2>/dev/null; then echo "made a disk node"; exit 1; fi
    echo discarded >/dev/null
    [[ $(head -c 4 /dev/zero | od -An -tx1) == " 00 00 00 00" ]] || { echo "/dev/zero"; exit 1; }
    if echo x 2>/dev/null >/dev/full; then echo "/dev/full took a write"; exit 1; fi
    [[ $(head -c 16 /dev/urandom | wc -c) == 16 && $(head -c 16 /dev/random | wc -c) == 16 ]] ||
      { echo "/dev/random"; exit 1; }
    [[ -c /dev/tty && -c /dev/net/tun ]] || { echo "no tty or tun node"; exit 1; }
    /usr/bin/python3 -c "import os; os.openpty()" || { echo "no pty from /dev/ptmx"; exit 1; }
    [[ -z $(ls -A /dev/pts | grep -vx ptmx) ]] || { echo "host ptys visible"; exit 1; }
    echo shared >/dev/shm/quorin-sandbox-probe
  ' "$disk" || code=$?
  local after
  after=$(ls -A /dev)
  rm -rf /dev/quorin-sandbox-probe /dev/quorin-sandbox-dir /dev/quorin-disk
  [[ $after == "$before" ]] || fail "host /dev changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
  ((code == 0)) || fail "devices"
}

# Nothing is remounted, mounted or made writable: the checkout, the build tree
# and /proc/sys and /proc/sysrq-trigger stay read-only.
remount() {
  local code=0
  inside '
    for dir in "$1" "$2"; do
      if mount -o remount,bind,rw "$dir" 2>/dev/null; then echo "remounted $dir writable"; exit 1; fi
      if mount --bind /tmp "$dir" 2>/dev/null; then echo "mounted over $dir"; exit 1; fi
      if touch "$dir/.sandbox-probe" 2>/dev/null; then echo "$dir writable"; exit 1; fi
    done
    if mount -t tmpfs tmpfs /mnt 2>/dev/null; then echo "mounted a tmpfs"; exit 1; fi
    if mount -o remount,rw /proc/sys 2>/dev/null; then echo "/proc/sys remounted"; exit 1; fi
    if echo 1 2>/dev/null >/proc/sys/kernel/sysrq; then echo "/proc/sys writable"; exit 1; fi
    if echo 1 2>/dev/null >/proc/sys/net/ipv4/ip_forward; then echo "/proc/sys/net writable"; exit 1; fi
    # asked without writing: a write would act on the host
    if [[ -w /proc/sysrq-trigger ]]; then echo "/proc/sysrq-trigger writable"; exit 1; fi
  ' "$src" "$PWD" || code=$?
  if [[ -e $src/.sandbox-probe || -e $PWD/.sandbox-probe ]]; then
    rm -f -- "$src/.sandbox-probe" "$PWD/.sandbox-probe"
    fail "probe reached the host"
  fi
  ((code == 0)) || fail "remount"
}

# The chroot trick (chroot into a subdirectory, fchdir out of it, climb, chroot
# at the top) is refused; and with sys_chroot kept it climbs no further than
# the sandbox's own root, since the host's tree is unmounted: the sandbox's
# mounts are its own but for read-only binds of the checkout and build tree.
chrootEscape() {
  inside '
    own=" / /tmp /proc /proc/sys /proc/sysrq-trigger /sys /dev /dev/pts /dev/shm "
    while read -r target options; do
      [[ $own == *" $target "* ]] && continue
      [[ ($target == "$1"* || $target == "$2"*) && $options == ro,* ]] || { echo "host mount $target $options"; exit 1; }
    done < <(findmnt -rn -o TARGET,OPTIONS)
  ' "$src" "$PWD" || fail "mounts inside"
  local probe=/quorin-sandbox-escape-$$ hostRoot
  hostRoot=$(stat -c '%d:%i' /)
  local escape='
import os, sys
own = os.stat("/")
os.makedirs("/tmp/jail", exist_ok=True)
top = os.open("/", os.O_RDONLY)
try:
    os.chroot("/tmp/jail")
except PermissionError:
    sys.exit(3)
os.fchdir(top)
for _ in range(64):
    os.chdir("..")
os.chroot(".")
reached = os.stat("/")
open(sys.argv[1], "w").close()
print(f"{own.st_dev}:{own.st_ino} {reached.st_dev}:{reached.st_ino}")
'
  [[ $(status inside '/usr/bin/python3 -c "$1" "$2"' "$escape" "$probe") == 3 ]] ||
    { rm -f -- "$probe"; fail "chroot allowed without sys_chroot"; }
  local own reached
  read -r own reached < <(QUORIN_SANDBOX_CAPS=sys_chroot inside '/usr/bin/python3 -c "$1" "$2"' "$escape" "$probe")
  if [[ -e $probe ]]; then rm -f -- "$probe"; fail "escaped to the host root"; fi
  [[ -n $own && $reached == "$own" && $reached != "$hostRoot" ]] ||
    fail "chroot trick reached $reached (sandbox root $own, host root $hostRoot)"
}

# System V objects made inside live in the sandbox's IPC namespace only.
ipc() {
  local kinds=(shm msg sem) kind
  local -A removal=([shm]=--shmem-id [msg]=--queue-id [sem]=--semaphore-id)
  keysOf() { awk 'NR > 1 { print $1 }' "/proc/sysvipc/$1" | LC_ALL=C sort; }
  local -A before
  for kind in "${kinds[@]}"; do before[$kind]=$(keysOf "$kind"); done
  local made
  made=$(inside '
    ipcmk -M 4096 >/dev/null && ipcmk -Q >/dev/null && ipcmk -S 1 >/dev/null
    for kind in shm msg sem; do
      (($(awk "NR > 1" /proc/sysvipc/$kind | wc -l) == 1)) || { echo "sandbox sees other $kind objects" >&2; exit 1; }
      awk "NR > 1 { print \"$kind\", \$1, \$2 }" /proc/sysvipc/$kind
    done
  ') || fail "making IPC objects inside"
  local key id leaked=
  while read -r kind key id; do
    ! grep -qx -- "$key" <(keysOf "$kind") || { leaked+=" $kind:$key"; ipcrm "${removal[$kind]}" "$id" 2>/dev/null || :; }
  done <<<"$made"
  [[ -z $leaked ]] || fail "IPC objects reached the host:$leaked"
  for kind in "${kinds[@]}"; do
    [[ $(keysOf "$kind") == "${before[$kind]}" ]] || fail "host $kind objects changed"
  done
}

# The host name is the sandbox's own: refused without sys_admin, and kept
# from the host with it.
hostName() {
  local host without=0 with=0
  host=$(hostname)
  inside '
    [[ $(hostname) == "$1" ]] || { echo "starts as $(hostname), not the host name"; exit 1; }
    if hostname quorin-sandbox-probe 2>/dev/null; then echo "host name changed without sys_admin"; exit 1; fi
  ' "$host" || without=$?
  QUORIN_SANDBOX_CAPS=sys_admin inside '
    hostname quorin-sandbox-probe && [[ $(hostname) == quorin-sandbox-probe ]]
  ' || with=$?
  [[ $(hostname) == "$host" ]] || { hostname "$host"; fail "host name changed"; }
  ((without == 0)) || fail "hostname without sys_admin"
  ((with == 0)) || fail "hostname with sys_admin"
}

# The capabilities past the namespaces are gone from every process inside
# unless named; a name the sandbox does not drop is an error.
capabilities() {
  local -A bits=([sys_module]=16 [sys_rawio]=17 [sys_chroot]=18 [sys_admin]=21 [sys_boot]=22
    [sys_time]=25 [mknod]=27)
  # per capability, for init and the command: in the bounding set, in the effective set
  held() {
    inside '
      for pid in 1 $$; do
        bounding=$((16#$(awk "/^CapBnd/ { print \$2 }" /proc/$pid/status)))
        effective=$((16#$(awk "/^CapEff/ { print \$2 }" /proc/$pid/status)))
        for bit in "$@"; do echo -n "$(((bounding >> bit) & 1))$(((effective >> bit) & 1)) "; done
        echo
      done
    ' "${bits[@]}"
  }
  # what held prints when the capabilities named are all that is kept
  expected() {
    local cap line=
    for cap in "${!bits[@]}"; do [[ " $* " == *" $cap "* ]] && line+="11 " || line+="00 "; done
    echo "$line"$'\n'"$line"
  }
  local got
  got=$(held) || fail "capabilities"
  [[ $got == "$(expected)" ]] || fail "dropped capabilities still held:"$'\n'"$got"
  got=$(QUORIN_SANDBOX_CAPS=sys_time,mknod held) || fail "capabilities kept"
  [[ $got == "$(expected sys_time mknod)" ]] || fail "named capabilities not kept:"$'\n'"$got"
  got=$(QUORIN_SANDBOX_CAPS=sys-admin inside 'echo ran' 2>&1) && fail "unknown capability accepted"
  [[ $got == *"QUORIN_SANDBOX_CAPS: sys-admin is none of"* && $got != *ran* ]] || fail "no error: $got"
}

if (($# != 1)) || ! declare -F "$1" >/dev/null; then
  echo "usage: sandbox_test.sh CASE" >&2
  exit 2
fi
"$1"
