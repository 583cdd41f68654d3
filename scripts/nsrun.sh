#!/usr/bin/env bash
# Runs a command as root inside a private mount namespace in which CONFDIR
# appears at /etc/thessel and PIDDIR over /var/run (and /run). The host's own
# /etc and /var/run are never changed: /etc gets a throw-away overlay.
#   scripts/nsrun.sh CONFDIR PIDDIR command [args...]
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 CONFDIR PIDDIR command [args...]" >&2
  exit 2
fi
confdir=$(realpath "$1")
piddir=$(realpath "$2")
shift 2
exec unshare --mount --propagation private -- /bin/bash -c '
  set -e
  # The overlay must stay readable whatever the caller'"'"'s umask, which the
  # command itself keeps.
  saved=$(umask)
  umask 022
  confdir=$1 piddir=$2
  shift 2
  # Always: whether or not the host has /etc/thessel, nothing that the
  # command writes under /etc may reach the host. /mnt only serves as a mount
  # point inside this namespace.
  scratch=/mnt
  mount -t tmpfs tmpfs "$scratch"
  mkdir -p "$scratch/upper/thessel" "$scratch/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
  mount --bind "$confdir" /etc/thessel
  mount --bind "$piddir" /run
  umask "$saved"
  exec "$@"
' nsrun "$confdir" "$piddir" "$@"
