#!/usr/bin/env bash
# Prints how many CPUs this machine may really use: nproc, lowered to a cgroup
# CPU quota when there is one (a container can see every core of its host while
# its quota allows two, and running one job per seen core then starves them all),
# and to QUORIX_CPUS when that is set lower (a run on a machine shared with others).
set -euo pipefail
n=$(nproc)
quota=""
period=""
if [ -r /sys/fs/cgroup/cpu.max ]; then
  read -r quota period < /sys/fs/cgroup/cpu.max
elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ] && [ -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]; then
  quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
  period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
fi
if [[ "$quota" =~ ^[0-9]+$ ]] && [[ "$period" =~ ^[0-9]+$ ]] && [ "$quota" -gt 0 ] && [ "$period" -gt 0 ]; then
  q=$(( (quota + period - 1) / period ))
  [ "$q" -lt "$n" ] && n=$q
fi
if [[ "${QUORIX_CPUS:-}" =~ ^[0-9]+$ ]] && [ "$QUORIX_CPUS" -lt "$n" ]; then
  n=$QUORIX_CPUS
fi
[ "$n" -lt 1 ] && n=1
echo "$n"
