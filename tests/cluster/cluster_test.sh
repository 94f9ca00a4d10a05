#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# docs/scale-out.md's own commands on real batch engines, taken from the doc
# itself with only sizes substituted: pieces by GNU parallel on one host and
# over ssh, a Slurm job array with its join, and a zoom's frames and video.
# Every poster and every frame must be the bytes of a single render.
#
# The hosts are throwaway: three network namespaces on a bridge in a fourth,
# each host with UTS, mount and PID namespaces of its own, its own sshd (key
# login, a private /root, so that parallel's transfers really copy), munged
# and slurmd, and slurmctld on the first. The build is installed once and
# mounted as /usr/local on every host, where the PATH of an ssh session
# finds it. Where namespaces are not allowed, the one-node variant runs the
# same commands but ssh's, with one Slurm node on loopback. The first line
# says which ran. Whatever happens, everything goes: each host's PID
# namespace dies with its init, then the network namespaces and the scratch
# folder are removed.
#   cluster_test.sh SOURCE_DIR BUILD_DIR [auto|cluster|one-node] [--size N]
#       [--pieces N] [--frames N] [--frame-size WxH] [--cpus N] [--limit SECONDS]
# The options are the substituted sizes, small by default; with bigger ones
# the timings it prints are those docs/scale-out.md gives.
set -euo pipefail

say() { echo "cluster_test: $*"; }
fail() { echo "cluster_test: FAILED: $*" >&2; exit 1; }
hosts=(head alpha beta)
net=10.213.47 # inside the namespaces only

# ---------------------------------------------------------------------------
# A host's init, PID 1 of its namespaces: it names itself, mounts its private
# folders over the shared paths, starts its daemons and then reaps orphans
# until it is killed.
if [ "${CLUSTER_ROLE:-}" = host ]; then
  name=$CLUSTER_HOST work=$CLUSTER_WORK
  hostname "$name"
  mount --bind "$work/hosts/$name/home" /root
  mount --bind "$work/hosts/$name/local" "$work/local"
  mount --bind "$work/prefix" /usr/local
  mount --bind "$work/etc-hosts" /etc/hosts
  mount -t tmpfs -o mode=755,size=4m tmpfs /run
  mkdir -m 755 /run/sshd
  /usr/sbin/sshd -f "$work/sshd_config" -E "$work/local/sshd.log"
  munged --force --socket="$work/local/munge.socket" --key-file="$work/munge.key" \
    --pid-file="$work/local/munged.pid" --log-file="$work/local/munged.log" \
    --seed-file="$work/local/munged.seed"
  [ "$name" = head ] && slurmctld
  slurmd
  touch "$work/local/ready"
  exec python3 -c '
import os, time
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.2)'
fi

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
mode=${3:-auto}
shift $(($# < 3 ? $# : 3))
size=96 pieces=8 frames=4 frame_size=64x36 cpus=1 limit=180
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2 ;;
    --pieces) pieces=$2 ;;
    --frames) frames=$2 ;;
    --frame-size) frame_size=$2 ;;
    --cpus) cpus=$2 ;;
    --limit) limit=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
