#!/usr/bin/env bash
# Sets up and builds ondavel: every target, or only the TARGETs named (ondavel ondavel-connect for
# the demo). BUILD_DIR and BUILD_TYPE may be set; prints nothing but errors.
#   scripts/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
targets=()
(($#)) && targets=(--target "$@")
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}" -- --no-print-directory >/dev/null
