#!/usr/bin/env bash
# By hand, as root: shows QEMU 7.2 (libslirp 4.7.0) aborting when a host client resets a
# forwarded TCP connection whose buffers are full both ways (see README.md). Not a test:
# it is expected to kill QEMU. Boots the guest in a namespace of its own, then up to
# TRIES times (default 6): connect to the guest's echo port through hostfwd with a 4 KB
# receive buffer, send for 1.5 s without reading, close with unread data (a reset).
# Prints "QEMU aborted after N tries" with QEMU's message, or "QEMU survived N tries".
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../scripts/lib/protocol.sh
source "$HERE/../scripts/lib/protocol.sh"
if [[ ${ONDAVEL_REPRO_IN_NS:-} != 1 ]]; then
  export ONDAVEL_REPRO_IN_NS=1
  exec timeout -k 10 300 unshare -n bash "$0" "$@"
fi
ip link set lo up
state=$(mktemp -d /tmp/ondavel-repro.XXXXXX)
trap '"$HERE/boot.sh" stop "$state"; rm -rf "$state"' EXIT
"$HERE/boot.sh" start "$state" && "$HERE/boot.sh" wait-ready "$state" 60
/usr/bin/python3 - "$state" "${1:-6}" "${ONDAVEL_QMP_PORT:-$MONITOR_PORT}" <<'PY'
import json, os, socket, sys, time
state, tries, qmp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with socket.create_connection(("127.0.0.1", qmp_port), timeout=5) as q:
    f = q.makefile("rwb")
    f.readline()
    for cmd in ('{"execute": "qmp_capabilities"}',
                '{"execute": "human-monitor-command", "arguments": {"command-line": "hostfwd_add tcp::8080-20.20.20.21:8080"}}'):
        f.write(cmd.encode()); f.flush(); f.readline()
    f.close()
for i in range(1, tries + 1):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", 8080))
    s.setblocking(False)
    sent, t = 0, time.time()
    while time.time() - t < 1.5:
        try:
            sent += s.send(b"x" * 65536)
        except BlockingIOError:
            time.sleep(0.02)
    s.close()  # unread echo data: the kernel sends a reset
    time.sleep(0.5)
    try:
        socket.create_connection(("127.0.0.1", 8080), timeout=3).close()
    except OSError:
        log = open(os.path.join(state, "qemu.log")).read().strip()
        print(f"QEMU aborted after {i} tries ({sent} bytes stuck in the last): {log}")
        break
else:
    print(f"QEMU survived {tries} tries")
PY