doc=$src/docs/scale-out.md
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# ---------------------------------------------------------------------------
# The run, bounded in time, under a teardown that runs whatever happens: the
# run itself is a child, so that a hung command cannot keep the teardown
# from running.
if [ "${CLUSTER_ROLE:-}" != run ]; then
  "$src/scripts/install-deps.sh" test || fail "missing packages (see above)"
  work=$(mktemp -d "${TMPDIR:-/tmp}/orbitshade-cluster.XXXXXX")
  teardown() {
    local rc=$? k what tries proc
    set +e
    # The run first (timeout passes the signal on to it), then the hosts'
    # inits (their PID namespaces die with them), then every process that
    # carries this run's Slurm configuration (the one-node daemons and
    # their job steps), then the network namespaces, once empty.
    while read -r k what; do
      [ "$k" = run ] || continue
      kill -TERM "$what" 2>/dev/null
      for tries in $(seq 50); do kill -0 "$what" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$what" 2>/dev/null
    done < "$work/state"
    while read -r k what; do
      [ "$k" = host ] && kill -KILL "$what" 2>/dev/null
    done < "$work/state"
    for proc in /proc/[0-9]*; do
      grep -qzx "SLURM_CONF=$work/slurm.conf" "$proc/environ" 2>/dev/null && kill -KILL "${proc#/proc/}" 2>/dev/null
    done
    while read -r k what; do
      [ "$k" = netns ] || continue
      for tries in $(seq 100); do
        [ -z "$(ip netns pids "$what" 2>/dev/null)" ] && break
        sleep 0.1
      done
      ip netns del "$what" 2>/dev/null
    done < "$work/state"
    rm -rf "$work"
    trap - EXIT
    exit $rc
  }
  touch "$work/state"
  trap teardown EXIT
  # In the background, so that a signal here is handled at once (bash runs
  # traps only between foreground commands); the run goes first.
  CLUSTER_ROLE=run CLUSTER_WORK=$work timeout -k 5 "$limit" "$self" "$src" "$build" "$mode" \
    --size "$size" --pieces "$pieces" --frames "$frames" --frame-size "$frame_size" --cpus "$cpus" &
  echo "run $!" >> "$work/state"
  trap 'exit 130' INT
  trap 'exit 143' TERM
  rc=0
  wait $! || rc=$?
  [ $rc = 124 ] && echo "cluster_test: FAILED: not done within $limit s" >&2
  exit $rc
fi
work=$CLUSTER_WORK
trap 'echo "cluster_test: FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR

# ---------------------------------------------------------------------------
# Which variant: namespaces need root and a kernel and container that allow them.
if [ "$mode" = auto ]; then
  mode=one-node why=" (network namespaces are not allowed here)"
  probe=orbitshade-probe-$$
  echo "netns $probe" >> "$work/state"
  if [ "$(id -u)" = 0 ] && ip netns add "$probe" 2>/dev/null; then
    ip netns del "$probe"
    unshare --uts --mount --pid --fork --mount-proc true 2>/dev/null && mode=cluster
  fi
fi
case "$mode" in
  cluster) say "three hosts in network namespaces: GNU parallel locally and over ssh, Slurm on three nodes" ;;
  one-node) say "one-node variant${why:-}: GNU parallel locally, Slurm on one node on loopback; ssh not run" ;;
  *) fail "no variant $mode" ;;
esac

