#!/usr/bin/env bash
# Sets up, builds and runs every test: unit, whole-binary integration (each test in a network
# namespace of its own, so run as root) and real QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."
# The real-QEMU tests boot the guest from .cache/guest; a first build downloads the kernel package.
guest/build.sh >/dev/null
scripts/build.sh
echo "== tests" >&2
(cd build && ctest --output-on-failure -j2 --timeout 300)
echo "== demo check" >&2
scripts/demo.sh --check
