#!/usr/bin/env bash
# Runs a command inside a user and network namespace of its own, where the relay checks may
# use addresses the next-hop policy calls public without touching any real network: lo is
# brought up and 198.18.0.1 to 198.18.0.16 (the benchmarking range) are put on it as /32s.
# Usage: in_netns.sh COMMAND [ARG...]
# Where the kernel refuses the namespace (user namespaces switched off, no iproute2) it says
# why and exits with the skip status (77); it never reports success for a command it did not run.
set -uo pipefail
skip=77
if [ "$#" -eq 0 ]; then
  echo "in_netns.sh: no command given" >&2
  exit 2
fi
if [ "$1" != "--inside-namespace" ]; then
  if ! command -v unshare >/dev/null 2>&1; then
    echo "in_netns.sh: skipped: unshare is not installed" >&2
    exit $skip
  fi
  if ! command -v ip >/dev/null 2>&1; then
    echo "in_netns.sh: skipped: ip (iproute2) is not installed" >&2
    exit $skip
  fi
  # Probe first, so a refusal is told apart from the command's own failure.
  if ! probe=$(unshare --user --map-root-user --net true 2>&1); then
    echo "in_netns.sh: skipped: the kernel refused a user and network namespace: $probe" >&2
    exit $skip
  fi
  exec unshare --user --map-root-user --net "$0" --inside-namespace "$@"
fi
shift
# Inside the namespace: only its own lo is touched.
if ! ip link set lo up; then
  echo "in_netns.sh: skipped: could not bring lo up in the namespace" >&2
  exit $skip
fi
for i in $(seq 1 16); do
  if ! ip addr add "198.18.0.$i/32" dev lo; then
    echo "in_netns.sh: skipped: could not add 198.18.0.$i to lo in the namespace" >&2
    exit $skip
  fi
done
exec "$@"
