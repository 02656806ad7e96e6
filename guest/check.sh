#!/usr/bin/env bash
# Self-test of the ondavel test guest (by hand and in CI). As root:
#   guest/check.sh
# Runs in a fresh network namespace of its own (QEMU's ports are fixed), builds the
# guest (cached), checks a guest-less QEMU's QMP, boots the guest, forwards ports
# through QMP and checks TCP echo, UDP echo, misbehaving clients and throughput both
# ways (ONDAVEL_CHECK_MB, default 100 MB). Prints the boot time, the first echo time
# and MB/s; the last line is 'guest-check: N passed, N failed'. The build (up to 600 s,
# outside the namespace since it may download) comes first; the rest is bounded to
# ONDAVEL_CHECK_TIMEOUT seconds (default 600).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../scripts/lib/protocol.sh
source "$HERE/../scripts/lib/protocol.sh"

if [[ ${ONDAVEL_CHECK_IN_NS:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "guest/check.sh: needs root (network namespace, apt-get)" >&2; exit 1; }
  # Everything that may need the network (apt-get) happens here, before the namespace.
  if [[ $(dpkg-query -W -f='${db:Status-Status}' python3 2>/dev/null) != installed ]]; then
    echo "guest/check.sh: installing python3" >&2
    apt-get update -qq >&2 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3 >&2
  fi
  timeout 600 "$HERE/build.sh" >/dev/null  # boot.sh then finds it cached, offline
  export ONDAVEL_CHECK_IN_NS=1
  exec timeout -k 10 "${ONDAVEL_CHECK_TIMEOUT:-600}" unshare -n bash "$0" "$@"
fi

ip link set lo up
# QEMU listens on forwarded ports with backlog 1. With SYN cookies on (the default), a
# burst of connects gets some cookies rejected and those clients reset (see README.md);
# without them the kernel drops the excess SYNs and the clients retry after 1 s.
sysctl -qw net.ipv4.tcp_syncookies=0

state=$(mktemp -d /tmp/ondavel-guest-check.XXXXXX)
trap '[[ -n ${ONDAVEL_CHECK_KEEP:-} ]] || rm -rf "$state"' EXIT
ONDAVEL_QMP_PORT=${ONDAVEL_QMP_PORT:-$MONITOR_PORT} /usr/bin/python3 "$HERE/check.py" "$state"
