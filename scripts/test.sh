#!/usr/bin/env bash
# Sets up, builds and runs every test: unit, whole-binary integration (each test in a network
# namespace of its own, so run as root) and real QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
echo "== tests" >&2
(cd build && ctest --output-on-failure -j2 --timeout 300)