# ---------------------------------------------------------------------------
# The doc's commands: the fenced block after "<!-- cluster-test: NAME -->",
# with the sizes substituted. Each substitution must apply, so that the doc
# and this test cannot part.
block() { # NAME [FROM TO]...
  local name=$1 text from to
  shift
  text=$(awk -v mark="<!-- cluster-test: $name -->" '
    $0 == mark { want = 1; next }
    want && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$doc")
  [ -n "$text" ] || fail "docs/scale-out.md has no block marked $name"
  while [ $# -gt 0 ]; do
    from=$1 to=$2
    shift 2
    [[ "$text" == *"$from"* ]] || fail "block $name: no '$from' to substitute"
    text=${text//"$from"/"$to"}
  done
  printf '%s\n' "$text"
}

jobs=$work/job # the shared folder every host works in
mkdir -p "$jobs" "$work/local" "$work/logs"
env_of_hosts=(env -i SHELL=/bin/bash LANG=C.UTF-8 TMPDIR=/tmp SLURM_CONF="$work/slurm.conf")

# Runs a command on host NAME (on this machine for the one-node variant),
# in the shared folder.
on() { # NAME COMMAND...
  local name=$1
  shift
  if [ "$mode" = cluster ]; then
    nsenter -t "$(cat "$work/hosts/$name/init")" -n -m -u -p -- \
      "${env_of_hosts[@]}" HOME=/root USER=root LOGNAME=root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      env -C "$jobs" "$@"
  else
    "${env_of_hosts[@]}" HOME="$work/hosts/head/home" USER="$(id -un)" LOGNAME="$(id -un)" \
      PATH="$work/prefix/bin:/usr/bin:/bin:/usr/sbin:/sbin" env -C "$jobs" "$@"
  fi
}

timings=()
runs=0
run() { # LABEL SCRIPT: runs the doc's commands on head, timed; output in $log
  local label=$1 script=$2 start
  runs=$((runs + 1))
  log=$work/logs/$runs.log
  start=$(date +%s%N)
  if ! on head bash -euo pipefail -c "$script" >"$log" 2>&1; then
    echo "--- $label failed; its commands:" >&2
    printf '%s\n' "$script" >&2
    echo "--- their output:" >&2
    tail -n 30 "$log" >&2
    for f in "$work"/hosts/*/local/*.log "$work"/local/*.log; do
      [ -s "$f" ] && { echo "--- $f" >&2; tail -n 8 "$f" >&2; }
    done
    fail "$label"
  fi
  local ms=$((($(date +%s%N) - start) / 1000000))
  timings+=("$(printf '%-40s %4d.%02d s' "$label" $((ms / 1000)) $((ms % 1000 / 10)))")
}

same() { # PICTURE REFERENCE WHAT
  [ -f "$jobs/$1" ] || fail "$3: no $1"
  cmp -s "$jobs/$1" "$jobs/$2" || fail "$3: $1 differs from $2"
}

# ---------------------------------------------------------------------------
# The hosts.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for name in "${hosts[@]}"; do
  mkdir -p "$work/hosts/$name/home/.ssh" "$work/hosts/$name/local"
  chmod 700 "$work/hosts/$name/home"
done
ssh-keygen -q -t ed25519 -N '' -C cluster-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C cluster-user -f "$work/hosts/head/home/.ssh/id_ed25519"
for name in "${hosts[@]}"; do
  cp "$work/hosts/head/home/.ssh/id_ed25519.pub" "$work/hosts/$name/home/.ssh/authorized_keys"
done
dd if=/dev/urandom of="$work/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge.key"

if [ "$mode" = cluster ]; then
  prefix=orbitshade-$$
  ip netns add "$prefix-hub" && echo "netns $prefix-hub" >> "$work/state"
  ip -n "$prefix-hub" link add br0 type bridge
  ip -n "$prefix-hub" link set br0 up
  {
    echo "127.0.0.1 localhost"
    for i in "${!hosts[@]}"; do echo "$net.$((i + 1)) ${hosts[$i]}"; done
  } > "$work/etc-hosts"
  echo "head,alpha,beta,$net.1,$net.2,$net.3 $(cut -d' ' -f1,2 "$work/host_key.pub")" \
    > "$work/hosts/head/home/.ssh/known_hosts"
  printf 'Host *\n  BatchMode yes\n  ConnectTimeout 10\n' > "$work/hosts/head/home/.ssh/config"
  # Every address of the host's own namespace: its loopback and the bridge.
  cat > "$work/sshd_config" <<EOF
ListenAddress 0.0.0.0
HostKey $work/host_key
PidFile $work/local/sshd.pid
AuthorizedKeysFile /root/.ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
EOF
  controller="head($net.1)"
  ctld_port=6817 slurmd_port=6818
  nodes=""
  for i in "${!hosts[@]}"; do
    nodes+="NodeName=${hosts[$i]} NodeAddr=$net.$((i + 1)) CPUs=$cpus State=UNKNOWN"$'\n'
  done
else
  # One node on loopback, on two ports free now.
  read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
  controller="localhost(127.0.0.1)"
  nodes="NodeName=head NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$((3 * cpus)) State=UNKNOWN"$'\n'
  mkdir -p "$work/local/slurmd" "$work/local/slurmctld"
fi
cat > "$work/slurm.conf" <<EOF
ClusterName=orbitshade-test
SlurmctldHost=$controller
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/local/munge.socket
StateSaveLocation=$work/local/slurmctld
SlurmdSpoolDir=$work/local/slurmd
SlurmctldPidFile=$work/local/slurmctld.pid
SlurmdPidFile=$work/local/slurmd.pid
SlurmctldLogFile=$work/local/slurmctld.log
SlurmdLogFile=$work/local/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=2
$nodes
PartitionName=batch Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

if [ "$mode" = cluster ]; then
  for i in "${!hosts[@]}"; do
    name=${hosts[$i]} ns=$prefix-${hosts[$i]}
    mkdir -p "$work/hosts/$name/local/slurmd" "$work/hosts/$name/local/slurmctld"
    ip netns add "$ns" && echo "netns $ns" >> "$work/state"
    ip -n "$prefix-hub" link add "$name" type veth peer name eth0 netns "$ns"
    ip -n "$prefix-hub" link set "$name" master br0 up
    ip -n "$ns" addr add "$net.$((i + 1))/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    # nsenter --net, not ip netns exec: that one remounts /sys, which hides
    # the cgroup hierarchy from slurmd.
    CLUSTER_ROLE=host CLUSTER_HOST=$name CLUSTER_WORK=$work SLURM_CONF=$work/slurm.conf \
      PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
      nsenter --net="/run/netns/$ns" -- unshare --uts --mount --pid --fork --kill-child --mount-proc -- \
      "$self" </dev/null >"$work/hosts/$name/init.log" 2>&1 &
    echo "host $!" >> "$work/state"
    echo "$!" > "$work/hosts/$name/unshare"
  done
  for name in "${hosts[@]}"; do
    for tries in $(seq 100); do
      [ -f "$work/hosts/$name/local/ready" ] && break
      kill -0 "$(cat "$work/hosts/$name/unshare")" 2>/dev/null || break
      sleep 0.1
    done
    [ -f "$work/hosts/$name/local/ready" ] || { cat "$work/hosts/$name/init.log" >&2; fail "host $name did not start"; }
    pid=$(cat "$work/hosts/$name/unshare")
    init=$(cat "/proc/$pid/task/$pid/children")
    echo "${init%% *}" > "$work/hosts/$name/init"
  done
else
  export SLURM_CONF=$work/slurm.conf
  munged --force --socket="$work/local/munge.socket" --key-file="$work/munge.key" \
    --pid-file="$work/local/munged.pid" --log-file="$work/local/munged.log" \
    --seed-file="$work/local/munged.seed"
  slurmctld
  slurmd -N head
fi

# Every node idle before the first job.
for tries in $(seq 150); do
  states=$(on head sinfo -h -N -o '%T' 2>/dev/null | sort -u | tr '\n' ' ')
  [ "$states" = "idle " ] && break
  sleep 0.2
done
[ "$states" = "idle " ] || fail "Slurm nodes not idle: $states"
say "Slurm up after $SECONDS s"

# ---------------------------------------------------------------------------
# The doc's commands.
run "job and its fixed range" "$(block job 16000 "$size")"
run "single render" "$(block single)"
mv "$jobs/poster.png" "$jobs/single.png"

run "pieces by parallel, this host" "$(block local-pieces /64 "/$pieces" 'seq 64' "seq $pieces")"
same poster.png single.png "pieces by parallel on this host"
rm -f "$jobs"/piece-*.png "$jobs/poster.png"

if [ "$mode" = cluster ]; then
  run "every host has the plug-in" "$(block hosts-check)"
  grep -q '^alpha	trapshade: Total 9' "$log" && grep -q '^beta	trapshade: Total 9' "$log" ||
    fail "the hosts' check did not list trapshade on alpha and beta"

  run "pieces by parallel over ssh" "$(block ssh-pieces /64 "/$pieces" 'seq 64' "seq $pieces" '-j 4' "-j $cpus")"
  same poster.png single.png "pieces over ssh"
  for name in alpha beta; do
    grep -q 'Accepted publickey for root' "$work/hosts/$name/local/sshd.log" || fail "no ssh login on $name"
    # --cleanup leaves nothing in the private homes.
    left=$(find "$work/hosts/$name/home" -type f ! -path '*/.ssh/*' ! -path '*/.parallel/*')
    [ -z "$left" ] || fail "left on $name: $left"
  done
  rm -f "$jobs"/piece-*.png "$jobs/poster.png"

  run "pieces over ssh, shared folder" \
    "$(block shared-pieces /64 "/$pieces" 'seq 64' "seq $pieces" '-j 4' "-j $cpus")"
  same poster.png single.png "pieces over ssh in a shared folder"
  rm -f "$jobs"/piece-*.png "$jobs/poster.png"
fi

run "pieces as a Slurm array, and join" \
  "$(block slurm-pieces 1-64 "1-$pieces" --cpus-per-task=8 "--cpus-per-task=$cpus" 'sleep 10' 'sleep 0.2')"
grep -qx 'JobState=COMPLETED' "$log" || fail "the join did not complete: $(cat "$log")"
same poster.png single.png "pieces as a Slurm job array"
rm -rf "$jobs"/pieces "$jobs"/logs "$jobs/poster.png"

# Pieces that fail, here for a plug-in no host has (exit code 4): the
# dependency cancels the join, and the doc's last line says so.
mv "$jobs/fixed.params" "$jobs/good.params"
sed 's/^plugin=.*/plugin="no-such-plug-in"/' "$jobs/good.params" > "$jobs/fixed.params"
run "failed pieces cancel the join" \
  "$(block slurm-pieces 1-64 "1-$pieces" --cpus-per-task=8 "--cpus-per-task=$cpus" 'sleep 10' 'sleep 0.2')"
grep -qx 'JobState=CANCELLED' "$log" || fail "the join of failed pieces was not cancelled: $(cat "$log")"
[ ! -e "$jobs/poster.png" ] || fail "a poster from failed pieces"
for tries in $(seq 100); do
  [ -z "$(on head squeue -h)" ] && break
  sleep 0.2
done
grep -q 'no-such-plug-in' "$jobs/logs/piece-1.log" || fail "the failed piece's log does not name the plug-in"
grep -q 'JobName=poster-pieces .*ExitCode=4:0' <<<"$(on head scontrol show job -o)" ||
  fail "the failed pieces did not exit with 4"
mv "$jobs/good.params" "$jobs/fixed.params"
rm -rf "$jobs"/pieces "$jobs"/logs

# The frames, rendered here one by one as the reference.
w=${frame_size%x*} h=${frame_size#*x}
run "zoom frames" "$(block zoom-ends '--width 1920 --height 1080' "--width $w --height $h" \
  '--frames 600' "--frames $frames")"
count=$(find "$jobs/frames" -name 'frame-*.params' | wc -l)
[ "$count" = "$frames" ] || fail "animate wrote $count frames, not $frames"
run "frames one by one, this host" \
  'mkdir reference && for f in frames/frame-*.params; do orbitshade render --params "$f" -q -o "reference/$(basename "$f" .params).png"; done'
frames_match() { # WHAT
  local params name
  for params in "$jobs"/frames/frame-*.params; do
    name=$(basename "$params" .params)
    same "frames/$name.png" "reference/$name.png" "$1"
  done
  [ -s "$jobs/zoom.mp4" ] || fail "$1: no video"
  local got
  got=$(on head ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of csv=p=0 zoom.mp4)
  [ "$got" = "$frames" ] || fail "$1: the video has $got frames, not $frames"
  rm -f "$jobs"/frames/frame-*.png "$jobs/zoom.mp4"
}
if [ "$mode" = cluster ]; then
  run "frames over ssh, and the video" "$(block ssh-frames)"
  frames_match "frames over ssh"
fi
run "frames as a Slurm array, and the video" \
  "$(block slurm-frames --cpus-per-task=8 "--cpus-per-task=$cpus" 'sleep 10' 'sleep 0.2')"
grep -qx 'JobState=COMPLETED' "$log" || fail "the video did not complete: $(cat "$log")"
frames_match "frames as a Slurm array"

say "every poster and frame is the bytes of a single render; timings:"
printf '  %s\n' "${timings[@]}"
say "done in $SECONDS s ($mode)"
